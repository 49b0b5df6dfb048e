// One core in the selection dialog: its kind, address, version and device; a selected tile gets the
// primary colour.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: tile

    property string icon
    property string title
    property string address
    property var info: null
    property bool selected: false

    signal clicked()

    implicitHeight: row.implicitHeight + 24
    radius: 10
    color: selected ? Theme.tint(Theme.primary, 0.10) : Theme.mutedSurface
    border.width: selected ? 2 : 1
    border.color: selected ? Theme.primary : Theme.outline

    RowLayout {
        id: row
        anchors.fill: parent
        anchors.margins: 12
        spacing: 12

        Icon {
            name: tile.icon
            color: tile.selected ? Theme.primary : Theme.textOnSurface
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: tile.title
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                text: tile.address
                font.family: "monospace"
                color: Theme.mutedText
            }
            Label {
                visible: tile.info !== null
                text: tile.info ? qsTr("Версия") + ": v" + tile.info.appVersion : ""
                color: Theme.mutedText
            }
            Label {
                visible: tile.info !== null && tile.info.deviceType !== ""
                text: tile.info ? qsTr("Устройство") + ": " + tile.info.deviceType : ""
                color: Theme.mutedText
            }
        }
        Icon {
            name: "checkCircle"
            visible: tile.info !== null || tile.selected
            color: tile.selected ? Theme.primary : Theme.mutedText
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }
    }

    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: tile.clicked()
    }
}
