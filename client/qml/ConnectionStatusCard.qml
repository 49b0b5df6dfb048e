// The connection at a glance: its state with a coloured dot, the location and public IP, while connected the
// duration and the node (with its ban button), the throughput of the last minute, and the main button that
// connects or disconnects. Everything it shows and does comes from ConnectionCardModel.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veyra.Data

Card {
    id: card

    property bool compact: false
    readonly property alias model: connection

    padding: compact ? 12 : 16
    spacing: compact ? 8 : 10

    ConnectionCardModel {
        id: connection
        objectName: "connectionModel"
        onMessage: (text, role, durationMs, actionText, action) => {
            Snack.show(text, role, durationMs, actionText,
                       action === "bannedNodes" ? () => Navigation.goToBannedNodes() : null)
        }
        onConfirmBan: (title, text) => banDialog.ask(title, text)
    }

    Label {
        Layout.fillWidth: true
        text: qsTr("Состояние подключения")
        font.pixelSize: card.compact ? 16 : 18
        font.bold: true
        color: Theme.textOnSurface
        elide: Text.ElideRight
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 1
        color: Theme.outline
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Rectangle {
            objectName: "connectionDot"
            Layout.preferredWidth: 12
            Layout.preferredHeight: 12
            radius: 6
            color: connection.dotRole === "green" ? Theme.green
                 : connection.dotRole === "orange" ? Theme.orange : Theme.error
        }
        Label {
            objectName: "connectionState"
            Layout.fillWidth: true
            text: connection.stateText
            font.pixelSize: card.compact ? 16 : 18
            font.bold: true
            wrapMode: Text.Wrap
            color: Theme.textOnSurface
        }
        // The kill switch is in force: nothing leaves outside the tunnel.
        Icon {
            id: lock
            objectName: "killSwitchLock"
            visible: connection.killSwitch
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
            name: "lock"
            filled: true
            color: Theme.green
            HoverHandler { id: lockHover }
            ToolTip.visible: lockHover.hovered
            ToolTip.delay: 300
            ToolTip.text: qsTr("Трафик вне туннеля заблокирован")
        }
    }

    Label {
        objectName: "connectionLocation"
        Layout.fillWidth: true
        visible: text !== ""
        text: connection.locationText
        wrapMode: Text.Wrap
        color: Theme.textOnSurface
    }
    Label {
        objectName: "connectionIp"
        Layout.fillWidth: true
        text: connection.ipText
        elide: Text.ElideRight
        color: Theme.mutedText
    }
    Label {
        objectName: "connectionDuration"
        Layout.fillWidth: true
        visible: connection.showDuration
        text: connection.durationText
        elide: Text.ElideRight
        color: Theme.mutedText
    }

    RowLayout {
        objectName: "connectionNode"
        Layout.fillWidth: true
        visible: connection.showNode
        spacing: 6
        Label {
            text: qsTr("Нода") + ": "
            color: Theme.mutedText
        }
        Flag {
            Layout.preferredWidth: 18
            Layout.preferredHeight: 12
            code: connection.nodeCountryCode
        }
        Label {
            objectName: "connectionNodeLabel"
            Layout.fillWidth: true
            text: connection.nodeLabel
            elide: Text.ElideRight
            color: Theme.textOnSurface
        }
        ToolButton {
            objectName: "banNodeButton"
            enabled: connection.buttonEnabled
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            padding: 4
            contentItem: Item {
                Icon { anchors.centerIn: parent; width: 18; height: 18; name: "block"; color: Theme.error }
            }
            ToolTip.visible: hovered
            ToolTip.delay: 300
            ToolTip.text: qsTr("Больше не подключать меня к этой ноде")
            onClicked: connection.requestBan()
        }
    }

    ThroughputGraph {
        Layout.fillWidth: true
        Layout.topMargin: 4
        inRates: connection.inRates
        outRates: connection.outRates
        maxRate: connection.maxRate
        inRateText: connection.inRateText
        outRateText: connection.outRateText
    }

    Button {
        id: mainButton
        objectName: "connectButton"

        readonly property string role: connection.buttonRole
        // Off while the core does not answer: there is nobody to connect or disconnect.
        readonly property color fill: !enabled ? Theme.outline
                                    : role === "disconnect" ? Theme.error
                                    : role === "connecting" ? Theme.outline
                                    : role === "banned" ? Theme.neutral : Theme.green
        readonly property color ink: !enabled ? Theme.mutedText
                                   : role === "connecting" ? Theme.textOnSurface : Theme.textOnAccent

        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.preferredHeight: card.compact ? 44 : 48
        text: connection.buttonText
        enabled: connection.buttonEnabled
        // While a command is being issued the button shows a spinner and takes no clicks.
        onClicked: if (!connection.busy) connection.press()

        background: Rectangle {
            radius: 10
            color: mainButton.down ? Qt.darker(mainButton.fill, 1.15)
                 : mainButton.hovered ? Qt.lighter(mainButton.fill, 1.06) : mainButton.fill
        }
        contentItem: Item {
            implicitHeight: 24
            Label {
                objectName: "connectButtonText"
                anchors.centerIn: parent
                visible: !connection.busy
                text: mainButton.text
                font.pixelSize: 15
                font.bold: true
                color: mainButton.ink
            }
            BusyIndicator {
                objectName: "connectButtonSpinner"
                anchors.centerIn: parent
                width: 24
                height: 24
                visible: connection.busy
                running: connection.busy
                Material.accent: Theme.textOnAccent
            }
        }
    }

    ConfirmDialog {
        id: banDialog
        objectName: "banDialog"
        confirmText: qsTr("Заблокировать")
        onConfirmed: connection.ban()
    }
}
