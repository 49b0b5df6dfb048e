// The keyboard focus made visible: a ring in the primary colour around a control that took the focus from
// the keyboard (Tab, Shift+Tab, a shortcut), not from a click. Put it inside the control.
import QtQuick

Rectangle {
    id: ring

    // The control whose focus it shows; its parent by default.
    property Item target: parent
    property real cornerRadius: 8

    objectName: "focusRing"
    anchors.fill: target
    anchors.margins: -3
    z: 100
    radius: cornerRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.primary
    visible: target !== null && (target.visualFocus === undefined ? target.activeFocus : target.visualFocus)
}
