// A page of the main layout; its screen comes later, until then it shows its title.
import QtQuick
import QtQuick.Controls

Item {
    property string title

    Label {
        anchors.centerIn: parent
        text: parent.title
        font.pixelSize: 24
        color: Theme.mutedText
    }
}
