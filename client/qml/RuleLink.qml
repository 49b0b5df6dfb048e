// "Правило: <the rule in words>" and, when the rule is an entry of the page's lists, a link that brings it
// into view.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    id: link

    property string ruleText
    property bool canShow: false
    property bool small: false

    signal show()

    spacing: 8

    Label {
        Layout.maximumWidth: link.width - (button.visible ? button.implicitWidth + link.spacing : 0)
        text: qsTr("Правило") + ": " + link.ruleText
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: link.small ? 12 : 14
        color: Theme.textOnSurface
    }
    AbstractButton {
        id: button
        objectName: link.objectName !== "" ? link.objectName + "Show" : ""
        visible: link.canShow
        focusPolicy: Qt.StrongFocus
        hoverEnabled: true
        implicitWidth: label.implicitWidth + 8
        implicitHeight: label.implicitHeight + 6
        Accessible.role: Accessible.Link
        Accessible.name: label.text + ": " + link.ruleText
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        onClicked: link.show()
        contentItem: Label {
            id: label
            text: qsTr("Показать в списке")
            font.pixelSize: link.small ? 12 : 13
            font.underline: button.hovered
            color: Theme.primary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        background: Item {}
        FocusRing { cornerRadius: 4 }
    }
    Item { Layout.fillWidth: true }
}
