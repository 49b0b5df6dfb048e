// The domain or IP/CIDR half of the traffic-route tab: the input with the new entry's action and "Добавить",
// then the rules, each with its action and a delete button. `kind` is "domain" or "ip"; objectNames start
// with "routeDomain" or "routeIp".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: pane

    property var rules            // RoutingSettingsModel
    property string kind: "domain"
    readonly property bool ips: kind === "ip"
    readonly property string prefix: ips ? "routeIp" : "routeDomain"
    readonly property var entries: ips ? rules.ipRules : rules.domainRules
    readonly property var actions: rules.actionOptions(false)
    property string newAction: "through"

    function add() {
        if (input.text === "")
            return
        if (ips)
            rules.addIp(input.text, newAction)
        else
            rules.addDomain(input.text, newAction)
        input.clear()
        newAction = "through"
    }

    spacing: 8

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        TextField {
            id: input
            objectName: pane.prefix + "Input"
            Layout.fillWidth: true
            Layout.minimumWidth: 120
            placeholderText: pane.ips ? qsTr("192.168.1.0/24 или 8.8.8.8") : "example.com"
            font.family: pane.ips ? "monospace" : Qt.application.font.family
            selectByMouse: true
            onAccepted: pane.add()
        }
        ActionComboBox {
            objectName: pane.prefix + "NewAction"
            options: pane.actions
            current: pane.newAction
            onChosen: value => pane.newAction = value
        }
        Button {
            objectName: pane.prefix + "Add"
            text: qsTr("Добавить")
            highlighted: true
            onClicked: pane.add()
        }
    }

    Label {
        objectName: pane.prefix + "Empty"
        Layout.fillWidth: true
        Layout.topMargin: 12
        visible: pane.entries.length === 0
        horizontalAlignment: Text.AlignHCenter
        text: pane.ips ? qsTr("Нет добавленных IP") : qsTr("Нет добавленных доменов")
        color: Theme.mutedText
    }

    ListView {
        objectName: pane.prefix + "List"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: pane.entries.length > 0
        clip: true
        spacing: 4
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        // Rows by position: a changed action redraws the rows in place, the list keeps its scroll.
        model: pane.entries.length

        delegate: Rectangle {
            required property int index
            readonly property var entry: pane.entries[index] || ({ value: "", action: "" })

            objectName: pane.prefix + "Row" + index
            width: ListView.view.width
            height: 52
            radius: 8
            color: Theme.surface

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 4
                spacing: 8
                Label {
                    objectName: pane.prefix + "Value" + index
                    Layout.fillWidth: true
                    text: entry.value
                    textFormat: Text.PlainText
                    font.family: pane.ips ? "monospace" : Qt.application.font.family
                    elide: Text.ElideRight
                    color: Theme.textOnSurface
                }
                ActionComboBox {
                    objectName: pane.prefix + "Action" + index
                            options: pane.actions
                    current: entry.action
                    onChosen: value => pane.ips ? pane.rules.setIpAction(index, value)
                                                : pane.rules.setDomainAction(index, value)
                }
                ToolButton {
                    objectName: pane.prefix + "Delete" + index
                    contentItem: Item {
                        Icon { anchors.centerIn: parent; width: 20; height: 20; name: "delete"; color: Theme.error }
                    }
                    ToolTip.visible: hovered
                    ToolTip.delay: 300
                    ToolTip.text: qsTr("Удалить")
                    onClicked: pane.ips ? pane.rules.removeIp(index) : pane.rules.removeDomain(index)
                }
            }
        }
    }
    Item {
        Layout.fillHeight: true
        visible: pane.entries.length === 0
    }
}
