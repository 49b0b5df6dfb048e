// How many new connections a rule decided since the rules last changed: a small pill beside the rule.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: badge

    property var hits: 0
    readonly property string label: qsTr("Срабатываний") + ": " + hits

    implicitWidth: count.implicitWidth + 14
    implicitHeight: 20
    radius: 10
    color: hits > 0 ? Theme.tint(Theme.primary, Theme.dark ? 0.28 : 0.14) : Theme.mutedSurface
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    Label {
        id: count
        anchors.centerIn: parent
        text: badge.hits
        font.pixelSize: 11
        font.bold: badge.hits > 0
        color: badge.hits > 0 ? Theme.primary : Theme.mutedText
    }
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 300
    ToolTip.text: qsTr("Новых соединений по этому правилу с последнего изменения правил") + ": " + hits
}
