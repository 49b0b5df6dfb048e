// Bytes received or sent through the network since the core started, as HomeModel words them.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

StatCard {
    id: card

    // The figure to show (HomeModel's inboundText or outboundText).
    property string value: "0"
    property string valueName

    Label {
        objectName: card.valueName
        Layout.fillWidth: true
        text: card.value
        Accessible.role: Accessible.StaticText
        Accessible.name: card.caption + ": " + text
        font.pixelSize: card.compact ? 20 : 24
        font.bold: true
        color: Theme.textOnSurface
        elide: Text.ElideRight
    }
}
