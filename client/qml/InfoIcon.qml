// A small round question mark that opens a help popover over the window: the title, the text (scrolling
// when long) and "Понятно". The popover sits below the icon when there is room, else above it; a click
// anywhere else closes it, so does Escape. From the keyboard: Tab reaches the icon, Space or Enter opens the
// popover with "Понятно" focused. Its objectName is the icon's with "Popover" appended (and "Ok" for the
// button).
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veyra.Data

Item {
    id: root

    property string title
    property string text
    readonly property alias popoverOpen: popover.opened

    function openPopover() {
        const win = root.Window.window
        if (!win)
            return
        const p = root.mapToItem(null, 0, 0)
        popover.geometry = Ui.popoverGeometry(p.x, p.y, root.width, root.height, win.width, win.height)
        popover.open()
    }

    implicitWidth: 18
    implicitHeight: 18
    activeFocusOnTab: false

    AbstractButton {
        id: button
        anchors.fill: parent
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        Accessible.name: qsTr("Справка") + ": " + root.title
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: root.openPopover()

        FocusRing { cornerRadius: 9 }

        background: Rectangle {
            radius: width / 2
            color: button.hovered ? Theme.tint(Theme.primary, 0.12) : "transparent"
            border.width: 1.4
            border.color: button.hovered ? Theme.primary : Theme.mutedText
        }
        contentItem: Text {
            text: "?"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 11
            font.bold: true
            color: button.hovered ? Theme.primary : Theme.mutedText
        }
    }

    Popup {
        id: popover

        property var geometry: ({ x: 8, y: 8, width: 280, maxHeight: 200, above: false })

        objectName: root.objectName !== "" ? root.objectName + "Popover" : ""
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
                text: root.title
                font.bold: true
                font.pixelSize: 15
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
            }
            Flickable {
                id: textArea
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredHeight: body.implicitHeight
                Layout.minimumHeight: Math.min(body.implicitHeight, 40)
                contentWidth: width
                contentHeight: body.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {
                    policy: textArea.contentHeight > textArea.height + 1 ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff
                }

                Label {
                    id: body
                    width: textArea.width - 14
                    text: root.text
                    wrapMode: Text.Wrap
                    lineHeight: 1.25
                    color: Theme.textOnSurface
                }
            }
            AppButton {
                id: okButton
                objectName: root.objectName !== "" ? root.objectName + "Ok" : ""
                Layout.alignment: Qt.AlignRight
                flat: true
                text: qsTr("Понятно")
                Material.foreground: Theme.primary
                onClicked: popover.close()
            }
        }
    }
}
