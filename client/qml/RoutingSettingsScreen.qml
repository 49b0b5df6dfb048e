// The routing settings page. Two tabs: the traffic route (the default action, then per country, domain and
// IP/CIDR whether traffic goes through the network, directly or is blocked) and the exit country (the
// default exit, then per country, domain and IP/CIDR). Edits stay on the page until "Сохранить" sends them
// all; new rules from the core replace them. RoutingSettingsModel holds the page's state.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Veyra.Data

Item {
    id: screen

    readonly property bool compact: width < 600
    readonly property real pad: compact ? 12 : 20
    readonly property alias model: rules

    objectName: "routingSettingsScreen"

    // A rule named by the check field: the traffic-route tab, its list, and the row in view.
    function showRule(list, entry) {
        const spot = rules.showRule(list, entry)
        if (spot.tab === -2)
            return
        mainTabs.currentIndex = 0
        if (spot.tab < 0)
            return
        routeTabs.currentIndex = spot.tab
        if (spot.index < 0)
            return
        if (spot.tab === 0)
            countryList.positionViewAtIndex(spot.index, ListView.Center)
        else
            (spot.tab === 1 ? domainPane : ipPane).showRow(spot.index)
    }

    RoutingSettingsModel {
        id: rules
        objectName: "routingSettingsModel"
        // Shown: the current page of a window on the screen (not one hidden in the tray or minimised).
        active: screen.visible && screen.Window.window !== null && screen.Window.window.visible
                && screen.Window.window.visibility !== Window.Minimized
        // A site handed over from the connections page: its list's entry field holds it, focused.
        onPrefilled: kind => {
            mainTabs.currentIndex = 0
            routeTabs.currentIndex = kind === "ip" ? 2 : 1
            Qt.callLater(() => (kind === "ip" ? ipPane : domainPane).focusInput())
        }
        onMessage: (text, role, durationMs, actionText, action) => {
            Snack.show(text, role, durationMs, actionText,
                       action === "bannedNodes" ? () => Navigation.goToBannedNodes() : null)
        }
    }

    BusyIndicator {
        objectName: "routingSpinner"
        anchors.centerIn: parent
        visible: rules.loading
        running: visible
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: screen.pad
        spacing: 12
        visible: !rules.loading

        TabBar {
            id: mainTabs
            objectName: "routingTabs"
            Layout.fillWidth: true
            background: Rectangle { color: "transparent" }
            TabLabel {
                objectName: "trafficRouteTab"
                text: qsTr("Маршрут трафика")
                helpName: "trafficRouteInfo"
                helpTitle: qsTr("Маршрут трафика")
                helpText: qsTr("Определяет, пойдёт ли запрос через сеть Veyra или напрямую. Базовое правило действует, если для запроса нет отдельного правила.")
            }
            TabLabel {
                objectName: "exitCountryTab"
                text: qsTr("Страна выхода")
                helpName: "exitCountryInfo"
                helpTitle: qsTr("Страна выхода")
                helpText: qsTr("Определяет страну, через которую Veyra отправит запрос. Страну можно задать для страны назначения, домена или IP. Если отдельного правила нет, используется базовая страна. Если в выбранной стране сейчас нет нод, запросы пойдут через ближайшую доступную страну, а пожелание о размещении ноды будет рассмотрено администрацией сервиса.")
            }
        }

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: mainTabs.currentIndex

            // ---- Traffic route
            ColumnLayout {
                spacing: 12

                SiteCheckCard {
                    objectName: "siteCheckCard"
                    Layout.fillWidth: true
                    compact: screen.compact
                    onShowRule: (list, entry) => screen.showRule(list, entry)
                }

                Card {
                    objectName: "defaultActionCard"
                    Layout.fillWidth: true
                    padding: screen.compact ? 12 : 16
                    border.width: rules.defaultHighlighted ? 2 : (Theme.dark ? 1 : 0)
                    border.color: rules.defaultHighlighted ? Theme.primary : Theme.outline
                    // The title, its hits and the choice on one line: the rule lists below keep their room.
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        Label {
                            id: defaultActionTitle
                            text: qsTr("Базовое правило")
                            font.bold: true
                            font.pixelSize: 16
                            color: Theme.textOnSurface
                            Accessible.role: Accessible.Heading
                        }
                        HitsBadge {
                            objectName: "defaultHits"
                            visible: rules.hitsKnown
                            hits: rules.defaultHits
                        }
                        Item { Layout.fillWidth: true }
                        ActionComboBox {
                            objectName: "defaultActionBox"
                            accessibleName: defaultActionTitle.text
                            Layout.fillWidth: true
                            Layout.maximumWidth: 360
                            options: rules.actionOptions(false)
                            current: rules.defaultAction
                            onChosen: value => rules.setDefaultAction(value)
                        }
                    }
                    Label {
                        objectName: "defaultActionDescription"
                        Layout.fillWidth: true
                        text: rules.defaultActionDescription(rules.defaultAction)
                        wrapMode: Text.Wrap
                        color: Theme.mutedText
                    }
                }

                TabBar {
                    id: routeTabs
                    objectName: "routeSubTabs"
                    Layout.fillWidth: true
                    background: Rectangle { color: "transparent" }
                    AppTab { objectName: "routeCountriesTab"; text: qsTr("Страны") }
                    AppTab { objectName: "routeDomainsTab"; text: qsTr("Домены") }
                    AppTab { objectName: "routeIpsTab"; text: "IP/CIDR" }
                }

                StackLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    currentIndex: routeTabs.currentIndex

                    ListView {
                        id: countryList
                        objectName: "routeCountryList"
                        readonly property var countryActions: rules.actionOptions(true)
                        clip: true
                        spacing: 4
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {}
                        FocusFollower { flickable: countryList }
                        // Rows by position: a changed action redraws the rows in place, the list keeps
                        // its scroll.
                        model: rules.countryRules.length

                        delegate: CountryRow {
                            required property int index
                            readonly property var entry: rules.countryRules[index] || ({ code: "", name: "", action: "" })
                            objectName: "routeCountry_" + entry.code
                            width: ListView.view.width
                            code: entry.code
                            name: entry.name
                            color: entry.highlighted ? Theme.tint(Theme.primary, Theme.dark ? 0.30 : 0.16) : Theme.surface

                            HitsBadge {
                                visible: rules.hitsKnown && entry.action !== "default"
                                hits: entry.hits || 0
                            }
                            ActionComboBox {
                                objectName: "routeCountryAction_" + entry.code
                                accessibleName: entry.name
                                options: countryList.countryActions
                                current: entry.action
                                onChosen: value => rules.setCountryAction(entry.code, value)
                            }
                        }
                    }
                    ValueRuleList {
                        id: domainPane
                        rules: rules
                        kind: "domain"
                    }
                    ValueRuleList {
                        id: ipPane
                        rules: rules
                        kind: "ip"
                    }
                }
            }

            // ---- Exit country
            ColumnLayout {
                spacing: 12

                Card {
                    Layout.fillWidth: true
                    padding: screen.compact ? 12 : 16
                    Label {
                        id: exitDefaultTitle
                        text: qsTr("Базовое правило выхода")
                        font.bold: true
                        font.pixelSize: 16
                        color: Theme.textOnSurface
                        Accessible.role: Accessible.Heading
                    }
                    CountryComboBox {
                        objectName: "exitDefaultBox"
                        accessibleName: exitDefaultTitle.text
                        Layout.fillWidth: true
                        Layout.maximumWidth: 360
                        options: { rules.nodeInfoKnown; return rules.exitCountryOptions(rules.exitDefaultCountry, qsTr("Автоматически")) }
                        current: rules.exitDefaultCountry
                        onChosen: code => rules.setExitDefault(code)
                    }
                    Label {
                        Layout.fillWidth: true
                        text: qsTr("Используется, если для запроса не задано пользовательское правило.")
                        wrapMode: Text.Wrap
                        color: Theme.mutedText
                    }
                }

                TabBar {
                    id: exitTabs
                    objectName: "exitSubTabs"
                    Layout.fillWidth: true
                    background: Rectangle { color: "transparent" }
                    AppTab { objectName: "exitCountriesTab"; text: qsTr("Страны") }
                    AppTab { objectName: "exitDomainsTab"; text: qsTr("Домены") }
                    AppTab { objectName: "exitIpsTab"; text: "IP/CIDR" }
                }

                StackLayout {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    currentIndex: exitTabs.currentIndex

                    ListView {
                        id: exitCountryList
                        objectName: "exitCountryList"
                        // The country list's own order; the rows never change, their choices do.
                        readonly property var countries: Ui.countries()
                        clip: true
                        spacing: 4
                        boundsBehavior: Flickable.StopAtBounds
                        ScrollBar.vertical: ScrollBar {}
                        FocusFollower { flickable: exitCountryList }
                        model: countries.length

                        delegate: CountryRow {
                            required property int index
                            readonly property var country: exitCountryList.countries[index]
                            readonly property string exit: { rules.exitRules; return rules.exitCountryFor(country.code) }
                            objectName: "exitCountry_" + country.code
                            width: ListView.view.width
                            code: country.code
                            name: country.name

                            CountryComboBox {
                                objectName: "exitCountryChoice_" + country.code
                                accessibleName: qsTr("Страна выхода") + ": " + country.name
                                Layout.preferredWidth: screen.compact ? 190 : 240
                                options: { rules.nodeInfoKnown; return rules.exitCountryOptions(exit, qsTr("Базовое правило")) }
                                current: exit
                                onChosen: code => rules.setCountryExit(country.code, code)
                            }
                        }
                    }
                    ExitRuleList {
                        rules: rules
                        matchType: "domain"
                    }
                    ExitRuleList {
                        rules: rules
                        matchType: "ip"
                    }
                }
            }
        }

        AppButton {
            objectName: "saveRoutingButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            text: qsTr("Сохранить")
            highlighted: true
            enabled: StatusState.reachable
            onClicked: rules.save()
        }
    }
}
