// A drop-down of routing actions: `options` is a list of {value, text}; `current` is the chosen value.
// `chosen(value)` reports the user's choice; the shown entry follows `current`.
import QtQuick
import QtQuick.Controls

AppComboBox {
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
    // The chosen action as plain text (the style's read-only text field would stand for a second, nameless
    // control to assistive technology).
    contentItem: Label {
        leftPadding: 12
        rightPadding: 6
        text: box.displayText
        font: box.font
        elide: Text.ElideRight
        verticalAlignment: Text.AlignVCenter
        color: Theme.textOnSurface
    }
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
