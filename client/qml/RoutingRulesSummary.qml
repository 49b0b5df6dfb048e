// What the current routing rules do, in plain lines: where traffic goes (through the network, directly or
// blocked) and through which exit countries; the button leads to the routing settings page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Card {
    id: card

    property bool compact: false
    readonly property int tab: tabs.currentIndex
    readonly property var lines: tab === 0 ? summary.trafficLines : summary.exitLines
    readonly property bool waiting: tab === 0 ? summary.loading : !summary.exitLoaded

    padding: compact ? 12 : 16
    spacing: compact ? 8 : 10

    RoutingSummaryModel { id: summary; objectName: "routingSummaryModel" }

    Label {
        Layout.fillWidth: true
        Accessible.role: Accessible.Heading
        text: qsTr("Текущие правила маршрутизации")
        font.pixelSize: card.compact ? 16 : 18
        font.bold: true
        wrapMode: Text.Wrap
        color: Theme.textOnSurface
    }

    TabBar {
        id: tabs
        objectName: "summaryTabs"
        Layout.fillWidth: true
        background: Rectangle { color: "transparent" }
        AppTab {
            objectName: "summaryTrafficTab"
            text: qsTr("Маршрут трафика")
        }
        AppTab {
            objectName: "summaryExitTab"
            text: qsTr("Страна выхода")
        }
    }

    BusyIndicator {
        objectName: "summarySpinner"
        Layout.alignment: Qt.AlignHCenter
        Layout.preferredWidth: 32
        Layout.preferredHeight: 32
        visible: card.waiting
        running: visible
    }
    Label {
        objectName: "summaryNoRules"
        Layout.fillWidth: true
        visible: card.tab === 0 && !summary.loading && summary.noRules
        text: qsTr("Нет данных о правилах маршрутизации")
        wrapMode: Text.Wrap
        color: Theme.mutedText
    }
    ColumnLayout {
        objectName: "summaryLines"
        Layout.fillWidth: true
        visible: !card.waiting
        spacing: 6
        Repeater {
            model: card.waiting ? [] : card.lines
            RuleLine {
                required property var modelData
                required property int index
                objectName: "summaryLine" + index
                Layout.fillWidth: true
                marker: modelData.marker
                text: modelData.text
            }
        }
    }

    AppButton {
        objectName: "routingSettingsButton"
        Layout.fillWidth: true
        Layout.topMargin: 4
        text: qsTr("Настройки маршрутизации")
        highlighted: true
        onClicked: Navigation.goToRoutingSettings()
    }
}
