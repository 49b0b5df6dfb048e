// "Проверить сайт": a name or an address typed here is asked about at the core, which says what its traffic
// gets and by which rule; for a name also the addresses it taught. The link beside a rule of the page's
// lists asks the page to bring that entry into view. SiteCheckModel holds the question and the answer.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Card {
    id: card

    property bool compact: false
    readonly property alias model: check
    readonly property var result: check.result

    signal showRule(string list, string entry)

    function ask() {
        check.check(field.text)
    }

    padding: compact ? 12 : 16
    spacing: 8

    SiteCheckModel { id: check; objectName: "siteCheckModel" }

    // The title, the field and the button on one line: the rule lists below keep their room.
    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Label {
            id: title
            text: qsTr("Проверить сайт")
            font.bold: true
            font.pixelSize: 16
            color: Theme.textOnSurface
            Accessible.role: Accessible.Heading
        }
        TextField {
            id: field
            objectName: "siteCheckInput"
            Layout.fillWidth: true
            Layout.minimumWidth: 120
            placeholderText: qsTr("Имя сайта или IP-адрес")
            selectByMouse: true
            Accessible.name: title.text
            onAccepted: card.ask()
        }
        AppButton {
            objectName: "siteCheckButton"
            text: qsTr("Проверить")
            highlighted: true
            enabled: !check.busy && StatusState.reachable
            onClicked: card.ask()
        }
        BusyIndicator {
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            visible: check.busy
            running: visible
        }
    }
    Label {
        objectName: "siteCheckError"
        Layout.fillWidth: true
        visible: check.error !== ""
        text: check.error
        wrapMode: Text.Wrap
        color: Theme.error
    }

    // The answer.
    Rectangle {
        objectName: "siteCheckResult"
        Layout.fillWidth: true
        visible: check.hasResult
        implicitHeight: answer.implicitHeight + 20
        radius: 8
        color: Theme.mutedSurface

        ColumnLayout {
            id: answer
            anchors { left: parent.left; right: parent.right; top: parent.top; margins: 10 }
            spacing: 4

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    objectName: "siteCheckTarget"
                    Layout.fillWidth: true
                    text: card.result.target || ""
                    textFormat: Text.PlainText
                    font.bold: true
                    elide: Text.ElideMiddle
                    color: Theme.textOnSurface
                }
                Label {
                    objectName: "siteCheckDecision"
                    text: card.result.decisionText || ""
                    font.bold: true
                    color: Theme.textOnSurface
                    Accessible.role: Accessible.StaticText
                    Accessible.name: qsTr("Решение") + ": " + text
                }
                IconButton {
                    objectName: "siteCheckClose"
                    Layout.preferredWidth: 32
                    Layout.preferredHeight: 32
                    padding: 4
                    iconName: "close"
                    iconSize: 16
                    tip: qsTr("Закрыть")
                    onClicked: { check.clear(); field.clear() }
                }
            }
            RuleLink {
                objectName: "siteCheckRule"
                Layout.fillWidth: true
                ruleText: card.result.ruleText || ""
                canShow: card.result.canShowRule === true
                onShow: card.showRule(card.result.ruleList, card.result.ruleEntry)
            }
            Repeater {
                model: card.result.notes || []
                Label {
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 12
                    color: Theme.mutedText
                }
            }

            Label {
                Layout.topMargin: 4
                visible: card.result.isAddress === false
                text: (card.result.addresses || []).length > 0 ? qsTr("Адреса этого имени") : qsTr("Адресов для этого имени пока нет")
                font.pixelSize: 12
                font.bold: (card.result.addresses || []).length > 0
                color: Theme.mutedText
            }
            Repeater {
                model: card.result.addresses || []
                ColumnLayout {
                    id: address
                    required property var modelData
                    required property int index
                    objectName: "siteCheckAddress" + index
                    Layout.fillWidth: true
                    Layout.leftMargin: 8
                    spacing: 0
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 8
                        Label {
                            Layout.fillWidth: true
                            text: address.modelData.address
                            textFormat: Text.PlainText
                            font.family: "monospace"
                            elide: Text.ElideRight
                            color: Theme.textOnSurface
                        }
                        Label {
                            text: address.modelData.decisionText
                            color: Theme.textOnSurface
                        }
                    }
                    RuleLink {
                        objectName: "siteCheckAddressRule" + address.index
                        Layout.fillWidth: true
                        ruleText: address.modelData.ruleText
                        canShow: address.modelData.canShowRule
                        small: true
                        onShow: card.showRule(address.modelData.ruleList, address.modelData.ruleEntry)
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: text !== ""
                        text: address.modelData.learned
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 11
                        color: Theme.mutedText
                    }
                }
            }
            Label {
                visible: text !== ""
                text: card.result.moreText || ""
                font.pixelSize: 12
                color: Theme.mutedText
            }
        }
    }
}
