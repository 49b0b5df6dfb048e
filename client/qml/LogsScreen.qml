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
    // Shown: the current page of a window that is on screen.
    readonly property bool shown: visible && Window.visibility !== Window.Minimized && Window.visibility !== Window.Hidden
                                  && Qt.application.state !== Qt.ApplicationSuspended
                                  && Qt.application.state !== Qt.ApplicationHidden

    function dotColor(level) {
        return level === "ALL" ? (Theme.dark ? "#FFFFFF" : "#1C1C1E") : logsLevelColors[level] || "#9E9E9E"
    }
    readonly property var logsLevelColors: ({ DEBUG: "#9E9E9E", INFO: "#4CAF50", WARN: "#FF9800", ERROR: "#F44336" })

    objectName: "logsScreen"

    LogsModel {
        id: logs
        objectName: "logsModel"
        active: screen.shown
        onMessage: (text, role, durationMs) => Snack.show(text, role, durationMs, "", null)
    }

    component Dot: Rectangle {
        property string level
        implicitWidth: 10
        implicitHeight: 10
        radius: 5
        color: screen.dotColor(level)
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

            ComboBox {
                id: levelBox
                objectName: "logLevelBox"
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
                ToolButton {
                    id: clearButton
                    objectName: "logSearchClear"
                    anchors { right: parent.right; verticalCenter: parent.verticalCenter }
                    visible: search.text !== ""
                    implicitWidth: 36
                    implicitHeight: 36
                    contentItem: Item {
                        Icon { anchors.centerIn: parent; width: 16; height: 16; name: "close"; color: Theme.mutedText }
                    }
                    ToolTip.visible: hovered
                    ToolTip.text: qsTr("Очистить")
                    onClicked: search.clear()
                }
            }

            Button {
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

                delegate: Item {
                    id: row
                    required property int index
                    required property string time
                    required property string level
                    required property color levelColor
                    required property string text
                    width: ListView.view.width
                    height: line.implicitHeight + 10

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
