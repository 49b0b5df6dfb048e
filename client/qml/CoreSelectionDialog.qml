// The choice between the local core and the router's core when both answered. Clicking outside does not
// close it; Escape and "Отмена" cancel it. Confirm is offered when both cores are known and works once a
// tile is selected. From the keyboard: Tab to a tile, Space or Enter selects it, Tab to "Подтвердить".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Dialog {
    id: dialog

    property var localCore: null    // CoreInfo map with "address", or null
    property var routerCore: null
    property string selectedAddress: ""

    property bool _chose: false

    signal chosen(string address)
    // "Отмена" or Escape.
    signal cancelled()

    function openFor(local, router) {
        localCore = local || null
        routerCore = router || null
        selectedAddress = ""
        _chose = false
        open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent.width - 32, 460)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape
    title: qsTr("Выбор ядра")
    onOpened: localTile.forceActiveFocus(Qt.TabFocusReason)
    // However it closes without a choice (Cancel, Escape), it is cancelled.
    onClosed: if (!_chose) cancelled()

    contentItem: ColumnLayout {
        spacing: 12

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: qsTr("Обнаружено два ядра. Выберите, с каким хотите работать:")
        }
        CoreTile {
            id: localTile
            objectName: "localTile"
            Layout.fillWidth: true
            iconName: "computer"
            title: Ui.localCoreTitle()
            address: "127.0.0.1"
            info: dialog.localCore
            selected: dialog.selectedAddress === address
            onClicked: dialog.selectedAddress = address
        }
        CoreTile {
            objectName: "routerTile"
            Layout.fillWidth: true
            iconName: "router"
            title: qsTr("Ядро на роутере")
            address: dialog.routerCore ? dialog.routerCore.address : ""
            info: dialog.routerCore
            selected: address !== "" && dialog.selectedAddress === address
            onClicked: dialog.selectedAddress = address
        }
    }

    footer: DialogButtonBox {
        AppButton {
            objectName: "cancelButton"
            text: qsTr("Отмена")
            flat: true
            onClicked: dialog.close()
        }
        AppButton {
            objectName: "confirmButton"
            text: qsTr("Подтвердить")
            visible: dialog.localCore !== null && dialog.routerCore !== null
            enabled: dialog.selectedAddress !== ""
            flat: true
            onClicked: {
                const address = dialog.selectedAddress
                dialog._chose = true
                dialog.close()
                dialog.chosen(address)
            }
        }
    }
}
