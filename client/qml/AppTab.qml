// A tab of a tab bar: Space or Enter selects it from the keyboard; the focus ring shows when it has the
// keyboard focus.
import QtQuick
import QtQuick.Controls

TabButton {
    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    onClicked: checked = true

    FocusRing { cornerRadius: 4 }
}
