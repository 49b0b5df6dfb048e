// The domain or IP/CIDR half of the exit-country tab: the input with the exit country for the new entry and
// "Добавить" (enabled once both are given), then the exit rules of this match type, each with its exit
// country and a delete button. `matchType` is "domain" or "ip"; objectNames start with "exitDomain" or
// "exitIp". The entry being typed and the rules live in RoutingSettingsModel (its draft and its rows model).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: pane

    property var rules            // RoutingSettingsModel
    property string matchType: "domain"
    readonly property bool ips: matchType === "ip"
    readonly property string prefix: ips ? "exitIp" : "exitDomain"
    readonly property string kind: ips ? "exitIp" : "exitDomain"
    readonly property var rows: ips ? rules.exitIpRows : rules.exitDomainRows
    readonly property var draft: rules.drafts[kind]

    // "Добавить" or Enter in the input; the input keeps the focus for the next entry (the button turns
    // disabled with the text cleared).
    function add() {
        if (!rules.addDraft(kind))
            return
        input.forceActiveFocus(Qt.TabFocusReason)
    }
    // A row's delete button: as on the traffic-route lists, the list stays and the focus moves on.
    function remove(index, value, hadFocus) {
        rules.removeExit(matchType, value)
        if (hadFocus)
            list.focusDeleteAt(Math.min(index, list.count - 1))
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
            text: pane.draft.text
            Accessible.name: pane.ips ? qsTr("Новый IP-адрес или сеть") : qsTr("Новый домен")
            onTextEdited: pane.rules.setDraftText(pane.kind, text)
            onAccepted: pane.add()
        }
        CountryComboBox {
            objectName: pane.prefix + "NewCountry"
            Layout.preferredWidth: 230
            accessibleName: qsTr("Страна выхода для нового правила")
            options: { pane.rules.nodeInfoKnown; return pane.rules.exitCountryOptions(pane.draft.country, qsTr("Выберите страну")) }
            current: pane.draft.country
            onChosen: code => pane.rules.setDraftChoice(pane.kind, code)
        }
        AppButton {
            objectName: pane.prefix + "Add"
            text: qsTr("Добавить")
            highlighted: true
            enabled: pane.draft.canAdd
            onClicked: pane.add()
        }
    }

    Label {
        objectName: pane.prefix + "Empty"
        Layout.fillWidth: true
        Layout.topMargin: 12
        visible: pane.rows.count === 0
        horizontalAlignment: Text.AlignHCenter
        text: pane.ips ? qsTr("Нет добавленных IP") : qsTr("Нет добавленных доменов")
        color: Theme.mutedText
    }

    ListView {
        id: list
        objectName: pane.prefix + "List"
        Layout.fillWidth: true
        Layout.fillHeight: true
        visible: pane.rows.count > 0
        clip: true
        spacing: 4
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        FocusFollower { flickable: list }
        model: pane.rows

        function focusDeleteAt(index) {
            // The rows are laid out again now, not at the next frame: the row at `index` is the new one.
            forceLayout()
            const row = index >= 0 ? itemAtIndex(index) : null
            if (row)
                row.deleteButton.forceActiveFocus(Qt.TabFocusReason)
            else
                input.forceActiveFocus(Qt.TabFocusReason)
        }

        delegate: Rectangle {
            id: row
            required property int index
            required property string matchValue
            required property string exitCountry
            readonly property alias deleteButton: deleteButton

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
                    objectName: pane.prefix + "Value" + row.index
                    Layout.fillWidth: true
                    text: row.matchValue
                    textFormat: Text.PlainText
                    font.family: pane.ips ? "monospace" : Qt.application.font.family
                    elide: Text.ElideRight
                    color: Theme.textOnSurface
                }
                CountryComboBox {
                    objectName: pane.prefix + "Country" + row.index
                    Layout.preferredWidth: 230
                    accessibleName: qsTr("Страна выхода") + ": " + row.matchValue
                    options: { pane.rules.nodeInfoKnown; return pane.rules.exitCountryOptions(row.exitCountry, qsTr("Базовое правило")) }
                    current: row.exitCountry
                    onChosen: code => pane.rules.setExit(pane.matchType, row.matchValue, code)
                }
                IconButton {
                    id: deleteButton
                    objectName: pane.prefix + "Delete" + row.index
                    iconName: "delete"
                    iconColor: Theme.error
                    tip: qsTr("Удалить")
                    Accessible.name: qsTr("Удалить") + ": " + row.matchValue
                    onClicked: pane.remove(row.index, row.matchValue, activeFocus)
                }
            }
        }
    }
    Item {
        Layout.fillHeight: true
        visible: pane.rows.count === 0
    }
}
