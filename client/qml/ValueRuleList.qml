// The domain or IP/CIDR half of the traffic-route tab: the input with the new entry's action and "Добавить",
// then the rules, each with its action and a delete button. `kind` is "domain" or "ip"; objectNames start
// with "routeDomain" or "routeIp". The entry being typed and the rules live in RoutingSettingsModel (its
// draft and its rows model), so an add or a delete keeps the list where it was.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: pane

    property var rules            // RoutingSettingsModel
    property string kind: "domain"
    readonly property bool ips: kind === "ip"
    readonly property string prefix: ips ? "routeIp" : "routeDomain"
    readonly property var rows: ips ? rules.ipRows : rules.domainRows
    readonly property var draft: rules.drafts[kind]
    readonly property var actions: rules.actionOptions(false)

    // "Добавить" or Enter in the input: the rule joins the end of the list, which stays where it is, and the
    // focus goes to the input for the next entry.
    function add() {
        if (!rules.addDraft(kind))
            return
        input.forceActiveFocus(Qt.TabFocusReason)
    }
    // A row's delete button: the row goes, the list stays where it is, and a focus that was on the button
    // moves to the delete button of the row that takes its place (the one before it at the end; the input
    // when the list is empty).
    function remove(index, hadFocus) {
        if (ips)
            rules.removeIp(index)
        else
            rules.removeDomain(index)
        if (hadFocus)
            list.focusDeleteAt(Math.min(index, list.count - 1))
    }

    // The entry field takes the focus (a site handed over from the connections page).
    function focusInput() {
        input.forceActiveFocus(Qt.TabFocusReason)
        input.cursorPosition = input.text.length
    }
    // A row brought into view by the check field.
    function showRow(index) {
        list.forceLayout()
        list.positionViewAtIndex(index, ListView.Center)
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
        ActionComboBox {
            objectName: pane.prefix + "NewAction"
            accessibleName: qsTr("Действие для нового правила")
            options: pane.actions
            current: pane.draft.action
            onChosen: value => pane.rules.setDraftChoice(pane.kind, value)
        }
        AppButton {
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
            required property string value
            required property string action
            required property var hits
            required property bool highlighted
            readonly property alias deleteButton: deleteButton

            objectName: pane.prefix + "Row" + index
            width: ListView.view.width
            height: 52
            radius: 8
            color: highlighted ? Theme.tint(Theme.primary, Theme.dark ? 0.30 : 0.16) : Theme.surface

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 4
                spacing: 8
                Label {
                    objectName: pane.prefix + "Value" + row.index
                    Layout.fillWidth: true
                    text: row.value
                    textFormat: Text.PlainText
                    font.family: pane.ips ? "monospace" : Qt.application.font.family
                    elide: Text.ElideRight
                    color: Theme.textOnSurface
                }
                HitsBadge {
                    objectName: pane.prefix + "Hits" + row.index
                    visible: pane.rules.hitsKnown
                    hits: row.hits
                }
                ActionComboBox {
                    objectName: pane.prefix + "Action" + row.index
                    accessibleName: qsTr("Действие") + ": " + row.value
                    options: pane.actions
                    current: row.action
                    onChosen: value => pane.ips ? pane.rules.setIpAction(row.index, value)
                                                : pane.rules.setDomainAction(row.index, value)
                }
                IconButton {
                    id: deleteButton
                    objectName: pane.prefix + "Delete" + row.index
                    iconName: "delete"
                    iconColor: Theme.error
                    tip: qsTr("Удалить")
                    Accessible.name: qsTr("Удалить") + ": " + row.value
                    onClicked: pane.remove(row.index, activeFocus)
                }
            }
        }
    }
    Item {
        Layout.fillHeight: true
        visible: pane.rows.count === 0
    }
}
