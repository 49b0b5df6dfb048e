// A question before an action that cannot be taken back: the title, the text, "Отмена" and the confirming
// button in the error colour. A click outside the dialog or Escape counts as "Отмена". It opens with
// "Отмена" focused (the safe choice for Enter); Tab leads to the confirming button. The buttons' objectNames
// are the dialog's with "Cancel" and "Confirm" appended.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Dialog {
    id: dialog

    property string text
    property string confirmText
    property bool _confirmed: false

    signal confirmed()
    signal cancelled()

    function ask(title, text) {
        dialog.title = title
        dialog.text = text
        open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(parent ? parent.width - 32 : 400, 420)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    onAboutToShow: _confirmed = false
    onOpened: cancelButton.forceActiveFocus(Qt.TabFocusReason)
    onClosed: {
        if (_confirmed)
            confirmed()
        else
            cancelled()
    }

    contentItem: Label {
        text: dialog.text
        wrapMode: Text.Wrap
        color: Theme.textOnSurface
    }

    footer: DialogButtonBox {
        AppButton {
            id: cancelButton
            objectName: dialog.objectName !== "" ? dialog.objectName + "Cancel" : ""
            text: qsTr("Отмена")
            flat: true
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        AppButton {
            objectName: dialog.objectName !== "" ? dialog.objectName + "Confirm" : ""
            text: dialog.confirmText
            flat: true
            Material.foreground: Theme.error
            onClicked: {
                dialog._confirmed = true
                dialog.close()
            }
        }
    }
}
