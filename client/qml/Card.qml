// A rounded surface holding one block of a page; its children are laid out in a column.
import QtQuick
import QtQuick.Layouts

Rectangle {
    id: card

    property real padding: 16
    property alias spacing: body.spacing
    default property alias content: body.data

    implicitHeight: body.implicitHeight + 2 * padding
    radius: 12
    color: Theme.surface
    border.width: 1
    border.color: Theme.dark ? Theme.outline : "transparent"

    ColumnLayout {
        id: body
        anchors { left: parent.left; right: parent.right; top: parent.top; margins: card.padding }
        spacing: 10
    }
}
