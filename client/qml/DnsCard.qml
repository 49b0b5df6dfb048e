// DNS queries seen by the core, and how many of them the filter blocked (in the error colour).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

StatCard {
    id: card

    // The figures to show (HomeModel's dnsQueriesText and dnsBlockedText).
    property string queriesText: "0"
    property string blockedText: "0"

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
            Accessible.role: Accessible.StaticText
            Accessible.name: queries.text + " " + queriesWord.text
            Label {
                id: queries
                objectName: "dnsQueries"
                text: card.queriesText
                font.pixelSize: card.compact ? 20 : 24
                font.bold: true
                color: Theme.textOnSurface
            }
            Label {
                id: queriesWord
                anchors.baseline: queries.baseline
                text: qsTr("запросов")
                color: Theme.mutedText
            }
        }
        Row {
            spacing: 6
            Accessible.role: Accessible.StaticText
            Accessible.name: blocked.text + " " + blockedWord.text
            Label {
                id: blocked
                objectName: "dnsBlocked"
                text: card.blockedText
                font.pixelSize: card.compact ? 20 : 24
                font.bold: true
                color: Theme.error
            }
            Label {
                id: blockedWord
                anchors.baseline: blocked.baseline
                text: qsTr("заблок.")
                color: Theme.error
            }
        }
    }
}
