// Page changes from anywhere: the main layout registers itself here while it exists (the layout key);
// every call does nothing before that.
pragma Singleton
import QtQuick

QtObject {
    property Item mainLayout: null

    readonly property int home: 0
    readonly property int routing: 1
    readonly property int settings: 2
    readonly property int about: 3
    readonly property int bannedNodes: 4
    readonly property int logs: 5
    readonly property int connections: 6

    function selectPage(index) { if (mainLayout) mainLayout.selectPage(index) }
    function goToHome() { selectPage(home) }
    function goToRoutingSettings() { selectPage(routing) }
    function goToBannedNodes() { selectPage(bannedNodes) }
    function goToConnections() { selectPage(connections) }
}
