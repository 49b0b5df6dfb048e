// The bar over the pages: the menu button, the logo and the title of the selected page.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: bar

    property bool wide: false
    property string title

    signal toggle()

    // Gives the menu button the keyboard focus (after the sidebar closed with the focus in it).
    function focusMenu(reason) { menuButton.forceActiveFocus(reason) }
    readonly property bool menuHasVisualFocus: menuButton.visualFocus

    implicitHeight: 56
    color: Theme.surface

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 8
        anchors.rightMargin: 16
        spacing: 8

        IconButton {
            id: menuButton
            objectName: "menuButton"
            iconName: "menu"
            iconSize: 24
            tip: qsTr("Меню")
            onClicked: bar.toggle()
        }
        Image {
            source: "assets/images/logo.png"
            sourceSize: Qt.size(48, 48)
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            smooth: true
        }
        Label {
            objectName: "pageTitle"
            Accessible.role: Accessible.Heading
            Layout.fillWidth: true
            text: bar.title
            font.pixelSize: bar.wide ? 18 : 16
            font.bold: true
            color: Theme.textOnSurface
            elide: Text.ElideRight
        }
    }

    Rectangle {
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: 1
        color: Theme.outline
    }
}
