// A drop-down of routing actions: `options` is a list of {value, text}; `current` is the chosen value.
// `chosen(value)` reports the user's choice; the shown entry follows `current`.
import QtQuick
import QtQuick.Controls

ComboBox {
    id: box

    property var options: []
    property string current: ""

    signal chosen(string value)

    function _indexOf(value) {
        for (let i = 0; i < options.length; ++i) {
            if (options[i].value === value)
                return i
        }
        return -1
    }

    model: options
    font.pixelSize: 14
    // Wide enough for the longest action in either language.
    implicitWidth: 200
    textRole: "text"
    valueRole: "value"
    currentIndex: _indexOf(current)
    delegate: ItemDelegate {
        required property var modelData
        required property int index
        width: ListView.view ? ListView.view.width : box.width
        text: modelData.text
        font.pixelSize: 14
        highlighted: box.highlightedIndex === index
    }

    onActivated: index => {
        const value = options[index].value
        currentIndex = Qt.binding(() => _indexOf(current))
        chosen(value)
    }
}
