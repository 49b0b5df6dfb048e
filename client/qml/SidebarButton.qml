// One page entry of the sidebar; the selected one is drawn in the primary colour, bold, with the solid
// icon and an accent bar at its right end.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ItemDelegate {
    id: entry

    property string title
    property string iconName
    property bool selected: false

    implicitHeight: 48
    // Delegates take no focus by default; an entry of the sidebar is a control of its own.
    focusPolicy: Qt.StrongFocus
    Accessible.name: title
    Accessible.selectable: true
    Accessible.selected: selected
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    background: Rectangle {
        color: entry.selected ? Theme.tint(Theme.primary, 0.10)
                              : entry.hovered ? Theme.mutedSurface : "transparent"
        Rectangle {
            visible: entry.selected
            anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
            width: 3
            color: Theme.primary
        }
    }
    contentItem: RowLayout {
        spacing: 16
        Icon {
            Layout.leftMargin: 8
            name: entry.iconName
            filled: entry.selected
            color: entry.selected ? Theme.primary : Theme.textOnSurface
            Layout.preferredWidth: 22
            Layout.preferredHeight: 22
        }
        Label {
            Layout.fillWidth: true
            text: entry.title
            font.bold: entry.selected
            color: entry.selected ? Theme.primary : Theme.textOnSurface
            elide: Text.ElideRight
        }
    }

    FocusRing { anchors.margins: 2; cornerRadius: 4 }
}
