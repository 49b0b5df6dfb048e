// Bytes received or sent through the network since the core started: `field` is "input" or "output" of the
// status.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

StatCard {
    id: card

    property string field: "input"
    property string valueName

    Label {
        objectName: card.valueName
        Layout.fillWidth: true
        text: {
            const status = StatusState.value
            const bytes = status ? status[card.field] : 0
            return bytes >= 1 ? Ui.formatBytes(bytes) : "0"
        }
        font.pixelSize: card.compact ? 20 : 24
        font.bold: true
        color: Theme.textOnSurface
        elide: Text.ElideRight
    }
}
