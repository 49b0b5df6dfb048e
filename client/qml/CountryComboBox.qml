// A drop-down of countries with their flags: `options` is a list of {code, text, muted} (the empty choice
// has code ""); `current` is the chosen code. `chosen(code)` reports the user's choice; the shown entry
// follows `current`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

AppComboBox {
    id: box

    property var options: []
    property string current: ""
    property int flagWidth: 22

    signal chosen(string code)

    function _indexOf(code) {
        for (let i = 0; i < options.length; ++i) {
            if (options[i].code === code)
                return i
        }
        return options.length > 0 ? 0 : -1
    }

    model: options
    textRole: "text"
    valueRole: "code"
    currentIndex: _indexOf(current)
    onActivated: index => {
        const code = options[index].code
        // The model decides; until it does, show what it holds.
        currentIndex = Qt.binding(() => _indexOf(current))
        chosen(code)
    }

    contentItem: RowLayout {
        spacing: 8
        Item { Layout.preferredWidth: 4 }
        Flag {
            Layout.preferredWidth: box.flagWidth
            Layout.preferredHeight: Math.round(box.flagWidth * 2 / 3)
            code: box.currentIndex >= 0 && box.currentIndex < box.options.length ? box.options[box.currentIndex].code : ""
        }
        Label {
            Layout.fillWidth: true
            text: box.displayText
            elide: Text.ElideRight
            verticalAlignment: Text.AlignVCenter
            color: box.currentIndex >= 0 && box.currentIndex < box.options.length && box.options[box.currentIndex].muted
                   ? Theme.mutedText : Theme.textOnSurface
        }
    }

    delegate: ItemDelegate {
        required property var modelData
        required property int index
        width: ListView.view ? ListView.view.width : box.width
        highlighted: box.highlightedIndex === index
        contentItem: RowLayout {
            spacing: 10
            Flag {
                Layout.preferredWidth: box.flagWidth
                Layout.preferredHeight: Math.round(box.flagWidth * 2 / 3)
                code: modelData.code
            }
            Label {
                Layout.fillWidth: true
                text: modelData.text
                elide: Text.ElideRight
                color: modelData.muted ? Theme.mutedText : Theme.textOnSurface
            }
        }
    }
}
