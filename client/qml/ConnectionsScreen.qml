// The connections page: the core's recent flows, newest first, read every two seconds while the page is
// shown. A text filter (name or address) and a decision filter narrow the list; each row tells the site, its
// address and port, the protocol, where the flow went and by which rule, the bytes each way and its age. A
// row's "Добавить правило для этого сайта" opens the routing page with the site in the entry field of its
// list. ConnectionsModel holds the page's state.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veyra.Data

Item {
    id: screen

    readonly property bool compact: width < 600
    readonly property real pad: compact ? 12 : 20
    readonly property alias model: flows

    objectName: "connectionsScreen"

    ConnectionsModel {
        id: flows
        objectName: "connectionsModel"
        // Shown: the current page of a window on the screen (not one hidden in the tray or minimised).
        active: screen.visible && screen.Window.window !== null && screen.Window.window.visible
                && screen.Window.window.visibility !== Window.Minimized
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: screen.pad
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            TextField {
                id: filterField
                objectName: "connectionsFilter"
                Layout.fillWidth: true
                Layout.minimumWidth: 120
                placeholderText: qsTr("Поиск по имени или адресу")
                selectByMouse: true
                Accessible.name: qsTr("Поиск по имени или адресу")
                onTextChanged: flows.filterText = text
            }
            ActionComboBox {
                objectName: "connectionsDecisionFilter"
                accessibleName: qsTr("Решение")
                options: flows.decisionOptions()
                current: flows.decisionFilter
                onChosen: value => flows.decisionFilter = value
            }
        }
        Label {
            objectName: "connectionsCount"
            Layout.fillWidth: true
            text: qsTr("Показано") + ": " + flowList.count + " / " + flows.total
            font.pixelSize: 12
            color: Theme.mutedText
        }
        Label {
            objectName: "connectionsError"
            Layout.fillWidth: true
            visible: flows.error !== ""
            text: flows.error
            wrapMode: Text.Wrap
            color: Theme.error
        }
        Label {
            objectName: "connectionsEmpty"
            Layout.fillWidth: true
            Layout.topMargin: 24
            visible: flows.loaded && flowList.count === 0
            horizontalAlignment: Text.AlignHCenter
            text: flows.total === 0 ? qsTr("Соединений пока нет") : qsTr("Нет соединений по этому фильтру")
            color: Theme.mutedText
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            visible: !flows.loaded && flows.error === ""
            running: visible
        }

        ListView {
            id: flowList
            objectName: "connectionsList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 6
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            FocusFollower { flickable: flowList }
            model: flows.rows

            delegate: Rectangle {
                id: row
                required property int index
                required property string site
                required property string endpoint
                required property string proto
                required property string action
                required property string decisionText
                required property string ruleText
                required property string bytesOut
                required property string bytesIn
                required property string age

                objectName: "connectionRow" + index
                width: ListView.view.width
                implicitHeight: body.implicitHeight + 16
                radius: 8
                color: Theme.surface
                Accessible.role: Accessible.ListItem
                Accessible.name: site + ", " + decisionText + ", " + ruleText

                // Where it went, as a strip in the decision's colour.
                Rectangle {
                    anchors { left: parent.left; top: parent.top; bottom: parent.bottom; margins: 6 }
                    width: 4
                    radius: 2
                    color: row.action === "through" ? Theme.green : row.action === "direct" ? Theme.primary
                         : row.action === "blocked" ? Theme.error : Theme.outline
                }

                ColumnLayout {
                    id: body
                    anchors { left: parent.left; right: parent.right; top: parent.top
                              leftMargin: 18; rightMargin: 10; topMargin: 8 }
                    spacing: 2

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            objectName: "connectionSite" + row.index
                            Layout.fillWidth: true
                            text: row.site
                            textFormat: Text.PlainText
                            font.bold: true
                            elide: Text.ElideMiddle
                            color: Theme.textOnSurface
                        }
                        Label {
                            objectName: "connectionDecision" + row.index
                            text: row.decisionText
                            font.bold: true
                            color: Theme.textOnSurface
                        }
                    }
                    Label {
                        Layout.fillWidth: true
                        text: row.endpoint + " · " + row.proto + " · " + qsTr("Правило") + ": " + row.ruleText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        color: Theme.mutedText
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            Layout.fillWidth: true
                            text: "↑ " + row.bytesOut + "   ↓ " + row.bytesIn + "   · " + row.age
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: Theme.mutedText
                        }
                        AppButton {
                            objectName: "connectionAddRule" + row.index
                            flat: true
                            Material.foreground: Theme.primary
                            text: qsTr("Добавить правило для этого сайта")
                            font.pixelSize: 12
                            Layout.preferredHeight: 34
                            onClicked: {
                                if (flows.addRuleFor(row.index))
                                    Navigation.goToRoutingSettings()
                            }
                        }
                    }
                }
            }
        }
    }
}
