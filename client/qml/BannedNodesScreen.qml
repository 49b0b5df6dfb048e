// The banned nodes page: the nodes the user banned from the home page, each with its flag, its name and an
// unban button. BannedNodesModel holds the list; it follows the client information.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Item {
    id: screen

    readonly property bool compact: width < 600
    readonly property real pad: compact ? 12 : 20
    readonly property alias model: banned

    objectName: "bannedNodesScreen"

    BannedNodesModel {
        id: banned
        objectName: "bannedNodesModel"
        onMessage: (text, role, durationMs) => Snack.show(text, role, durationMs, "", null)
    }

    BusyIndicator {
        anchors.centerIn: parent
        visible: banned.state === "loading"
        running: visible
    }

    Label {
        objectName: "bannedError"
        anchors.centerIn: parent
        width: parent.width - 2 * screen.pad
        visible: banned.state === "error"
        text: banned.errorText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        color: Theme.error
    }

    ColumnLayout {
        objectName: "bannedEmpty"
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * screen.pad, 480)
        visible: banned.state === "empty"
        spacing: 12
        Icon {
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: 72
            Layout.preferredHeight: 72
            name: "block"
            color: Theme.mutedText
        }
        Label {
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
            text: qsTr("Заблокированных нод нет")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 18
            font.bold: true
            color: Theme.textOnSurface
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("Заблокировать ноду можно с главного экрана, пока клиент к ней подключён.")
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Theme.mutedText
        }
    }

    ListView {
        id: list
        objectName: "bannedList"
        anchors.fill: parent
        anchors.margins: screen.pad
        visible: banned.state === "list"
        spacing: 8
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        FocusFollower { flickable: list }
        model: banned.nodes

        delegate: Rectangle {
            required property var modelData
            required property int index
            objectName: "bannedNode_" + modelData.hash
            width: ListView.view.width
            implicitHeight: nodeRow.implicitHeight + 20
            radius: 12
            color: Theme.surface
            border.width: 1
            border.color: Theme.dark ? Theme.outline : "transparent"

            RowLayout {
                id: nodeRow
                anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
                          leftMargin: 16; rightMargin: 8 }
                spacing: 12
                Flag {
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 17
                    code: modelData.country
                }
                Label {
                    objectName: "bannedLabel" + index
                    Layout.fillWidth: true
                    text: modelData.label
                    elide: Text.ElideRight
                    color: Theme.textOnSurface
                }
                IconButton {
                    objectName: "unbanButton" + index
                    enabled: banned.coreReachable
                    implicitWidth: 40
                    implicitHeight: 40
                    iconName: "unlock"
                    iconColor: Theme.primary
                    tip: qsTr("Разблокировать эту ноду")
                    Accessible.name: tip + ": " + modelData.label
                    onClicked: banned.unban(modelData.hash)
                }
            }
        }
    }
}
