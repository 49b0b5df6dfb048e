// The domain or IP/CIDR half of the exit-country tab: the input with the exit country for the new entry and
// "Добавить" (enabled once both are given), then the exit rules of this match type, each with its exit
// country and a delete button. `matchType` is "domain" or "ip"; objectNames start with "exitDomain" or
// "exitIp".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: pane

    property var rules            // RoutingSettingsModel
    property string matchType: "domain"
    readonly property bool ips: matchType === "ip"
    readonly property string prefix: ips ? "exitIp" : "exitDomain"
    // Re-read whenever the model changes.
    readonly property var entries: { rules.exitRules; return rules.exitRulesOf(matchType) }
    // The exit country for the next entry; it stays after an entry is added.
    property string newCountry: ""

    function add() {
        if (!rules.canAddExit(input.text, newCountry))
            return
        rules.addExit(matchType, input.text, newCountry)
        input.clear()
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
        CountryComboBox {
            objectName: pane.prefix + "NewCountry"
            Layout.preferredWidth: 230
            options: { pane.rules.exitRules; pane.rules.nodeInfoKnown; return pane.rules.exitCountryOptions(pane.newCountry, qsTr("Выберите страну")) }
            current: pane.newCountry
            onChosen: code => {
                pane.newCountry = code
                pane.rules.notifyNoNodes(code)
            }
        }
        Button {
            objectName: pane.prefix + "Add"
            text: qsTr("Добавить")
            highlighted: true
            enabled: pane.rules.canAddExit(input.text, pane.newCountry)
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
        model: pane.entries.length

        delegate: Rectangle {
            required property int index
            readonly property var entry: pane.entries[index] || ({ matchValue: "", exitCountry: "" })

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
                    text: entry.matchValue
                    textFormat: Text.PlainText
                    font.family: pane.ips ? "monospace" : Qt.application.font.family
                    elide: Text.ElideRight
                    color: Theme.textOnSurface
                }
                CountryComboBox {
                    objectName: pane.prefix + "Country" + index
                    Layout.preferredWidth: 230
                    options: { pane.rules.nodeInfoKnown; return pane.rules.exitCountryOptions(entry.exitCountry, qsTr("Базовое правило")) }
                    current: entry.exitCountry
                    onChosen: code => pane.rules.setExit(pane.matchType, entry.matchValue, code)
                }
                ToolButton {
                    objectName: pane.prefix + "Delete" + index
                    contentItem: Item {
                        Icon { anchors.centerIn: parent; width: 20; height: 20; name: "delete"; color: Theme.error }
                    }
                    ToolTip.visible: hovered
                    ToolTip.delay: 300
                    ToolTip.text: qsTr("Удалить")
                    onClicked: pane.rules.removeExit(pane.matchType, entry.matchValue)
                }
            }
        }
    }
    Item {
        Layout.fillHeight: true
        visible: pane.entries.length === 0
    }
}
