// The first face of the window: the search for a core (or its error with Retry), the choice between two
// cores, and from then on the main layout.
import QtQuick
import QtQuick.Controls
import Veyra.Data

Item {
    id: screen

    readonly property string state_: Startup.started ? "started"
                                     : Startup.errorText !== "" ? "error"
                                     : dialog.visible ? "choosing" : "searching"

    Loader {
        id: layoutLoader
        anchors.fill: parent
        active: Startup.started
        sourceComponent: MainLayout {
            cores: Startup.cores
            activeAddress: Startup.activeAddress
            onSwitchRequested: address => Startup._switchCore(address)
        }
    }

    Column {
        visible: !Startup.started
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        spacing: 16

        BusyIndicator {
            objectName: "searchSpinner"
            anchors.horizontalCenter: parent.horizontalCenter
            // The error face waits for Retry: nothing is going on there.
            running: !Startup.started && Startup.errorText === ""
            visible: running
        }
        Label {
            objectName: "searchText"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: Startup.errorText !== "" ? Theme.error : Theme.textOnSurface
            text: Startup.errorText !== "" ? Startup.errorText : qsTr("Поиск ядра...")
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        AppButton {
            objectName: "retryButton"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: Startup.errorText !== ""
            text: qsTr("Повторить")
            onClicked: Startup._retry()
        }
    }

    CoreSelectionDialog {
        id: dialog
        objectName: "coreSelectionDialog"
        onChosen: address => Startup.chooseCore(address)
        onCancelled: Startup.cancelChoice()
    }

    Connections {
        target: Startup
        function onSelectionRequested() {
            const cores = Startup.cores
            dialog.openFor(cores[0], cores[1])
        }
        function onSwitchFailed(message) {
            Snack.show(message, "error", 3000)
        }
    }

    Component.onCompleted: Startup._initialize()
}
