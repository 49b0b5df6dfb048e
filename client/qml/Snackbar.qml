// A short message at the bottom of the window, gone after three seconds.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: root

    function show(text, background) {
        label.text = text
        color = background
        visible = true
        hideTimer.restart()
    }

    objectName: "snackbar"
    visible: false
    radius: 8
    width: Math.min(parent.width - 32, label.implicitWidth + 32)
    height: label.implicitHeight + 24
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 24

    Label {
        id: label
        objectName: "snackbarText"
        anchors.centerIn: parent
        width: parent.width - 32
        wrapMode: Text.Wrap
        color: Theme.textOnAccent
    }

    Timer {
        id: hideTimer
        interval: 3000
        onTriggered: root.visible = false
    }
}
