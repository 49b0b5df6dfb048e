// A button that shows only an icon: its tooltip says what it does, and the same words are its accessible
// name. Space or Enter presses it; the focus ring shows when it has the keyboard focus.
import QtQuick
import QtQuick.Controls

ToolButton {
    id: button

    property string iconName
    property color iconColor: Theme.textOnSurface
    property real iconSize: 20
    property string tip
    property bool filled: false

    Accessible.name: tip
    ToolTip.visible: hovered && tip !== ""
    ToolTip.delay: 300
    ToolTip.text: tip
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Item {
        Icon {
            anchors.centerIn: parent
            width: button.iconSize
            height: button.iconSize
            name: button.iconName
            filled: button.filled
            color: button.iconColor
        }
    }

    FocusRing { cornerRadius: button.width / 2 - 3 }
}
