// The navigation panel: one entry per page, the switch between the discovered cores, and the version of
// the attached core at the bottom. (The router installation offer joins it later.)
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Rectangle {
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

    function _coreName(address) {
        return address === "127.0.0.1" ? qsTr("Локальное ядро") : qsTr("Ядро на роутере")
    }

    width: 280
    color: Theme.surface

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
            ToolButton {
                objectName: "sidebarCloseButton"
                contentItem: Item {
                    Icon { anchors.centerIn: parent; width: 22; height: 22; name: "close"; color: Theme.textOnSurface }
                }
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
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Переключить ядро")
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
                        text: sidebar._coreName(sidebar.activeAddress)
                        color: Theme.textOnSurface
                        font.bold: true
                        Layout.fillWidth: true
                        elide: Text.ElideRight
                    }
                }
            }
            onClicked: coreMenu.popup(coreSwitch, 0, coreSwitch.height)

            Menu {
                id: coreMenu
                objectName: "coreMenu"
                Repeater {
                    model: sidebar.cores
                    MenuItem {
                        objectName: "coreMenuItem" + index
                        contentItem: RowLayout {
                            spacing: 12
                            Icon {
                                name: modelData.address === "127.0.0.1" ? "computer" : "router"
                                color: Theme.textOnSurface
                                Layout.preferredWidth: 20
                                Layout.preferredHeight: 20
                            }
                            Label {
                                Layout.fillWidth: true
                                text: sidebar._coreName(modelData.address)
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
}
