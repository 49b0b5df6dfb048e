// The logs page: the attached core's log, read once a second while the page is shown and the window is not
// minimised; filtered by level and by a search text, newest first; "Скачать" saves the shown entries to the
// Downloads folder. LogsModel holds the entries and the filter; this file only draws them.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veyra.Data

Item {
    id: screen

    readonly property bool compact: width < 600
    readonly property real pad: compact ? 12 : 20
    readonly property alias model: logs

    objectName: "logsScreen"

    // The page tells the model whether it is shown and where its window is; the model decides when to read.
    LogsModel {
        id: logs
        objectName: "logsModel"
        pageVisible: screen.visible
        windowVisibility: screen.Window.visibility
        onMessage: (text, role, durationMs) => Snack.show(text, role, durationMs, "", null)
    }

    component Dot: Rectangle {
        property string level
        implicitWidth: 10
        implicitHeight: 10
        radius: 5
        color: logs.dotColor(level, Theme.dark)
        border.width: level === "ALL" ? 1 : 0
        border.color: Theme.outline
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: screen.pad
        spacing: 12

        // The level, the search and the export. Narrow windows put the export under the two.
        GridLayout {
            Layout.fillWidth: true
            columns: screen.compact ? 2 : 3
            columnSpacing: 8
            rowSpacing: 8

            AppComboBox {
                id: levelBox
                objectName: "logLevelBox"
                accessibleName: qsTr("Уровень")
                Layout.preferredWidth: 150
                model: logs.levels
                currentIndex: Math.max(0, logs.levels.indexOf(logs.levelFilter))
                onActivated: index => {
                    logs.levelFilter = logs.levels[index]
                    currentIndex = Qt.binding(() => Math.max(0, logs.levels.indexOf(logs.levelFilter)))
                }
                contentItem: RowLayout {
                    spacing: 8
                    Item { Layout.preferredWidth: 4 }
                    Dot { level: logs.levelFilter }
                    Label {
                        Layout.fillWidth: true
                        text: logs.levelFilter
                        verticalAlignment: Text.AlignVCenter
                        color: Theme.textOnSurface
                    }
                }
                delegate: ItemDelegate {
                    required property string modelData
                    required property int index
                    objectName: "logLevel_" + modelData
                    width: ListView.view ? ListView.view.width : levelBox.width
                    highlighted: levelBox.highlightedIndex === index
                    contentItem: RowLayout {
                        spacing: 10
                        Dot { level: modelData }
                        Label {
                            Layout.fillWidth: true
                            text: modelData
                            color: Theme.textOnSurface
                        }
                    }
                }
            }

            TextField {
                id: search
                objectName: "logSearchField"
                Layout.fillWidth: true
                placeholderText: qsTr("Поиск") + "..."
                Accessible.name: qsTr("Поиск")
                selectByMouse: true
                leftPadding: 36
                rightPadding: clearButton.visible ? 40 : 12
                onTextChanged: logs.searchText = text

                Icon {
                    anchors { left: parent.left; leftMargin: 8; verticalCenter: parent.verticalCenter }
                    width: 20
                    height: 20
                    name: "search"
                    color: Theme.mutedText
                }
                IconButton {
                    id: clearButton
                    objectName: "logSearchClear"
                    anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                    visible: search.text !== ""
                    implicitWidth: 36
                    implicitHeight: 36
                    iconName: "close"
                    iconSize: 16
                    iconColor: Theme.mutedText
                    tip: qsTr("Очистить")
                    onClicked: {
                        search.clear()
                        search.forceActiveFocus()
                    }
                }
            }

            AppButton {
                objectName: "logDownloadButton"
                Layout.columnSpan: screen.compact ? 2 : 1
                Layout.fillWidth: screen.compact
                text: qsTr("Скачать")
                icon.width: 0
                highlighted: true
                contentItem: RowLayout {
                    spacing: 8
                    Item { Layout.fillWidth: true }
                    Icon { Layout.preferredWidth: 18; Layout.preferredHeight: 18; name: "download"; color: Theme.textOnAccent }
                    Label { text: qsTr("Скачать"); color: Theme.textOnAccent; font.bold: true }
                    Item { Layout.fillWidth: true }
                }
                onClicked: logs.download()
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 12
            color: Theme.surface
            border.width: 1
            border.color: Theme.dark ? Theme.outline : "transparent"
            clip: true

            BusyIndicator {
                objectName: "logsSpinner"
                anchors.centerIn: parent
                visible: logs.loading
                running: visible
            }
            Label {
                objectName: "logsEmpty"
                anchors.centerIn: parent
                visible: !logs.loading && logs.count === 0
                text: qsTr("Нет записей логов")
                color: Theme.mutedText
            }

            // Tab reaches the list; the arrows, Page Up/Down, Home and End move through the entries.
            ListView {
                id: list
                objectName: "logList"
                anchors.fill: parent
                anchors.margins: 4
                visible: !logs.loading
                model: logs
                clip: true
                reuseItems: true
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                activeFocusOnTab: true
                keyNavigationEnabled: true
                highlightMoveDuration: 0
                currentIndex: -1
                Accessible.role: Accessible.List
                Accessible.name: qsTr("Записи логов")
                Keys.onPressed: event => {
                    if (event.key === Qt.Key_Home) { currentIndex = 0; event.accepted = true }
                    else if (event.key === Qt.Key_End) { currentIndex = count - 1; event.accepted = true }
                    else if (event.key === Qt.Key_PageDown) { currentIndex = Math.min(count - 1, currentIndex + 10); event.accepted = true }
                    else if (event.key === Qt.Key_PageUp) { currentIndex = Math.max(0, currentIndex - 10); event.accepted = true }
                }
                onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
                highlight: Rectangle {
                    color: Theme.tint(Theme.primary, 0.10)
                    border.width: list.activeFocus ? 2 : 0
                    border.color: Theme.primary
                    radius: 4
                }

                delegate: Item {
                    id: row
                    required property int index
                    required property string time
                    required property string level
                    required property color levelColor
                    required property string text
                    width: ListView.view.width
                    height: line.implicitHeight + 10
                    Accessible.role: Accessible.ListItem
                    Accessible.name: time + " " + level + " " + text

                    RowLayout {
                        id: line
                        anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
                                  leftMargin: 10; rightMargin: 14 }
                        spacing: 10
                        Label {
                            Layout.alignment: Qt.AlignTop
                            text: row.time
                            font.family: "monospace"
                            font.pixelSize: 13
                            color: Theme.mutedText
                        }
                        Rectangle {
                            Layout.alignment: Qt.AlignTop
                            Layout.preferredWidth: 56
                            Layout.preferredHeight: badge.implicitHeight + 4
                            radius: 4
                            color: Theme.tint(row.levelColor, 0.18)
                            Label {
                                id: badge
                                anchors.centerIn: parent
                                text: row.level
                                font.family: "monospace"
                                font.pixelSize: 11
                                font.bold: true
                                color: row.levelColor
                            }
                        }
                        Label {
                            objectName: "logText" + row.index
                            Layout.fillWidth: true
                            text: row.text
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            font.family: "monospace"
                            font.pixelSize: 13
                            color: Theme.textOnSurface
                        }
                    }
                    Rectangle {
                        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                        height: 1
                        color: Theme.tint(Theme.outline, 0.5)
                    }
                }
            }
        }
    }
}
