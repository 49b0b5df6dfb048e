// The connection at a glance: which core it is (local or the router's), its state with a coloured dot, the
// kill switch when it is in force, the location and public IP, while connected the duration and the node
// (with its ban button), the throughput of the last minute, and the main button that connects or
// disconnects. Everything it shows and does comes from ConnectionCardModel.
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
        Accessible.role: Accessible.Heading
    }
    // Which core this window shows.
    RowLayout {
        objectName: "activeCore"
        Layout.fillWidth: true
        Layout.topMargin: -4
        visible: connection.coreText !== ""
        spacing: 6
        Accessible.role: Accessible.StaticText
        Accessible.name: connection.coreText
        Icon {
            Layout.preferredWidth: 16
            Layout.preferredHeight: 16
            name: connection.coreIcon
            color: Theme.mutedText
        }
        Label {
            objectName: "activeCoreText"
            Layout.fillWidth: true
            text: connection.coreText
            font.pixelSize: 12
            color: Theme.mutedText
            elide: Text.ElideRight
        }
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
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    // The kill switch is in force: nothing leaves outside the tunnel. The lock says so in words.
    Rectangle {
        objectName: "killSwitchLock"
        visible: connection.killSwitch
        Layout.fillWidth: true
        Layout.preferredHeight: lockRow.implicitHeight + 12
        radius: 8
        color: Theme.tint(Theme.green, Theme.dark ? 0.20 : 0.12)
        border.width: 1
        border.color: Theme.tint(Theme.green, 0.55)
        Accessible.role: Accessible.StaticText
        Accessible.name: connection.killSwitchText
        RowLayout {
            id: lockRow
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
                      leftMargin: 10; rightMargin: 10 }
            spacing: 8
            Icon {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 22
                name: "lock"
                filled: true
                color: Theme.greenIcon
            }
            Label {
                objectName: "killSwitchText"
                Layout.fillWidth: true
                text: connection.killSwitchText
                font.pixelSize: 14
                font.bold: true
                wrapMode: Text.Wrap
                color: Theme.greenInk
            }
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
        SelectionPopover {
            objectName: "selectionInfo"
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
        }
        IconButton {
            objectName: "banNodeButton"
            enabled: connection.buttonEnabled
            Layout.preferredWidth: 36
            Layout.preferredHeight: 36
            padding: 4
            iconName: "block"
            iconSize: 18
            iconColor: Theme.error
            tip: qsTr("Больше не подключать меня к этой ноде")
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

    AppButton {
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
