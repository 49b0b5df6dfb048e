// The service's banner: HTML text (paragraphs, emphasis, links) on a card. Links are in the primary colour,
// not underlined, and open in the system's browser.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Card {
    id: card

    property string html

    Text {
        objectName: "bannerText"
        Layout.fillWidth: true
        textFormat: Text.RichText
        wrapMode: Text.Wrap
        font.pixelSize: 13
        lineHeight: 1.4
        color: Theme.textOnSurface
        text: "<style>a { color: " + Theme.primary + "; text-decoration: none; }</style>" + card.html
        onLinkActivated: link => Qt.openUrlExternally(link)

        HoverHandler {
            cursorShape: parent.hoveredLink !== "" ? Qt.PointingHandCursor : Qt.ArrowCursor
        }
    }
}
