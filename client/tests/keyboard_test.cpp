// veyra_client_keyboardtest: the real window against the real core and test node in the lab, used with the
// keyboard alone, and looked at as assistive technology sees it. One run:
//
//   1. every page (opened with Ctrl+1 ... Ctrl+7) has an accessible name on every control a user can
//      operate;
//   2. the main flow by keys only: Tab to "Подключить" and Enter: the core connects; Tab to the menu button
//      and Space: the sidebar opens with the focus on the selected page; Tab to "Маршрутизация" and Enter;
//      on the routing page Tab to the "Домены" tab and Space, type DOMAIN into the new domain's field, Tab to
//      its action and choose "Напрямую" with Enter, Down, Enter, Tab to "Добавить" and Space, then Tab to
//      "Сохранить" and Enter: the core's rules hold the direct domain;
//   3. the domain list keeps its place (and the focus) over a delete and an add made by keys;
//   4. Escape closes what a key opened: the ban confirmation (nothing is banned) and a help popover;
//   5. Tab to "Отключить" and Space: the core reports itself paused.
// Controls are found by their accessible role and name; every control the flow lands on shows its focus
// ring. Screenshots of the focused states go to SHOTS (light and dark).
//
//   veyra_client_keyboardtest --domain=NAME [--shots=DIR]
//
// Prints "PASS keyboard" and exits 0, or prints "FAIL: why" and exits 1. Every wait is bounded.
#include <cstdio>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "clientapp.h"
#include "lang.h"
#include "startup.h"
#include "stores.h"
#include "windowdriver.h"

Q_IMPORT_QML_PLUGIN(VeyraPlugin)

using namespace veyra::client;
using namespace veyra::client::testing;

namespace {

// A text of the window in this run's language (QML texts are translated under their file's context).
QString tr(const char* context, const char* russian) { return QCoreApplication::translate(context, russian); }

QString focusName(QQuickWindow* window) {
  QQuickItem* at = window->activeFocusItem();
  return at != nullptr ? at->objectName() : QStringLiteral("nothing");
}

// Tab to the control, and its focus ring must show.
void tabToShown(QQuickWindow* window, QQuickItem* target) {
  const int presses = tabTo(window, target);
  check(focusRingShown(target), QStringLiteral("the focus ring of ") + target->objectName());
  std::printf("focus: %s after %d Tab presses\n", qPrintable(target->objectName()), presses);
}

void screenshotsBothThemes(QQuickWindow* window, const QString& dir, const QString& name) {
  if (dir.isEmpty()) return;
  for (bool dark : {false, true}) {
    ThemeState::instance().toggle(dark);
    QTest::qWait(400);  // the theme fades over 200 ms
    screenshot(window, dir, QStringLiteral("%1-%2").arg(name, dark ? "dark" : "light"));
  }
  ThemeState::instance().toggle(false);
  QTest::qWait(300);
}

void audit(QQuickWindow* window, const QString& where) {
  QTest::qWait(300);
  const QStringList unnamed = unnamedControls(window);
  std::printf("%s: %lld controls without an accessible name\n", qPrintable(where), static_cast<long long>(unnamed.size()));
  check(unnamed.isEmpty(), where + QStringLiteral(" has controls without a name: ") + unnamed.join("; "));
}

void auditPages(QQuickWindow* window, QQuickItem* layout) {
  for (int page = 0; page < 7; ++page) {
    press(window, Qt::Key(Qt::Key_1 + page), Qt::ControlModifier);
    waitFor([&] { return layout->property("selectedIndex").toInt() == page; },
            QStringLiteral("Ctrl+%1 to open page %2").arg(page + 1).arg(page));
    audit(window, QStringLiteral("page %1").arg(page));
  }
  // The routing page's every tab: the traffic route and the exit country, each with its three lists.
  press(window, Qt::Key_2, Qt::ControlModifier);
  QQuickItem* mainTabs = item(window, "routingTabs");
  for (int tab = 0; tab < 2; ++tab) {
    mainTabs->setProperty("currentIndex", tab);
    QQuickItem* subTabs = item(window, tab == 0 ? "routeSubTabs" : "exitSubTabs");
    for (int sub = 0; sub < 3; ++sub) {
      subTabs->setProperty("currentIndex", sub);
      audit(window, QStringLiteral("routing tab %1.%2").arg(tab).arg(sub));
    }
    subTabs->setProperty("currentIndex", 0);
  }
  mainTabs->setProperty("currentIndex", 0);
  press(window, Qt::Key_1, Qt::ControlModifier);
  waitFor([&] { return layout->property("selectedIndex").toInt() == 0; }, QStringLiteral("back to the home page"));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"domain", "a name of the lab's web server", "name"}, {"shots", "folder for screenshots", "dir"}});
  args.process(app);
  const QString domain = args.value("domain");
  const QString shots = args.value("shots");

  enableAccessibility();
  prepareClient(app);
  QQmlApplicationEngine engine;
  QQuickWindow* window = loadMainWindow(engine);
  check(window != nullptr, QStringLiteral("the window did not load"));
  check(QTest::qWaitForWindowExposed(window, 10000), QStringLiteral("the window was never shown"));
  window->requestActivate();
  check(QTest::qWaitForWindowActive(window, 10000), QStringLiteral("the window never became active"));
  // A core that has only just started may miss the 500 ms of the first search: "Повторить" by keys.
  for (int tries = 1; !Startup::instance().started(); ++tries) {
    waitFor([] { return Startup::instance().started() || !Startup::instance().errorText().isEmpty(); },
            QStringLiteral("the main layout or the search's error"));
    if (Startup::instance().started()) break;
    check(tries <= 3, QStringLiteral("no core found in three searches: ") + Startup::instance().errorText());
    std::printf("search %d found no core; Retry by keys\n", tries);
    tabToShown(window, accessible(window, QAccessible::Button, tr("InitializationScreen", "Повторить")));
    press(window, Qt::Key_Space);
    QTest::qWait(100);
  }
  QQuickItem* layout = item(window, "mainLayout");
  waitFor([] { return ClientState::instance().last().has_value(); }, QStringLiteral("the client information"));
  waitFor([&] { return !item(window, "loadingOverlay")->isVisible(); }, QStringLiteral("the loading shade to go"));

  step("accessible names on every page");
  auditPages(window, layout);

  step("connect: Tab to the main button, Enter");
  QQuickItem* connect = accessible(window, QAccessible::Button, tr("Lang", "Подключить"));
  check(connect->objectName() == "connectButton", QStringLiteral("\"Подключить\" is the main button"));
  tabToShown(window, connect);
  screenshotsBothThemes(window, shots, QStringLiteral("keyboard-home-connect"));
  press(window, Qt::Key_Return);
  waitFor([] { return StatusState::instance().last() && StatusState::instance().last()->tunnelUp; },
          QStringLiteral("the tunnel after Enter on the main button"), 40000);

  step("the sidebar: Tab to the menu button, Space; Tab to the routing page, Enter");
  QQuickItem* menu = accessible(window, QAccessible::Button, tr("TopBar", "Меню"));
  tabToShown(window, menu);
  press(window, Qt::Key_Space);
  waitFor([&] { return layout->property("sidebarOpen").toBool(); }, QStringLiteral("the sidebar to open"));
  QQuickItem* homeEntry = item(window, "sidebarEntry0");
  waitFor([&] { return window->activeFocusItem() == homeEntry; },
          QStringLiteral("the focus on the selected page's entry (it is on %1)").arg(focusName(window)));
  check(focusRingShown(homeEntry), QStringLiteral("the focus ring of the selected page's entry"));
  QTest::qWait(400);
  screenshotsBothThemes(window, shots, QStringLiteral("keyboard-sidebar"));
  // Escape closes the sidebar and the focus goes back to the menu button.
  press(window, Qt::Key_Escape);
  waitFor([&] { return !layout->property("sidebarOpen").toBool() && window->activeFocusItem() == menu; },
          QStringLiteral("Escape to close the sidebar, the focus back on the menu (it is on %1)").arg(focusName(window)));
  press(window, Qt::Key_Return);
  waitFor([&] { return layout->property("sidebarOpen").toBool() && window->activeFocusItem() == homeEntry; },
          QStringLiteral("Enter on the menu button to open the sidebar"));
  QQuickItem* routingEntry = accessible(window, QAccessible::ListItem, tr("MainLayout", "Маршрутизация"));
  tabToShown(window, routingEntry);
  press(window, Qt::Key_Return);
  waitFor([&] { return layout->property("selectedIndex").toInt() == 1 && !layout->property("sidebarOpen").toBool(); },
          QStringLiteral("the routing page, the sidebar closed"));
  waitFor([&] { return window->activeFocusItem() == menu; },
          QStringLiteral("the focus back on the menu button (it is on %1)").arg(focusName(window)));
  QObject* routing = find(window, QStringLiteral("routingSettingsModel"));
  check(routing != nullptr, QStringLiteral("no routing model"));
  waitFor([&] { return !routing->property("loading").toBool(); }, QStringLiteral("the rules to load"));

  step("a direct domain by keys: the Domains tab, the field, the action, Add, Save");
  QQuickItem* domainsTab = accessible(window, QAccessible::PageTab, tr("RoutingSettingsScreen", "Домены"));
  check(domainsTab->objectName() == "routeDomainsTab", QStringLiteral("the traffic route's Domains tab is the shown one"));
  tabToShown(window, domainsTab);
  press(window, Qt::Key_Space);
  waitFor([&] { return domainsTab->property("checked").toBool(); }, QStringLiteral("the Domains tab to open"));
  QQuickItem* field = accessible(window, QAccessible::EditableText, tr("ValueRuleList", "Новый домен"));
  tabTo(window, field);
  typeKeys(window, domain);
  waitFor([&] { return field->property("text").toString() == domain; }, QStringLiteral("the domain typed"));
  QQuickItem* actionBox = accessible(window, QAccessible::ComboBox, tr("ValueRuleList", "Действие для нового правила"));
  press(window, Qt::Key_Tab);
  check(window->activeFocusItem() == actionBox,
        QStringLiteral("Tab from the field leads to the new rule's action (the focus is on %1)").arg(focusName(window)));
  check(focusRingShown(actionBox), QStringLiteral("the focus ring of the action drop-down"));
  press(window, Qt::Key_Return);
  QObject* popup = actionBox->property("popup").value<QObject*>();
  waitFor([&] { return popup->property("opened").toBool(); }, QStringLiteral("Enter to open the action list"));
  press(window, Qt::Key_Down);  // through, direct, blocked
  press(window, Qt::Key_Return);
  waitFor([&] { return !popup->property("visible").toBool() && actionBox->property("currentIndex").toInt() == 1; },
          QStringLiteral("Down and Enter to choose the direct action"));
  QQuickItem* add = accessible(window, QAccessible::Button, tr("ValueRuleList", "Добавить"));
  press(window, Qt::Key_Tab);
  check(window->activeFocusItem() == add, QStringLiteral("Tab from the action leads to Add (the focus is on %1)").arg(focusName(window)));
  press(window, Qt::Key_Space);
  waitFor([&] { return item(window, "routeDomainValue0")->property("text").toString() == domain; },
          QStringLiteral("the domain in the list"));
  check(window->activeFocusItem() == field && field->property("text").toString().isEmpty(),
        QStringLiteral("after Add the empty field has the focus for the next entry (the focus is on %1)").arg(focusName(window)));
  check(actionBox->property("currentIndex").toInt() == 0, QStringLiteral("the next entry's action is back to through"));
  QTest::qWait(300);
  screenshotsBothThemes(window, shots, QStringLiteral("keyboard-routing-domain"));
  QQuickItem* save = accessible(window, QAccessible::Button, tr("RoutingSettingsScreen", "Сохранить"));
  tabToShown(window, save);
  press(window, Qt::Key_Return);
  waitFor(
      [&] {
        const auto& rules = RoutingRulesState::instance().last();
        return rules && rules->returnDomains.contains(domain);
      },
      QStringLiteral("the core's rules to hold the direct domain"), 15000);
  std::printf("keyboard: the core's rules hold %s as a direct domain\n", qPrintable(domain));

  step("the domain list keeps its place: fourteen more by Enter, a delete and an add in the middle of it");
  QQuickItem* list = item(window, "routeDomainList");
  tabTo(window, field, 80, true);
  for (int i = 1; i <= 14; ++i) {
    typeKeys(window, QStringLiteral("n%1.lab.example").arg(i, 2, 10, QLatin1Char('0')));
    press(window, Qt::Key_Return);
  }
  waitFor([&] { return list->property("count").toInt() == 15; }, QStringLiteral("fifteen domains in the list"));
  check(window->activeFocusItem() == field, QStringLiteral("Enter keeps the focus in the field"));
  // Tab into the rows: the list follows the focus down to the delete button of the ninth row.
  QQuickItem* ninthDelete = nullptr;
  waitFor([&] { return (ninthDelete = qobject_cast<QQuickItem*>(find(window, "routeDomainDelete8"))) != nullptr; },
          QStringLiteral("the ninth row"));
  tabTo(window, ninthDelete);
  check(focusRingShown(ninthDelete), QStringLiteral("the focus ring of a row's delete button"));
  const double scrolled = list->property("contentY").toDouble();
  check(scrolled > 0, QStringLiteral("the list followed the focus down (contentY %1)").arg(scrolled));
  const QString ninth = item(window, "routeDomainValue8")->property("text").toString();
  press(window, Qt::Key_Space);
  waitFor([&] { return list->property("count").toInt() == 14; }, QStringLiteral("the row deleted"));
  QTest::qWait(200);
  check(qAbs(list->property("contentY").toDouble() - scrolled) < 1,
        QStringLiteral("a delete keeps the list's place (contentY %1, was %2)").arg(list->property("contentY").toDouble()).arg(scrolled));
  check(focusName(window) == "routeDomainDelete8" && item(window, "routeDomainValue8")->property("text").toString() != ninth,
        QStringLiteral("the focus moves to the delete button of the next row (it is on %1)").arg(focusName(window)));
  screenshotsBothThemes(window, shots, QStringLiteral("keyboard-routing-list"));
  // Back in the field (Shift+Tab walks up through the rows, and the list follows to its top), the list is
  // scrolled down again as a wheel would, then one more entry goes in by Enter.
  tabTo(window, field, 80, true);
  list->setProperty("contentY", scrolled);
  QTest::qWait(100);
  typeKeys(window, QStringLiteral("z.lab.example"));
  press(window, Qt::Key_Return);
  waitFor([&] { return list->property("count").toInt() == 15; }, QStringLiteral("the row added"));
  QTest::qWait(200);
  check(qAbs(list->property("contentY").toDouble() - scrolled) < 1,
        QStringLiteral("an add keeps the list's place (contentY %1, was %2)").arg(list->property("contentY").toDouble()).arg(scrolled));
  std::printf("keyboard: the list stayed at contentY %.0f over a delete and an add\n", scrolled);

  step("Escape closes the ban confirmation and a help popover");
  press(window, Qt::Key_1, Qt::ControlModifier);
  waitFor([&] { return layout->property("selectedIndex").toInt() == 0; }, QStringLiteral("the home page"));
  waitFor([] { return StatusState::instance().last() && StatusState::instance().last()->tunnelUp; },
          QStringLiteral("the tunnel after the new rules"), 40000);
  QQuickItem* ban = accessible(window, QAccessible::Button, tr("ConnectionStatusCard", "Больше не подключать меня к этой ноде"));
  tabToShown(window, ban);
  press(window, Qt::Key_Return);
  QObject* banDialog = find(window, QStringLiteral("banDialog"));
  check(banDialog != nullptr, QStringLiteral("no ban dialog"));
  waitFor([&] { return banDialog->property("opened").toBool(); }, QStringLiteral("Enter to open the ban confirmation"));
  waitFor([&] { return focusName(window) == "banDialogCancel"; },
          QStringLiteral("the focus on Cancel in the confirmation (it is on %1)").arg(focusName(window)));
  check(focusRingShown(item(window, "banDialogCancel")), QStringLiteral("the focus ring of Cancel"));
  audit(window, QStringLiteral("the ban confirmation"));
  screenshotsBothThemes(window, shots, QStringLiteral("keyboard-ban-dialog"));
  press(window, Qt::Key_Escape);
  waitFor([&] { return !banDialog->property("visible").toBool(); }, QStringLiteral("Escape to close the confirmation"));
  {
    bool answered = false;
    int banned = -1;
    CoreInfoState::instance().adaptor()->bannedNodes([&](std::optional<QList<BannedNode>> nodes, std::optional<QString>) {
      banned = nodes ? int(nodes->size()) : -1;
      answered = true;
    });
    waitFor([&] { return answered; }, QStringLiteral("the core's banned_nodes"));
    check(banned == 0, QStringLiteral("Escape banned nothing (the core lists %1)").arg(banned));
  }
  const QString help = tr("InfoIcon", "Справка") + ": " + tr("HomeScreen", "Входящий трафик");
  QQuickItem* helpIcon = accessible(window, QAccessible::Button, help);
  tabToShown(window, helpIcon);
  press(window, Qt::Key_Space);
  QObject* popover = find(window, QStringLiteral("inboundInfoPopover"));
  check(popover != nullptr, QStringLiteral("no help popover"));
  waitFor([&] { return popover->property("opened").toBool(); }, QStringLiteral("Space to open the help"));
  waitFor([&] { return focusName(window) == "inboundInfoOk"; },
          QStringLiteral("the focus on \"Понятно\" (it is on %1)").arg(focusName(window)));
  audit(window, QStringLiteral("the help popover"));
  press(window, Qt::Key_Escape);
  waitFor([&] { return !popover->property("visible").toBool(); }, QStringLiteral("Escape to close the help"));

  step("disconnect: Tab to the main button, Space");
  QQuickItem* disconnect = accessible(window, QAccessible::Button, tr("Lang", "Отключить"));
  check(disconnect == connect, QStringLiteral("\"Отключить\" is the main button"));
  tabToShown(window, disconnect);
  press(window, Qt::Key_Space);
  waitFor([] { return StatusState::instance().last() && StatusState::instance().last()->paused; },
          QStringLiteral("the core to report itself paused"), 15000);

  std::puts("PASS keyboard");
  std::fflush(stdout);
  return 0;
}
