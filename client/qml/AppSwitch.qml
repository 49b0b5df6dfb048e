// An on/off switch: Space or Enter turns it from the keyboard (and reports it like a click), the focus
// ring shows when it has the keyboard focus; `accessibleName` names what it switches.
import QtQuick
import QtQuick.Controls

Switch {
    id: control

    property string accessibleName

    Accessible.name: accessibleName
    Keys.onReturnPressed: if (enabled) { toggle(); toggled() }
    Keys.onEnterPressed: if (enabled) { toggle(); toggled() }

    FocusRing { cornerRadius: 12 }
}
