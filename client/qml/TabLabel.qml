// A tab button whose label carries a help icon; Space or Enter selects it from the keyboard.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

TabButton {
    id: tab

    property string helpTitle
    property string helpText
    property string helpName

    Accessible.name: text
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    onClicked: checked = true

    FocusRing { cornerRadius: 4 }

    contentItem: Item {
        implicitWidth: row.implicitWidth
        implicitHeight: row.implicitHeight
        RowLayout {
            id: row
            anchors.centerIn: parent
            width: Math.min(implicitWidth, parent.width)
            spacing: 6
            Label {
                Layout.fillWidth: true
                text: tab.text
                font: tab.font
                elide: Text.ElideRight
                color: tab.checked ? Theme.primary : Theme.textOnSurface
            }
            InfoIcon {
                objectName: tab.helpName
                title: tab.helpTitle
                text: tab.helpText
            }
        }
    }
}
