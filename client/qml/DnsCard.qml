// DNS queries seen by the core, and how many of them the filter blocked (in the error colour).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

StatCard {
    id: card

    iconName: "dns"
    caption: "DNS"
    helpName: "dnsInfo"
    helpTitle: qsTr("DNS запросы")
    helpText: qsTr("DNS переводит имена сайтов, например example.com, в IP-адреса, по которым устройство их находит. Здесь показано общее число DNS-запросов и число запросов, отклонённых фильтром слежки и рекламы.")

    Flow {
        Layout.fillWidth: true
        spacing: 16

        Row {
            spacing: 6
            Label {
                id: queries
                objectName: "dnsQueries"
                text: StatusState.value ? String(StatusState.value.dnsQueries) : "0"
                font.pixelSize: card.compact ? 20 : 24
                font.bold: true
                color: Theme.textOnSurface
            }
            Label {
                anchors.baseline: queries.baseline
                text: qsTr("запросов")
                color: Theme.mutedText
            }
        }
        Row {
            spacing: 6
            Label {
                id: blocked
                objectName: "dnsBlocked"
                text: StatusState.value ? String(StatusState.value.dnsLocked) : "0"
                font.pixelSize: card.compact ? 20 : 24
                font.bold: true
                color: Theme.error
            }
            Label {
                anchors.baseline: blocked.baseline
                text: qsTr("заблок.")
                color: Theme.error
            }
        }
    }
}
