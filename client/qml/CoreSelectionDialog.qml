// The choice between the local core and the router's core when both answered. Clicking outside does not
// close it; Confirm is offered when both cores are known and works once a tile is selected.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Dialog {
    id: dialog

    property var localCore: null    // CoreInfo map with "address", or null
    property var routerCore: null
    property string selectedAddress: ""

    signal chosen(string address)

    function openFor(local, router) {
        localCore = local || null
        routerCore = router || null
        selectedAddress = ""
        open()
    }

    function platformSuffix() {
        switch (Qt.platform.os) {
        case "windows": return " (Windows)"
        case "osx": return " (macOS)"
        case "android": return " (Android)"
        case "ios": return " (iOS)"
        default: return " (Linux)"
        }
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 460)
    modal: true
    closePolicy: Popup.NoAutoClose
    title: qsTr("Выбор ядра")

    contentItem: ColumnLayout {
        spacing: 12

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTr("Обнаружено два ядра. Выберите, с каким хотите работать:")
        }
        CoreTile {
            objectName: "localTile"
            Layout.fillWidth: true
            icon: "computer"
            title: qsTr("Локальное ядро") + dialog.platformSuffix()
            address: "127.0.0.1"
            info: dialog.localCore
            selected: dialog.selectedAddress === address
            onClicked: dialog.selectedAddress = address
        }
        CoreTile {
            objectName: "routerTile"
            Layout.fillWidth: true
            icon: "router"
            title: qsTr("Ядро на роутере")
            address: dialog.routerCore ? dialog.routerCore.address : ""
            info: dialog.routerCore
            selected: address !== "" && dialog.selectedAddress === address
            onClicked: dialog.selectedAddress = address
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "cancelButton"
            text: qsTr("Отмена")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            objectName: "confirmButton"
            text: qsTr("Подтвердить")
            visible: dialog.localCore !== null && dialog.routerCore !== null
            enabled: dialog.selectedAddress !== ""
            flat: true
            onClicked: {
                const address = dialog.selectedAddress
                dialog.close()
                dialog.chosen(address)
            }
        }
    }
}
