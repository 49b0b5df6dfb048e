// The info button of the node line and its popover: how the core chose the node. It tells when the choice
// was made, the preferred country, the chosen node and why, and every candidate with its country, where the
// core found it, its connect times and whether it was banned, held back or silent. SelectionModel reads the
// core's last selection while the popover is open.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veyra.Data

Item {
    id: root

    readonly property alias popoverOpen: popover.opened
    readonly property var view: selection.view

    function openPopover() {
        const win = root.Window.window
        if (!win)
            return
        const p = root.mapToItem(null, 0, 0)
        const g = Ui.popoverGeometry(p.x, p.y, root.width, root.height, win.width, win.height)
        // Wider than a help text: a row per candidate.
        const width = Math.min(win.width - 16, 420)
        popover.geometry = { x: Math.max(8, Math.min(g.x + g.width - width, win.width - width - 8)), y: g.y,
                             width: width, maxHeight: g.maxHeight, above: g.above }
        popover.open()
    }

    implicitWidth: 28
    implicitHeight: 28

    SelectionModel {
        id: selection
        objectName: "selectionModel"
        active: popover.visible
    }

    IconButton {
        id: button
        objectName: "selectionInfoButton"
        anchors.fill: parent
        padding: 2
        iconName: "info"
        iconSize: 18
        iconColor: Theme.mutedText
        tip: qsTr("Почему выбрана эта нода")
        onClicked: root.openPopover()
    }

    Popup {
        id: popover

        property var geometry: ({ x: 8, y: 8, width: 360, maxHeight: 300, above: false })

        objectName: "selectionPopover"
        parent: Overlay.overlay
        modal: true
        dim: false
        focus: true
        onOpened: okButton.forceActiveFocus(button.visualFocus ? Qt.TabFocusReason : Qt.PopupFocusReason)
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        padding: 16
        x: geometry.x
        width: geometry.width
        height: Math.min(implicitHeight, geometry.maxHeight)
        y: geometry.above ? geometry.y - height : geometry.y

        background: Rectangle {
            radius: 12
            color: Theme.surface
            border.width: 1
            border.color: Theme.outline
        }

        contentItem: ColumnLayout {
            spacing: 8

            Label {
                Layout.fillWidth: true
                text: qsTr("Почему выбрана эта нода")
                font.bold: true
                font.pixelSize: 15
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
                Accessible.role: Accessible.Heading
            }
            Flickable {
                id: area
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: details.implicitHeight
                Layout.minimumHeight: Math.min(details.implicitHeight, 60)
                contentWidth: width
                contentHeight: details.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    policy: area.contentHeight > area.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }

                ColumnLayout {
                    id: details
                    width: area.width - 14
                    spacing: 6

                    BusyIndicator {
                        Layout.alignment: Qt.AlignHCenter
                        visible: !selection.loaded && selection.error === ""
                        running: visible
                    }
                    Label {
                        objectName: "selectionError"
                        Layout.fillWidth: true
                        visible: selection.error !== ""
                        text: selection.error
                        wrapMode: Text.Wrap
                        color: Theme.error
                    }
                    Label {
                        objectName: "selectionSummary"
                        Layout.fillWidth: true
                        visible: selection.loaded
                        text: root.view.summary || ""
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.bold: true
                        color: Theme.textOnSurface
                    }
                    Label {
                        Layout.fillWidth: true
                        visible: root.view.known === true
                        text: qsTr("Время выбора") + ": " + (root.view.timeText || "") + "\n"
                              + qsTr("Страна подключения") + ": " + (root.view.preferredText || "")
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Theme.mutedText
                    }
                    Label {
                        objectName: "selectionReason"
                        Layout.fillWidth: true
                        visible: (root.view.reason || "") !== ""
                        text: qsTr("Ядро") + ": " + (root.view.reason || "")
                              + (root.view.fallback ? " (" + qsTr("запасной выбор") + ")" : "")
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: Theme.mutedText
                    }
                    Repeater {
                        model: root.view.candidates || []
                        Rectangle {
                            id: candidate
                            required property var modelData
                            required property int index
                            objectName: "selectionCandidate" + index
                            Layout.fillWidth: true
                            implicitHeight: lines.implicitHeight + 12
                            radius: 8
                            color: modelData.chosen ? Theme.tint(Theme.green, Theme.dark ? 0.22 : 0.12) : Theme.mutedSurface
                            border.width: modelData.chosen ? 1 : 0
                            border.color: Theme.tint(Theme.green, 0.6)
                            opacity: modelData.excluded ? 0.75 : 1

                            ColumnLayout {
                                id: lines
                                anchors { left: parent.left; right: parent.right; top: parent.top; margins: 6
                                          leftMargin: 8; rightMargin: 8 }
                                spacing: 1
                                RowLayout {
                                    Layout.fillWidth: true
                                    spacing: 6
                                    Flag {
                                        Layout.preferredWidth: 18
                                        Layout.preferredHeight: 12
                                        code: candidate.modelData.country
                                    }
                                    Label {
                                        Layout.fillWidth: true
                                        text: (candidate.modelData.countryName !== "" ? candidate.modelData.countryName + "-" : "")
                                              + candidate.modelData.hash
                                        textFormat: Text.PlainText
                                        elide: Text.ElideMiddle
                                        font.bold: candidate.modelData.chosen
                                        color: Theme.textOnSurface
                                    }
                                    Label {
                                        objectName: "selectionCandidateState" + candidate.index
                                        text: candidate.modelData.stateText
                                        font.pixelSize: 12
                                        font.bold: true
                                        color: candidate.modelData.chosen ? Theme.greenInk
                                             : candidate.modelData.excluded ? Theme.error : Theme.mutedText
                                    }
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: candidate.modelData.sourceText + " · " + qsTr("Подключение") + ": "
                                          + candidate.modelData.connectText
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    font.pixelSize: 12
                                    color: Theme.mutedText
                                }
                                Label {
                                    Layout.fillWidth: true
                                    visible: candidate.modelData.note !== ""
                                    text: candidate.modelData.note
                                    textFormat: Text.PlainText
                                    wrapMode: Text.Wrap
                                    font.pixelSize: 11
                                    font.italic: true
                                    color: Theme.mutedText
                                }
                            }
                        }
                    }
                }
            }
            AppButton {
                id: okButton
                objectName: "selectionPopoverOk"
                Layout.alignment: Qt.AlignRight
                flat: true
                text: qsTr("Понятно")
                Material.foreground: Theme.primary
                onClicked: popover.close()
            }
        }
    }
}
