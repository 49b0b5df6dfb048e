// The settings page: the preferred country, the transport, the capture method, the dark theme and the
// local SOCKS5 proxy. The core's settings stay on the page until "Сохранить" sends them; the theme switch
// acts at once. SettingsModel holds the page's state.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Veyra.Data

Item {
    id: screen

    readonly property bool compact: width < 600
    readonly property real pad: compact ? 12 : 20
    readonly property alias model: settings

    objectName: "settingsScreen"

    SettingsModel {
        id: settings
        objectName: "settingsModel"
        onMessage: (text, role, durationMs) => Snack.show(text, role, durationMs, "", null)
        onWinDivertRequired: missing => winDivertDialog.show(missing)
    }

    component SectionTitle: Label {
        Accessible.role: Accessible.Heading
        font.bold: true
        font.pixelSize: 16
        color: Theme.textOnSurface
        Layout.fillWidth: true
        wrapMode: Text.Wrap
    }
    component Note: RowLayout {
        property alias text: noteLabel.text
        property alias labelName: noteLabel.objectName
        Layout.fillWidth: true
        spacing: 8
        Icon {
            Layout.alignment: Qt.AlignTop
            Layout.preferredWidth: 18
            Layout.preferredHeight: 18
            name: "info"
            color: Theme.mutedText
        }
        Label {
            id: noteLabel
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            color: Theme.mutedText
        }
    }
    // `what` names the copied value for assistive technology ("Копировать: Адрес").
    component CopyButton: IconButton {
        property string kind
        property string what
        implicitWidth: 36
        implicitHeight: 36
        iconName: "copy"
        iconSize: 18
        iconColor: enabled ? Theme.primary : Theme.mutedText
        tip: qsTr("Копировать")
        Accessible.name: what !== "" ? tip + ": " + what : tip
        onClicked: settings.copy(kind)
    }

    Flickable {
        id: flick
        objectName: "settingsFlickable"
        anchors { left: parent.left; right: parent.right; top: parent.top; bottom: saveBar.top }
        contentWidth: width
        contentHeight: content.implicitHeight + 2 * screen.pad
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}
        FocusFollower { flickable: flick }

        ColumnLayout {
            id: content
            x: screen.pad
            y: screen.pad
            width: Math.min(flick.width - 2 * screen.pad, 880)
            spacing: 16

            // ---- Country
            Card {
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                SectionTitle { id: countryTitle; text: qsTr("Предпочитаемая страна подключения") }
                CountryComboBox {
                    objectName: "countryBox"
                    accessibleName: countryTitle.text
                    Layout.fillWidth: true
                    Layout.maximumWidth: 420
                    flagWidth: 20
                    options: settings.countryOptions
                    current: settings.country
                    onChosen: code => settings.setCountry(code)
                }
            }

            // ---- Transport
            Card {
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                SectionTitle { text: qsTr("Транспортный протокол") }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: screen.compact ? 8 : 12
                    Repeater {
                        model: [{ value: "http_post", text: "HTTP POST", icon: "http" },
                                { value: "websocket", text: "WebSocket", icon: "wifi" },
                                { value: "quic", text: "QUIC", icon: "speed" }]
                        // A tile is one choice of three (a radio button to assistive technology): Tab
                        // reaches it, Space or Enter chooses it; the page's model decides which is chosen.
                        RadioButton {
                            id: tile
                            required property var modelData
                            readonly property bool selected: settings.transport === modelData.value
                            objectName: "transportTile_" + modelData.value
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            Layout.preferredHeight: screen.compact ? 72 : 84
                            focusPolicy: Qt.StrongFocus
                            hoverEnabled: true
                            checkable: false
                            autoExclusive: false
                            checked: selected
                            indicator: null
                            Accessible.name: modelData.text
                            Keys.onReturnPressed: clicked()
                            Keys.onEnterPressed: clicked()
                            onClicked: settings.setTransport(tile.modelData.value)
                            background: Rectangle {
                                radius: 10
                                color: tile.selected ? Theme.tint(Theme.primary, 0.10) : Theme.mutedSurface
                                border.width: tile.selected ? 2 : 1
                                border.color: tile.selected ? Theme.primary : Theme.outline
                            }
                            HoverHandler { cursorShape: Qt.PointingHandCursor }
                            FocusRing { cornerRadius: 10 }
                            contentItem: Item {
                                ColumnLayout {
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Icon {
                                        Layout.alignment: Qt.AlignHCenter
                                        Layout.preferredWidth: 26
                                        Layout.preferredHeight: 26
                                        name: tile.modelData.icon
                                        color: tile.selected ? Theme.primary : Theme.textOnSurface
                                    }
                                    Label {
                                        Layout.alignment: Qt.AlignHCenter
                                        text: tile.modelData.text
                                        font.bold: tile.selected
                                        color: tile.selected ? Theme.primary : Theme.textOnSurface
                                    }
                                }
                            }
                        }
                    }
                }
                Note {
                    visible: settings.transportNote !== ""
                    text: settings.transportNote
                    labelName: "transportNote"
                }
            }

            // ---- Capture method
            Card {
                objectName: "captureCard"
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                visible: settings.showCapture
                SectionTitle { id: captureTitle; text: qsTr("Способ перехвата трафика") }
                ActionComboBox {
                    objectName: "captureMethodBox"
                    accessibleName: captureTitle.text
                    Layout.fillWidth: true
                    Layout.maximumWidth: 420
                    options: settings.captureMethods
                    current: settings.captureMethod
                    onChosen: value => settings.chooseCaptureMethod(value)
                }
                Note {
                    text: settings.captureNote
                    labelName: "captureNote"
                }
            }

            // ---- Kill switch
            Card {
                objectName: "killSwitchCard"
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                SectionTitle { text: qsTr("Защита от утечек") }
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        id: killSwitchLabel
                        Layout.fillWidth: true
                        text: qsTr("Блокировать трафик вне туннеля")
                        color: Theme.textOnSurface
                        wrapMode: Text.Wrap
                    }
                    AppSwitch {
                        objectName: "killSwitchSwitch"
                        accessibleName: killSwitchLabel.text
                        checked: settings.killSwitch
                        onToggled: settings.setKillSwitch(checked)
                    }
                }
                Note {
                    text: qsTr("Пока туннель включён, в интернет не уйдёт ничего мимо него: ни во время переподключения, ни после сбоя ядра. Локальная сеть остаётся доступной.")
                    labelName: "killSwitchNote"
                }
            }

            // ---- The application's own settings
            Card {
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                SectionTitle { text: qsTr("Настройки приложения") }
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        id: darkThemeLabel
                        Layout.fillWidth: true
                        text: qsTr("Тёмная тема")
                        color: Theme.textOnSurface
                    }
                    AppSwitch {
                        objectName: "darkThemeSwitch"
                        accessibleName: darkThemeLabel.text
                        checked: ThemeState.dark
                        onToggled: ThemeState.toggle(checked)
                    }
                }
            }

            // ---- SOCKS5
            Card {
                objectName: "socksCard"
                Layout.fillWidth: true
                padding: screen.compact ? 12 : 16
                visible: settings.showSocks
                SectionTitle { text: qsTr("SOCKS5 прокси") }
                RowLayout {
                    Layout.fillWidth: true
                    Label {
                        id: socksLabel
                        Layout.fillWidth: true
                        text: qsTr("Локальный SOCKS5 сервер")
                        color: Theme.textOnSurface
                        wrapMode: Text.Wrap
                    }
                    AppSwitch {
                        objectName: "socksSwitch"
                        accessibleName: socksLabel.text
                        checked: settings.socks5Enabled
                        onToggled: settings.setSocks5Enabled(checked)
                    }
                }
                RowLayout {
                    visible: settings.socks5Enabled
                    spacing: 8
                    Label {
                        text: qsTr("Порт") + ": "
                        color: Theme.textOnSurface
                    }
                    TextField {
                        objectName: "socksPortField"
                        Accessible.name: qsTr("Порт")
                        Layout.preferredWidth: 140
                        placeholderText: "1080"
                        inputMethodHints: Qt.ImhDigitsOnly
                        selectByMouse: true
                        text: settings.portText
                        onTextEdited: settings.setPortText(text)
                    }
                }

                // What to enter on the other devices.
                Rectangle {
                    objectName: "socksInfo"
                    visible: settings.socks5Enabled
                    Layout.fillWidth: true
                    implicitHeight: info.implicitHeight + 24
                    radius: 10
                    color: Theme.tint(Theme.primary, 0.08)
                    border.width: 1
                    border.color: Theme.tint(Theme.primary, 0.3)
                    onVisibleChanged: if (visible) settings.refreshLocalAddress()

                    ColumnLayout {
                        id: info
                        anchors { left: parent.left; right: parent.right; top: parent.top; margins: 12 }
                        spacing: 8

                        RowLayout {
                            Layout.fillWidth: true
                            Label {
                                Layout.fillWidth: true
                                text: qsTr("SOCKS5-прокси")
                                font.bold: true
                                color: Theme.textOnSurface
                            }
                            AppButton {
                                objectName: "socksCopyAll"
                                flat: true
                                enabled: settings.localAddressKnown
                                text: qsTr("Копировать всё")
                                Material.foreground: Theme.primary
                                icon.width: 0
                                onClicked: settings.copy("all")
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Прокси будет доступен вашим устройствам в локальной сети по адресу:")
                            wrapMode: Text.Wrap
                            color: Theme.textOnSurface
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            // "address:port", or that the machine has no address on the local network.
                            Label {
                                objectName: "socksAddress"
                                Layout.fillWidth: true
                                text: settings.proxyAddress
                                font.family: settings.localAddressKnown ? "monospace" : Qt.application.font.family
                                font.bold: settings.localAddressKnown
                                color: settings.localAddressKnown ? Theme.primary : Theme.error
                                wrapMode: Text.Wrap
                            }
                            CopyButton {
                                objectName: "socksCopyAddress"
                                kind: "address"
                                what: qsTr("Адрес")
                                enabled: settings.localAddressKnown
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("В настройках клиента укажите:")
                            wrapMode: Text.Wrap
                            color: Theme.textOnSurface
                        }
                        // The rows stay while the values change: typing the port must not remake them.
                        Repeater {
                            model: ["type", "host", "port"]
                            RowLayout {
                                id: proxyRow
                                required property string modelData
                                readonly property string caption: modelData === "type" ? qsTr("Тип")
                                                                  : modelData === "host" ? qsTr("Адрес") : qsTr("Порт")
                                readonly property string value: modelData === "type" ? "SOCKS5"
                                                                : modelData === "host" ? settings.proxyHost
                                                                : settings.portText.trim()
                                Layout.fillWidth: true
                                Label {
                                    Layout.preferredWidth: 80
                                    text: proxyRow.caption + ":"
                                    color: Theme.mutedText
                                }
                                Label {
                                    objectName: "socksValue_" + proxyRow.modelData
                                    Layout.fillWidth: true
                                    text: proxyRow.value
                                    font.family: "monospace"
                                    color: Theme.textOnSurface
                                    elide: Text.ElideRight
                                }
                                CopyButton {
                                    objectName: "socksCopy_" + proxyRow.modelData
                                    kind: proxyRow.modelData
                                    what: proxyRow.caption
                                    enabled: proxyRow.modelData !== "host" || settings.localAddressKnown
                                }
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            text: qsTr("Прокси доступен только внутри вашей сети и недоступен из интернета.")
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                            color: Theme.mutedText
                        }
                    }
                }
            }
        }
    }

    // Save, fixed at the bottom of the page.
    Rectangle {
        id: saveBar
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: saveButton.implicitHeight + 2 * screen.pad
        color: Theme.background
        AppButton {
            id: saveButton
            objectName: "saveSettingsButton"
            anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter
                      leftMargin: screen.pad; rightMargin: screen.pad }
            height: 48
            text: qsTr("Сохранить")
            highlighted: true
            enabled: settings.canSave
            onClicked: settings.save()
        }
    }

    // Choosing WinDivert without its files next to the program.
    Dialog {
        id: winDivertDialog

        property var missing: []

        function show(files) {
            missing = files
            open()
        }

        objectName: "winDivertDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(parent ? parent.width - 32 : 480, 520)
        modal: true
        focus: true
        title: qsTr("Требуется библиотека WinDivert")
        closePolicy: Popup.CloseOnEscape
        onOpened: winDivertOk.forceActiveFocus(Qt.TabFocusReason)
        // However it is closed, the capture method goes back to TUN.
        onClosed: settings.setCaptureMethod("tun")

        contentItem: ColumnLayout {
            spacing: 8
            Label {
                Layout.fillWidth: true
                text: qsTr("Режим WinDivert не может быть выбран: рядом с программой отсутствуют файлы библиотеки.")
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
            }
            Label {
                text: qsTr("Не найдено:")
                font.bold: true
                color: Theme.textOnSurface
            }
            Repeater {
                model: winDivertDialog.missing
                Label {
                    required property string modelData
                    objectName: "winDivertMissing_" + modelData
                    text: "• " + modelData
                    font.family: "monospace"
                    color: Theme.textOnSurface
                }
            }
            Label {
                text: qsTr("Как установить:")
                font.bold: true
                color: Theme.textOnSurface
            }
            Label {
                Layout.fillWidth: true
                text: qsTr("1. Скачайте архив WinDivert для Windows по ссылке ниже.\n2. Распакуйте архив.\n3. Скопируйте WinDivert.dll, WinDivert.lib и WinDivert64.sys в папку, где находится исполняемый файл программы.\n4. Выберите режим WinDivert снова.")
                wrapMode: Text.Wrap
                color: Theme.textOnSurface
            }
        }

        footer: DialogButtonBox {
            AppButton {
                objectName: "winDivertDownload"
                flat: true
                text: qsTr("Скачать библиотеку")
                Material.foreground: Theme.primary
                onClicked: Qt.openUrlExternally(settings.winDivertDownloadUrl())
            }
            AppButton {
                id: winDivertOk
                objectName: "winDivertOk"
                flat: true
                text: qsTr("Понятно")
                Material.foreground: Theme.primary
                onClicked: winDivertDialog.close()
            }
        }
    }
}
