// A row of a country list: the flag (24 px), the name, and what the list adds at the right (its choice).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: row

    property string code
    property string name
    default property alias trailing: layout.data

    height: 52
    radius: 8
    color: Theme.surface

    RowLayout {
        id: layout
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        spacing: 12

        Flag {
            Layout.preferredWidth: 24
            Layout.preferredHeight: 16
            code: row.code
        }
        Label {
            Layout.fillWidth: true
            text: row.name
            elide: Text.ElideRight
            color: Theme.textOnSurface
        }
    }
}
