// A message at the bottom of the window. Its role picks the colour ("primary", "error", anything else a
// neutral grey); it goes after its duration, or, with a duration of 0, stays until it is closed or its action
// is used. A new message replaces the one shown.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

Rectangle {
    id: root

    property string text: ""
    property string role: "neutral"
    property int duration: 0
    property string actionText: ""
    property var _action: null
    readonly property bool shown: visible

    function show(text, role, durationMs, actionText, actionCallback) {
        root.text = text || ""
        root.role = role || "neutral"
        root.duration = durationMs === undefined || durationMs === null ? 3000 : durationMs
        root.actionText = actionText || ""
        root._action = typeof actionCallback === "function" ? actionCallback : null
        visible = true
        if (root.duration > 0)
            hideTimer.restart()
        else
            hideTimer.stop()
    }
    function dismiss() {
        hideTimer.stop()
        visible = false
        _action = null
    }
    function _runAction() {
        const action = _action
        dismiss()
        if (action)
            action()
    }

    objectName: "snackbar"
    visible: false
    // Read out by assistive technology as it appears.
    Accessible.role: Accessible.AlertMessage
    Accessible.name: text
    radius: 8
    color: role === "primary" ? Theme.primary : role === "error" ? Theme.error : Theme.snackNeutral
    width: Math.min(parent.width - 32, Math.max(240, row.implicitWidth + 32), 640)
    height: row.implicitHeight + 24
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    // Clear of the buttons fixed at the bottom of a page.
    anchors.bottomMargin: 84

    RowLayout {
        id: row
        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
                  leftMargin: 16; rightMargin: root.duration > 0 && root.actionText === "" ? 16 : 4 }
        spacing: 4

        Label {
            objectName: "snackbarText"
            Layout.fillWidth: true
            text: root.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Theme.textOnAccent
        }
        AppButton {
            objectName: "snackbarAction"
            visible: root.actionText !== ""
            flat: true
            text: root.actionText
            font.bold: true
            Material.foreground: Theme.textOnAccent
            onClicked: root._runAction()
        }
        IconButton {
            objectName: "snackbarClose"
            visible: root.duration <= 0
            iconName: "close"
            iconSize: 18
            iconColor: Theme.textOnAccent
            tip: qsTr("Закрыть")
            onClicked: root.dismiss()
        }
    }

    Timer {
        id: hideTimer
        interval: Math.max(1, root.duration)
        onTriggered: root.dismiss()
    }
}
