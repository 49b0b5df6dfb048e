// One core in the selection dialog: its kind, address, version and device; a selected tile gets the
// primary colour. A click, or Space or Enter while it has the keyboard focus, selects it. It is a radio
// button to assistive technology; the dialog decides which tile is selected.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RadioButton {
    id: tile

    property string iconName
    property string title
    property string address
    property var info: null
    property bool selected: false

    implicitHeight: row.implicitHeight + 24
    focusPolicy: Qt.StrongFocus
    hoverEnabled: true
    // The selection is the dialog's: a click reports itself and the dialog sets `selected`.
    checkable: false
    autoExclusive: false
    checked: selected
    indicator: null
    Accessible.name: title
    Accessible.description: address
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    background: Rectangle {
        radius: 10
        color: tile.selected ? Theme.tint(Theme.primary, 0.10) : Theme.mutedSurface
        border.width: tile.selected ? 2 : 1
        border.color: tile.selected ? Theme.primary : Theme.outline
    }

    contentItem: RowLayout {
        id: row
        spacing: 12

        Icon {
            name: tile.iconName
            color: tile.selected ? Theme.primary : Theme.textOnSurface
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: tile.title
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                text: tile.address
                font.family: "monospace"
                color: Theme.mutedText
            }
            Label {
                visible: tile.info !== null
                text: tile.info ? qsTr("Версия") + ": v" + tile.info.appVersion : ""
                color: Theme.mutedText
            }
            Label {
                visible: tile.info !== null && tile.info.deviceType !== ""
                text: tile.info ? qsTr("Устройство") + ": " + tile.info.deviceType : ""
                color: Theme.mutedText
            }
        }
        Icon {
            name: "checkCircle"
            visible: tile.info !== null || tile.selected
            color: tile.selected ? Theme.primary : Theme.mutedText
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
        }
    }
    padding: 12

    HoverHandler { cursorShape: Qt.PointingHandCursor }
    FocusRing { cornerRadius: 10 }
}
