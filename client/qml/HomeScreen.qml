// The first page: the connection card, the traffic and DNS cards, the routing summary and, when the service
// sends one, its banner. Wide windows put the cards in one row (2 : 1 : 2), narrow ones in a column with the
// two traffic cards side by side; the whole page scrolls. Until the first client information arrives the
// shared loading shade covers the window.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Item {
    id: screen

    readonly property bool wide: width >= 900
    readonly property bool compact: width < 600
    readonly property real pad: compact ? 12 : 20
    readonly property real gap: compact ? 12 : 16
    readonly property bool loaded: home.loaded

    objectName: "homeScreen"

    HomeModel { id: home; objectName: "homeModel" }

    onLoadedChanged: if (loaded) Loading.hide()
    Component.onCompleted: Qt.callLater(() => {
        if (home.loaded)
            Loading.hide()
        else
            Loading.show("home")
    })
    Component.onDestruction: Loading.hide()

    Flickable {
        id: flick
        objectName: "homeFlickable"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight + 2 * screen.pad
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        FocusFollower { flickable: flick }

        ColumnLayout {
            id: content
            x: screen.pad
            y: screen.pad
            width: flick.width - 2 * screen.pad
            spacing: screen.gap

            GridLayout {
                id: grid

                // Wide: five shares of the row, 2 + 1 + 2; narrow: two columns.
                readonly property real share: (width - 2 * columnSpacing) / 5
                readonly property real half: (width - columnSpacing) / 2

                Layout.fillWidth: true
                columns: screen.wide ? 3 : 2
                rowSpacing: screen.gap
                columnSpacing: screen.gap

                ConnectionStatusCard {
                    objectName: "connectionCard"
                    compact: screen.compact
                    Layout.row: 0
                    Layout.column: 0
                    Layout.rowSpan: screen.wide ? 3 : 1
                    Layout.columnSpan: screen.wide ? 1 : 2
                    Layout.fillWidth: true
                    Layout.fillHeight: screen.wide
                    Layout.preferredWidth: screen.wide ? 2 * grid.share : grid.width
                }
                TrafficCard {
                    objectName: "inboundCard"
                    compact: screen.compact
                    value: home.inboundText
                    valueName: "inboundValue"
                    iconName: "cloudDown"
                    caption: qsTr("Входящий")
                    helpName: "inboundInfo"
                    helpTitle: qsTr("Входящий трафик")
                    helpText: qsTr("Объём данных, полученных вашим устройством через сеть Veyra. Включает весь входящий трафик: загрузку файлов, просмотр сайтов, потоковое видео и другие данные.")
                    Layout.row: screen.wide ? 0 : 1
                    Layout.column: screen.wide ? 1 : 0
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: screen.wide ? grid.share : grid.half
                }
                TrafficCard {
                    objectName: "outboundCard"
                    compact: screen.compact
                    value: home.outboundText
                    valueName: "outboundValue"
                    iconName: "cloudUp"
                    caption: qsTr("Исходящий")
                    helpName: "outboundInfo"
                    helpTitle: qsTr("Исходящий трафик")
                    helpText: qsTr("Объём данных, отправленных вашим устройством через сеть Veyra. Включает исходящие запросы, загрузку данных на ноды и другой исходящий трафик.")
                    Layout.row: 1
                    Layout.column: 1
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: screen.wide ? grid.share : grid.half
                }
                DnsCard {
                    objectName: "dnsCard"
                    compact: screen.compact
                    queriesText: home.dnsQueriesText
                    blockedText: home.dnsBlockedText
                    Layout.row: 2
                    Layout.column: screen.wide ? 1 : 0
                    Layout.columnSpan: screen.wide ? 1 : 2
                    Layout.fillWidth: true
                    Layout.fillHeight: screen.wide
                    Layout.preferredWidth: screen.wide ? grid.share : grid.width
                }
                RoutingRulesSummary {
                    objectName: "routingSummary"
                    compact: screen.compact
                    Layout.row: screen.wide ? 0 : 3
                    Layout.column: screen.wide ? 2 : 0
                    Layout.rowSpan: screen.wide ? 3 : 1
                    Layout.columnSpan: screen.wide ? 1 : 2
                    Layout.fillWidth: true
                    Layout.fillHeight: screen.wide
                    Layout.preferredWidth: screen.wide ? 2 * grid.share : grid.width
                }
            }

            BannerCard {
                objectName: "bannerCard"
                Layout.fillWidth: true
                visible: home.banner !== ""
                html: home.banner
                padding: screen.compact ? 12 : 16
            }
        }
    }
}
