// A small card: an icon, a caption and its help in the first line; what a card adds comes below.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Card {
    id: card

    property bool compact: false
    property string iconName
    property string caption
    property string helpTitle
    property string helpText
    property string helpName

    padding: compact ? 12 : 16
    spacing: compact ? 6 : 10

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Icon {
            Layout.preferredWidth: card.compact ? 18 : 22
            Layout.preferredHeight: card.compact ? 18 : 22
            name: card.iconName
            color: Theme.primary
        }
        Label {
            Layout.fillWidth: true
            Accessible.role: Accessible.Heading
            text: card.caption
            font.pixelSize: card.compact ? 13 : 14
            color: Theme.mutedText
            elide: Text.ElideRight
        }
        InfoIcon {
            objectName: card.helpName
            title: card.helpTitle
            text: card.helpText
        }
    }
}
