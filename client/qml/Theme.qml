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
    readonly property color background: dark ? "#000000" : "#F2F2F7"
    // Text on primary, secondary, tertiary and error.
    readonly property color textOnAccent: "#FFFFFF"
    // The connection's states: up, and searching or all nodes banned.
    readonly property color green: "#4CAF50"
    readonly property color orange: "#FFA726"
    // Grey buttons (connect while nothing can be connected) and plain messages.
    readonly property color neutral: dark ? "#636366" : "#8E8E93"
    readonly property color snackNeutral: dark ? "#3A3A3C" : "#323232"

    function tint(c, alpha) { return Qt.rgba(c.r, c.g, c.b, alpha) }
}
