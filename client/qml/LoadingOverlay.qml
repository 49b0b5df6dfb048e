// The shade with a spinner over the whole window while a page waits for its first data. There is one, in
// Main; pages reach it through Loading. `context` names who showed it.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

Rectangle {
    id: overlay

    property bool shown: false
    property string context: ""

    // Shows the overlay for `context`, in place of any shown before.
    function show(context) {
        hide()
        overlay.context = context || ""
        shown = true
    }
    function hide() {
        if (!shown)
            return
        shown = false
        context = ""
    }

    objectName: "loadingOverlay"
    anchors.fill: parent
    color: "#80000000"
    visible: shown

    // Nothing under the shade takes clicks, wheel turns or hovers.
    MouseArea {
        anchors.fill: parent
        hoverEnabled: true
        acceptedButtons: Qt.AllButtons
        onWheel: wheel => wheel.accepted = true
    }

    BusyIndicator {
        objectName: "loadingSpinner"
        anchors.centerIn: parent
        running: overlay.shown
        Material.accent: Theme.textOnAccent
    }
}
