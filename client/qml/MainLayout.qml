// The frame of the started window: the top bar, the seven pages kept alive in a stack, and the sidebar that
// slides in from the left over the pages (with a shade in narrow windows).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    id: layout

    property var cores: []
    property string activeAddress: ""
    property int selectedIndex: 0
    property bool sidebarOpen: false
    readonly property bool wide: width >= 900
    // Translated once, when the layout is made.
    property var pageTitles: []
    readonly property var pageIcons: ["home", "route", "settings", "info", "block", "list", "activity"]

    signal switchRequested(string address)

    function selectPage(index) {
        if (index < 0 || index >= pageTitles.length)
            return
        selectedIndex = index
        sidebarOpen = false
    }
    function _toggleSidebar() { sidebarOpen = !sidebarOpen }

    // The keyboard follows the sidebar: opened from the menu button, the focus goes to the selected entry
    // (with its ring when the menu was pressed from the keyboard); closed with the focus inside, it goes back
    // to the menu button, from where Tab leads into the page.
    onSidebarOpenChanged: {
        const reason = topBar.menuHasVisualFocus || sidebar.visualFocusWithin ? Qt.TabFocusReason : Qt.OtherFocusReason
        if (sidebarOpen)
            sidebar.focusSelected(reason)
        else if (sidebar.activeFocus)
            topBar.focusMenu(reason)
    }

    objectName: "mainLayout"

    Component.onCompleted: {
        pageTitles = [qsTr("Главная"), qsTr("Маршрутизация"), qsTr("Настройки"), qsTr("О программе"),
                      qsTr("Заблокированные ноды"), qsTr("Логи"), qsTr("Соединения")]
        Navigation.mainLayout = layout
    }
    Component.onDestruction: {
        if (Navigation.mainLayout === layout)
            Navigation.mainLayout = null
    }

    TopBar {
        id: topBar
        anchors { left: parent.left; right: parent.right; top: parent.top }
        wide: layout.wide
        title: layout.pageTitles[layout.selectedIndex] || ""
        onToggle: layout._toggleSidebar()
    }

    StackLayout {
        id: pages
        objectName: "pages"
        anchors { left: parent.left; right: parent.right; top: topBar.bottom; bottom: parent.bottom }
        currentIndex: layout.selectedIndex

        HomeScreen {}
        RoutingSettingsScreen {}
        SettingsScreen {}
        CoreScreen {}
        BannedNodesScreen {}
        LogsScreen {}
        ConnectionsScreen {}
    }

    // Narrow windows: the open sidebar dims the pages; a click on the shade closes it.
    Rectangle {
        id: shade
        objectName: "shade"
        anchors.fill: parent
        color: "#80000000"
        visible: !layout.wide && opacity > 0
        opacity: layout.sidebarOpen ? 1 : 0
        Behavior on opacity { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        MouseArea {
            anchors.fill: parent
            enabled: layout.sidebarOpen
            onClicked: layout.sidebarOpen = false
        }
    }

    // Ctrl+1 ... Ctrl+7 open the pages in the sidebar's order.
    Repeater {
        model: layout.pageTitles.length
        Item {
            required property int index
            Shortcut {
                sequence: "Ctrl+" + (index + 1)
                onActivated: layout.selectPage(index)
            }
        }
    }

    Sidebar {
        id: sidebar
        objectName: "sidebar"
        y: layout.wide ? topBar.height : 0
        height: parent.height - y
        x: layout.sidebarOpen ? 0 : -width
        Behavior on x { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
        // Out of the window, out of the Tab order and of the accessibility tree.
        visible: layout.sidebarOpen || x > -width

        selectedIndex: layout.selectedIndex
        pageTitles: layout.pageTitles
        pageIcons: layout.pageIcons
        wide: layout.wide
        cores: layout.cores
        activeAddress: layout.activeAddress
        onPageSelected: index => layout.selectPage(index)
        onCloseRequested: layout.sidebarOpen = false
        onSwitchRequested: address => layout.switchRequested(address)
    }
}
