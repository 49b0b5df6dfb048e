// A drop-down of the window: Space or Enter opens its list from the keyboard (Enter on release, so that
// the same key stroke does not choose at once), arrows and Enter choose in the open list, Escape closes it;
// the focus ring shows when it has the keyboard focus. `accessibleName` says what it chooses; the shown
// value is its accessible description.
import QtQuick
import QtQuick.Controls

ComboBox {
    id: box

    property string accessibleName
    property bool _enterDown: false

    Accessible.name: accessibleName
    Accessible.description: displayText

    Keys.onPressed: event => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && !popup.visible) {
            _enterDown = true
            event.accepted = true
        }
    }
    Keys.onReleased: event => {
        if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && _enterDown) {
            _enterDown = false
            event.accepted = true
            popup.open()
        }
    }

    FocusRing { cornerRadius: 4 }
}
