// The colour roles of the light and the dark theme.
pragma Singleton
import QtQuick
import Veyra.Data

QtObject {
    readonly property bool dark: ThemeState.dark

    readonly property color primary: dark ? "#0A84FF" : "#007AFF"
    readonly property color secondary: "#5E5CE6"
    readonly property color tertiary: "#FF9F0A"
    readonly property color error: dark ? "#FF453A" : "#FF3B30"
    readonly property color surface: dark ? "#1C1C1E" : "#FFFFFF"
    readonly property color textOnSurface: dark ? "#FFFFFF" : "#1C1C1E"
    readonly property color mutedSurface: dark ? "#2C2C2E" : "#F2F2F7"
    readonly property color mutedText: dark ? "#AEAEB2" : "#8E8E93"
    readonly property color outline: dark ? "#3A3A3C" : "#D1D1D6"
    // The dark page background is a near-black grey: cards (#1C1C1E) stand on it as a step of light, not as
    // grey islands on pure black.
    readonly property color background: dark ? "#121214" : "#F2F2F7"
    // Text on primary, secondary, tertiary and error.
    readonly property color textOnAccent: "#FFFFFF"
    // The connection's states: up, and searching or all nodes banned.
    readonly property color green: "#4CAF50"
    readonly property color orange: "#FFA726"
    // Words and icons on a green tint (the kill switch's lock), readable in both themes.
    readonly property color greenInk: dark ? "#A5D6A7" : "#1B5E20"
    readonly property color greenIcon: dark ? "#81C784" : "#2E7D32"
    // Grey buttons (connect while nothing can be connected) and plain messages.
    readonly property color neutral: dark ? "#636366" : "#8E8E93"
    readonly property color snackNeutral: dark ? "#3A3A3C" : "#323232"

    function tint(c, alpha) { return Qt.rgba(c.r, c.g, c.b, alpha) }
}
