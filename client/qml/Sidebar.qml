// The navigation panel: one entry per page, the switch between the discovered cores, the installation or
// update of the core on the home router (RouterInstallModel decides, this file draws), and the version of the
// attached core at the bottom.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veyra.Data

FocusScope {
    id: sidebar

    property int selectedIndex: 0
    property var pageTitles: []
    property var pageIcons: []
    property bool wide: false
    property var cores: []
    property string activeAddress: ""

    signal pageSelected(int index)
    signal closeRequested()
    signal switchRequested(string address)

    // Whether an item inside has the keyboard focus from the keyboard (its ring shows).
    readonly property bool visualFocusWithin: activeFocus && Window.activeFocusItem !== null
                                              && Window.activeFocusItem.visualFocus === true

    // The entry of the selected page takes the focus.
    function focusSelected(reason) {
        const entry = entries.itemAt(selectedIndex)
        if (entry)
            entry.forceActiveFocus(reason)
    }

    width: 280
    Keys.onEscapePressed: sidebar.closeRequested()

    RouterInstallModel {
        id: routerInstall
        onMessage: (text, role, durationMs) => Snack.show(text, role, durationMs, "", null)
    }
    Component.onCompleted: routerInstall.start()

    Rectangle {
        anchors.fill: parent
        color: Theme.surface
    }
    Rectangle {
        anchors { top: parent.top; bottom: parent.bottom; right: parent.right }
        width: 1
        color: Theme.outline
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.rightMargin: 1
        spacing: 0

        // Narrow windows only: the product name and a close button.
        RowLayout {
            visible: !sidebar.wide
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Layout.leftMargin: 16
            Layout.rightMargin: 8
            Label {
                Layout.fillWidth: true
                text: "Veyra"
                font.pixelSize: 20
                font.bold: true
                color: Theme.textOnSurface
            }
            IconButton {
                objectName: "sidebarCloseButton"
                iconName: "close"
                iconSize: 22
                tip: qsTr("Закрыть меню")
                onClicked: sidebar.closeRequested()
            }
        }
        Rectangle {
            visible: !sidebar.wide
            Layout.fillWidth: true
            Layout.preferredHeight: 1
            color: Theme.outline
        }

        Item { Layout.preferredHeight: 8 }

        Repeater {
            id: entries
            model: sidebar.pageTitles.length
            SidebarButton {
                objectName: "sidebarEntry" + index
                Layout.fillWidth: true
                title: sidebar.pageTitles[index]
                iconName: sidebar.pageIcons[index]
                selected: index === sidebar.selectedIndex
                onClicked: sidebar.pageSelected(index)
            }
        }

        // The switch between the discovered cores, when there is a choice.
        ItemDelegate {
            id: coreSwitch
            objectName: "coreSwitch"
            visible: sidebar.cores.length > 1
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            // Not while its menu is open, nor once the sidebar has slid away under a resting mouse.
            ToolTip.visible: hovered && !coreMenu.visible && sidebar.x === 0
            ToolTip.text: qsTr("Переключить ядро")
            Accessible.name: qsTr("Переключить ядро")
            Accessible.description: Ui.coreName(sidebar.activeAddress)
            focusPolicy: Qt.StrongFocus
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            FocusRing { cornerRadius: 10 }
            background: Rectangle {
                radius: 10
                color: Theme.mutedSurface
            }
            contentItem: RowLayout {
                spacing: 12
                Icon { name: "swap"; color: Theme.primary; Layout.preferredWidth: 22; Layout.preferredHeight: 22 }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Label {
                        text: qsTr("Активное ядро")
                        font.pixelSize: 12
                        color: Theme.mutedText
                    }
                    Label {
                        objectName: "activeCoreName"
                        text: Ui.coreName(sidebar.activeAddress)
                        color: Theme.textOnSurface
                        font.bold: true
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                    }
                }
            }
            onClicked: {
                coreMenu.popup(coreSwitch, 0, coreSwitch.height)
                // From the keyboard the menu's first entry takes the focus, so arrows and Enter work.
                if (coreSwitch.visualFocus)
                    coreMenu.currentIndex = 0
            }

            Menu {
                id: coreMenu
                objectName: "coreMenu"
                Repeater {
                    model: sidebar.cores
                    MenuItem {
                        objectName: "coreMenuItem" + index
                        Accessible.name: Ui.coreName(modelData.address)
                        Accessible.checkable: true
                        Accessible.checked: modelData.address === sidebar.activeAddress
                        contentItem: RowLayout {
                            spacing: 12
                            Icon {
                                name: Ui.coreIconName(modelData.address)
                                color: Theme.textOnSurface
                                Layout.preferredWidth: 20
                                Layout.preferredHeight: 20
                            }
                            Label {
                                Layout.fillWidth: true
                                text: Ui.coreName(modelData.address)
                                color: Theme.textOnSurface
                            }
                            Icon {
                                name: "check"
                                visible: modelData.address === sidebar.activeAddress
                                color: Theme.primary
                                Layout.preferredWidth: 20
                                Layout.preferredHeight: 20
                            }
                        }
                        onTriggered: {
                            sidebar.switchRequested(modelData.address)
                            if (!sidebar.wide)
                                sidebar.closeRequested()
                        }
                    }
                }
            }
        }

        // The core on the router: install it, or update it to the version installed with the application.
        ItemDelegate {
            id: installButton
            objectName: "installCoreButton"
            visible: routerInstall.showInstall
            enabled: !routerInstall.installing
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Accessible.name: routerInstall.installText
            focusPolicy: Qt.StrongFocus
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            FocusRing { cornerRadius: 10 }
            background: Rectangle {
                radius: 10
                color: Theme.mutedSurface
                opacity: installButton.enabled ? 1 : 0.5
            }
            contentItem: RowLayout {
                spacing: 12
                Icon { name: "download"; color: Theme.primary; Layout.preferredWidth: 22; Layout.preferredHeight: 22 }
                Label {
                    Layout.fillWidth: true
                    text: routerInstall.installText
                    color: Theme.textOnSurface
                    wrapMode: Text.Wrap
                }
            }
            onClicked: passwordDialog.open()
        }
        ItemDelegate {
            id: updateButton
            objectName: "updateCoreButton"
            visible: routerInstall.showUpdate
            enabled: !routerInstall.installing
            Layout.fillWidth: true
            Layout.topMargin: 8
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            Accessible.name: routerInstall.updateText
            Accessible.description: routerInstall.versionLine
            focusPolicy: Qt.StrongFocus
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            FocusRing { cornerRadius: 10 }
            background: Rectangle {
                radius: 10
                color: Qt.rgba(Theme.tertiary.r, Theme.tertiary.g, Theme.tertiary.b, 0.14)
                border.color: Theme.tertiary
                opacity: updateButton.enabled ? 1 : 0.5
            }
            contentItem: RowLayout {
                spacing: 12
                Icon { name: "update"; color: Theme.tertiary; Layout.preferredWidth: 22; Layout.preferredHeight: 22 }
                ColumnLayout {
                    spacing: 0
                    Layout.fillWidth: true
                    Label {
                        Layout.fillWidth: true
                        text: routerInstall.updateText
                        color: Theme.tertiary
                        font.bold: true
                        wrapMode: Text.Wrap
                    }
                    Label {
                        objectName: "updateVersionLine"
                        Layout.fillWidth: true
                        text: routerInstall.versionLine
                        color: Theme.tertiary
                        font.pixelSize: 12
                        elide: Text.ElideRight
                    }
                }
            }
            onClicked: passwordDialog.open()
        }

        Item { Layout.fillHeight: true }

        Label {
            objectName: "coreVersion"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 16
            text: CoreInfoState.value ? "v" + CoreInfoState.value.appVersion : ""
            color: Theme.mutedText
            font.pixelSize: 12
        }
    }

    // The router's root password; a click outside does not close it, and the password is forgotten when it
    // closes.
    Dialog {
        id: passwordDialog
        objectName: "routerPasswordDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 32 : 400, 440)
        modal: true
        focus: true
        closePolicy: Popup.CloseOnEscape
        title: routerInstall.dialogTitle

        function submit() {
            if (passwordField.text === "")
                return
            const password = passwordField.text
            passwordField.text = ""
            close()
            routerInstall.install(password)
        }

        onAboutToShow: passwordField.text = ""
        onOpened: passwordField.forceActiveFocus()
        onClosed: passwordField.text = ""

        contentItem: ColumnLayout {
            spacing: 16
            Label {
                Layout.fillWidth: true
                text: routerInstall.dialogText
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
            }
            Label {
                Layout.fillWidth: true
                Layout.bottomMargin: -12
                text: routerInstall.passwordLabel
                font.pixelSize: 12
                color: Theme.mutedText
            }
            TextField {
                id: passwordField
                objectName: "routerPasswordField"
                focus: true
                Accessible.name: routerInstall.passwordLabel
                Accessible.passwordEdit: true
                Layout.fillWidth: true
                echoMode: TextInput.Password
                passwordCharacter: "•"
                placeholderText: routerInstall.passwordLabel
                leftPadding: 40
                onAccepted: passwordDialog.submit()
                Icon {
                    name: "lock"
                    color: Theme.mutedText
                    width: 20
                    height: 20
                    anchors.left: parent.left
                    anchors.leftMargin: 10
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }

        footer: Item {
            implicitHeight: 56
            RowLayout {
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                AppButton {
                    objectName: "routerPasswordCancel"
                    text: routerInstall.cancelText
                    flat: true
                    onClicked: passwordDialog.close()
                }
                AppButton {
                    objectName: "routerPasswordContinue"
                    text: routerInstall.continueText
                    flat: true
                    Material.foreground: Theme.primary
                    onClicked: passwordDialog.submit()
                }
            }
        }
    }

    // Stays while the local core installs; nothing closes it but the answer.
    Dialog {
        id: progressDialog
        objectName: "routerInstallProgress"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.NoAutoClose
        visible: routerInstall.installing
        contentItem: RowLayout {
            spacing: 16
            BusyIndicator { running: progressDialog.visible }
            Label {
                objectName: "routerInstallProgressText"
                text: routerInstall.progressText
                color: Theme.textOnSurface
            }
        }
    }
}
