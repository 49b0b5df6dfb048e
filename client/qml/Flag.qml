// The flag of a country (two-letter code), 3:2; a globe stands in for an empty or unknown code and for a
// flag that cannot be drawn.
import QtQuick
import Veyra.Data

Item {
    id: root

    property string code: ""
    readonly property bool hasFlag: image.status === Image.Ready

    implicitWidth: 24
    implicitHeight: Math.round(implicitWidth * 2 / 3)

    Image {
        id: image
        anchors.fill: parent
        source: Ui.flagSource(root.code)
        sourceSize: Qt.size(root.width * 2, root.height * 2)
        fillMode: Image.PreserveAspectFit
        asynchronous: false
        smooth: true
        visible: root.hasFlag
    }
    Icon {
        anchors.centerIn: parent
        width: Math.min(root.width, root.height + 4)
        height: width
        name: "globe"
        color: Theme.mutedText
        visible: !root.hasFlag
    }
}
