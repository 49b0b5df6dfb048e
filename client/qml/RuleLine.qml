// One line of a rules summary: the marker and the text, at most two lines, cut with an ellipsis.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    id: line

    property string marker
    property string text

    spacing: 8

    Label {
        Layout.alignment: Qt.AlignTop
        text: line.marker
        font.pixelSize: 13
    }
    Label {
        Layout.fillWidth: true
        text: line.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
        color: Theme.textOnSurface
    }
}
