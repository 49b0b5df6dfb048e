// The about page: the attached core's version and system, the client identifier with its copy button, what
// the program is, and the useful links the service sends with the client information.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Item {
    id: screen

    readonly property bool compact: width < 600
    readonly property real pad: compact ? 12 : 20
    readonly property alias model: about

    objectName: "coreScreen"

    CoreScreenModel {
        id: about
        objectName: "coreScreenModel"
        onMessage: (text, role, durationMs) => Snack.show(text, role, durationMs, "", null)
    }

    component Title: Label {
        Accessible.role: Accessible.Heading
        Layout.fillWidth: true
        font.bold: true
        font.pixelSize: 16
        wrapMode: Text.Wrap
        color: Theme.textOnSurface
    }
    component Paragraph: Label {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        lineHeight: 1.2
        color: Theme.textOnSurface
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 2 * screen.pad
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        FocusFollower { flickable: flick }

        ColumnLayout {
            id: content
            x: screen.pad
            y: screen.pad
            width: Math.min(flick.width - 2 * screen.pad, 880)
            spacing: 16

            Card {
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                Title { text: qsTr("Версия ядра") }
                Label {
                    objectName: "coreVersionLine"
                    Layout.fillWidth: true
                    text: about.versionLine
                    font.pixelSize: 15
                    wrapMode: Text.Wrap
                    color: Theme.textOnSurface
                }
                Label {
                    objectName: "coreOsLine"
                    Layout.fillWidth: true
                    text: about.osLine
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                    color: Theme.mutedText
                }
            }

            Card {
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                Title { id: clientIdTitle; text: qsTr("ID клиента") }
                RowLayout {
                    Layout.fillWidth: true
                    TextEdit {
                        objectName: "clientIdText"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: clientIdTitle.text + ": " + text
                        Layout.fillWidth: true
                        text: about.clientId
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        font.family: "monospace"
                        color: Theme.textOnSurface
                        selectionColor: Theme.tint(Theme.primary, 0.35)
                    }
                    IconButton {
                        objectName: "copyClientIdButton"
                        enabled: about.canCopy
                        implicitWidth: 40
                        implicitHeight: 40
                        iconName: "copy"
                        iconColor: enabled ? Theme.primary : Theme.mutedText
                        tip: qsTr("Копировать ID клиента")
                        onClicked: about.copyClientId()
                    }
                }
            }

            Card {
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                Title { text: qsTr("О программе") }
                Paragraph { text: qsTr("Veyra — это современный инструмент для настройки сетевых правил и управления трафиком.") }
                Paragraph { text: qsTr("Он позволяет точно контролировать, как и куда идут соединения, обеспечивая стабильную и понятную работу сети.") }
                Paragraph { text: qsTr("Veyra создан для пользователей, которым нужен надёжный и гибкий способ управлять сетевым поведением.") }
                Rectangle {
                    Layout.fillWidth: true
                    implicitHeight: warning.implicitHeight + 20
                    radius: 8
                    color: Theme.tint(Theme.error, 0.08)
                    border.width: 1
                    border.color: Theme.tint(Theme.error, 0.4)
                    RowLayout {
                        id: warning
                        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; margins: 10 }
                        spacing: 10
                        Icon {
                            Layout.alignment: Qt.AlignTop
                            Layout.preferredWidth: 20
                            Layout.preferredHeight: 20
                            name: "warning"
                            color: Theme.error
                        }
                        Label {
                            objectName: "aboutWarning"
                            Layout.fillWidth: true
                            text: qsTr("Данное программное обеспечение предоставляется \"как есть\". Разработчик не несет ответственности за любые последствия использования.")
                            wrapMode: Text.Wrap
                            color: Theme.error
                        }
                    }
                }
            }

            Card {
                objectName: "linksCard"
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                visible: about.links.length > 0
                Title { text: qsTr("Полезные ссылки") }
                Repeater {
                    model: about.links
                    ItemDelegate {
                        required property var modelData
                        required property int index
                        objectName: "link" + index
                        Layout.fillWidth: true
                        Accessible.name: modelData.title
                        Accessible.description: modelData.url
                        focusPolicy: Qt.StrongFocus
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        FocusRing { cornerRadius: 4 }
                        onClicked: Qt.openUrlExternally(modelData.url)
                        contentItem: RowLayout {
                            spacing: 12
                            Label { text: modelData.icon; font.pixelSize: 22 }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.title
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                color: Theme.textOnSurface
                            }
                            Icon { Layout.preferredWidth: 18; Layout.preferredHeight: 18; name: "chevron"; color: Theme.mutedText }
                        }
                    }
                }
            }
        }
    }
}
