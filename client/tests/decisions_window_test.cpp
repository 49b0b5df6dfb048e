// veyra_client_decisionstest: the window says why traffic goes where it goes, against the real core and
// test node in the lab, driven by real clicks and key presses:
//
//   1. connect; the info button on the node line opens the selection popover, which names the node the card
//      shows as the chosen one, with its country and connect times;
//   2. on the routing page, WEB_DOMAIN typed into "Проверить сайт" and Enter: the core's decision (through
//      the node, by the default rule) and the rule in words;
//   3. the connections page: a fetch of WEB_DOMAIN with curl shows up by itself, through the node; the text
//      and decision filters narrow the list;
//   4. "Добавить правило для этого сайта" on that row: the routing page opens with the site in its entry
//      field; direct is chosen, added and saved;
//   5. the next fetch of the site shows up on the connections page as direct, by the new rule;
//   6. the check field now says direct by that rule, its link brings the rule's row into view highlighted,
//      and the row counts the new flow among its hits.
// Along the way it writes the screenshots of the new parts (light and dark, wide and narrow).
//
//   veyra_client_decisionstest --domain=NAME --web=IP [--shots=DIR]
//
// Prints "PASS decisions" and exits 0, or prints "FAIL: why" and exits 1. Every wait is bounded.
#include <functional>

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "clientapp.h"
#include "decisionmodels.h"
#include "lang.h"
#include "routingmodels.h"
#include "startup.h"
#include "stores.h"
#include "windowdriver.h"

Q_IMPORT_QML_PLUGIN(VeyraPlugin)

using namespace veyra::client;
using namespace veyra::client::testing;

namespace {

QString ru(const char* russian) { return Lang::tr(russian); }

// One fetch with curl, as another program of the machine would make it; true when the page came.
bool curl(const QString& url) {
  QProcess p;
  p.start(QStringLiteral("curl"), {"-s", "-o", "/dev/null", "--max-time", "10", "-w", "%{http_code}", url});
  if (!p.waitForFinished(15000)) {
    p.kill();
    p.waitForFinished(1000);
    return false;
  }
  return p.exitCode() == 0 && p.readAllStandardOutput() == "200";
}

// The looks of the current screen: light and dark, 1280x800 and 700x800; DIR/NAME-THEME-SIZE-LANG.png.
void screenshots(QQuickWindow* window, const QString& dir, const QString& name,
                 const std::function<void()>& arrange = {}) {
  if (dir.isEmpty()) return;
  for (bool dark : {false, true}) {
    ThemeState::instance().toggle(dark);
    for (QSize size : {QSize(1280, 800), QSize(700, 800)}) {
      window->resize(size);
      QTest::qWait(500);
      if (arrange) arrange();
      screenshot(window, dir,
                 QStringLiteral("%1-%2-%3x%4").arg(name, dark ? "dark" : "light").arg(size.width()).arg(size.height()));
    }
  }
  ThemeState::instance().toggle(false);
  window->resize(1280, 800);
  QTest::qWait(300);
}

// The shown rows of the connections page.
QList<QVariantMap> shownFlows(QQuickWindow* window) {
  auto* page = qobject_cast<ConnectionsModel*>(model(window, "connectionsModel"));
  check(page != nullptr, QStringLiteral("the connections page's model"));
  return page->rowsModel()->rows();
}

// The index of the newest shown row for the site (by name, or by address when the core knows no name).
int newestRowFor(QQuickWindow* window, const QString& domain, const QString& web) {
  const auto rows = shownFlows(window);
  for (int i = 0; i < rows.size(); ++i) {
    const QString site = rows[i].value("site").toString();
    const QString endpoint = rows[i].value("endpoint").toString();
    if ((site == domain || endpoint == web + ":80") && rows[i].value("proto").toString() == "TCP") return i;
  }
  return -1;
}

// Fetches the site until the newest row for it reads `decision` (a fetch before the tunnel settled may
// still have gone the old way); returns that row.
QVariantMap fetchUntil(QQuickWindow* window, const QString& domain, const QString& web, const QString& decision) {
  QVariantMap found;
  for (int attempt = 0; attempt < 6 && found.isEmpty(); ++attempt) {
    check(curl(QStringLiteral("http://%1/page.txt").arg(domain)), QStringLiteral("curl of ") + domain);
    (void)QTest::qWaitFor(
        [&] {
          const int i = newestRowFor(window, domain, web);
          if (i < 0) return false;
          const QVariantMap row = shownFlows(window)[i];
          if (row.value("decisionText").toString() == decision) found = row;
          return !found.isEmpty();
        },
        5000);
  }
  check(!found.isEmpty(), QStringLiteral("a flow to %1 shown as \"%2\"").arg(domain, decision));
  return found;
}

// The decision filter of the connections page set by the mouse (a click that lands while the list redraws
// is tried again).
void chooseDecision(QQuickWindow* window, int index) {
  QQuickItem* combo = item(window, "connectionsDecisionFilter");
  QObject* popup = combo->property("popup").value<QObject*>();
  check(popup != nullptr, QStringLiteral("the decision filter's list"));
  for (int attempt = 0; attempt < 3 && !popup->property("opened").toBool(); ++attempt) {
    click(window, combo);
    (void)QTest::qWaitFor([&] { return popup->property("opened").toBool(); }, 2000);
  }
  check(popup->property("opened").toBool(), QStringLiteral("the decision filter's list to open"));
  QTest::qWait(150);
  QTest::keyClick(window, Qt::Key_Home);
  for (int i = 0; i < index; ++i) QTest::keyClick(window, Qt::Key_Down);
  QTest::keyClick(window, Qt::Key_Return);
  waitFor([&] { return combo->property("currentIndex").toInt() == index; }, QStringLiteral("the decision filter"));
  // Until its list has faded out, a click below the filter would land on it.
  waitFor([&] { return !popup->property("visible").toBool(); }, QStringLiteral("the decision filter's list to close"));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"domain", "a name of the lab's web server", "name"},
                   {"web", "the address of the lab's web server", "ip"},
                   {"shots", "folder for screenshots", "dir"}});
  args.process(app);
  const QString domain = args.value("domain");
  const QString web = args.value("web");
  const QString shots = args.value("shots");

  prepareClient(app);
  QQmlApplicationEngine engine;
  QQuickWindow* window = loadMainWindow(engine);
  check(window != nullptr, QStringLiteral("the window did not load"));
  check(QTest::qWaitForWindowExposed(window, 10000), QStringLiteral("the window was never shown"));
  // A core still busy with its first node search may miss the start screen's short probe: Retry, as a user
  // would.
  for (int attempt = 0; attempt < 5 && !Startup::instance().started(); ++attempt) {
    if (QTest::qWaitFor([] { return Startup::instance().started(); }, 4000)) break;
    QObject* retry = find(window, QStringLiteral("retryButton"));
    if (retry && qobject_cast<QQuickItem*>(retry)->isVisible()) click(window, qobject_cast<QQuickItem*>(retry));
  }
  waitFor([] { return Startup::instance().started(); }, QStringLiteral("the main layout"));
  QObject* card = model(window, "connectionModel");
  QQuickItem* layout = item(window, "mainLayout");

  step("connect");
  waitText(window, "connectButtonText", ru("Подключить"));
  click(window, item(window, "connectButton"));
  waitText(window, "connectionState", ru("Подключено"), 30000);
  // The lab's first session may give way to another at once; the popover is opened on a settled one.
  QTest::qWait(4000);
  waitText(window, "connectionState", ru("Подключено"), 30000);

  step("the selection popover");
  click(window, visibleItem(window, "selectionInfoButton", 30000));
  QObject* popover = find(window, QStringLiteral("selectionPopover"));
  check(popover != nullptr, QStringLiteral("no selection popover"));
  waitFor([&] { return popover->property("opened").toBool(); }, QStringLiteral("the selection popover to open"));
  QObject* selection = model(window, "selectionModel");
  waitFor([&] { return selection->property("loaded").toBool(); }, QStringLiteral("the core's last selection"));
  // The popover's chosen candidate is the node the card shows, with its connect times.
  QString nodeHash;
  waitFor(
      [&] {
        nodeHash = card->property("nodeHash").toString();
        const QVariantMap view = selection->property("view").toMap();
        if (!view.value("known").toBool()) return false;
        for (const QVariant& v : view.value("candidates").toList()) {
          const QVariantMap c = v.toMap();
          if (c.value("chosen").toBool()) {
            return !nodeHash.isEmpty() && c.value("hash").toString() == nodeHash &&
                   c.value("stateText").toString() == ru("Выбрана") && c.value("connectText").toString() != "—";
          }
        }
        return false;
      },
      QStringLiteral("the popover's chosen candidate to be the card's node"));
  check(text(window, "selectionSummary").startsWith(ru("Выбрана") + ": "),
        QStringLiteral("the summary reads ") + text(window, "selectionSummary"));
  QTest::qWait(300);
  // The popover is placed when it opens: it is opened again at each size, the mouse then moved off the
  // button (its tooltip would cover the picture).
  const auto reopen = [&] {
    QMetaObject::invokeMethod(popover, "close");
    waitFor([&] { return !popover->property("visible").toBool(); }, QStringLiteral("the popover to close"));
    for (int attempt = 0; attempt < 3 && !popover->property("opened").toBool(); ++attempt) {
      click(window, visibleItem(window, "selectionInfoButton", 30000));
      (void)QTest::qWaitFor([&] { return popover->property("opened").toBool(); }, 2000);
    }
    check(popover->property("opened").toBool(), QStringLiteral("the popover opened again"));
    QTest::mouseMove(window, QPoint(4, window->height() - 4));
    QTest::qWait(400);
  };
  reopen();
  screenshots(window, shots, QStringLiteral("selection-popover"), reopen);
  click(window, item(window, "selectionPopoverOk"));
  waitFor([&] { return !popover->property("opened").toBool(); }, QStringLiteral("the popover to close"));

  step("check a site: through the node by the default rule");
  showPage(window, 1);
  waitFor([&] { return !model(window, "routingSettingsModel")->property("loading").toBool(); },
          QStringLiteral("the rules to load"));
  QQuickItem* checkInput = visibleItem(window, "siteCheckInput");
  typeInto(window, checkInput, domain);
  QTest::keyClick(window, Qt::Key_Return);
  visibleItem(window, "siteCheckResult", 15000);
  waitText(window, "siteCheckTarget", domain);
  waitText(window, "siteCheckDecision", QStringLiteral("🟢 ") + ru("Через Veyra"));
  const QVariantMap before = model(window, "siteCheckModel")->property("result").toMap();
  check(before.value("ruleText").toString() == ru("Базовое правило"),
        QStringLiteral("the rule before: ") + before.value("ruleText").toString());
  screenshots(window, shots, QStringLiteral("site-check-default"));

  step("the connections page: a flow through the node");
  showPage(window, 6);
  visibleItem(window, "connectionsScreen");
  const QVariantMap through = fetchUntil(window, domain, web, QStringLiteral("🟢 ") + ru("Через Veyra"));
  check(through.value("ruleText").toString() == ru("Базовое правило"),
        QStringLiteral("the flow's rule: ") + through.value("ruleText").toString());
  QObject* flows = model(window, "connectionsModel");
  const int total = flows->property("total").toInt();
  check(total >= 1, QStringLiteral("the page counts the core's flows"));
  // The filters narrow the list: by text to the site, by decision to none of its rows.
  typeInto(window, visibleItem(window, "connectionsFilter"), domain.left(domain.indexOf('.')));
  waitFor(
      [&] {
        const auto rows = shownFlows(window);
        return !rows.isEmpty() && std::all_of(rows.begin(), rows.end(), [&](const QVariantMap& r) {
          return r.value("site").toString().contains(domain.left(domain.indexOf('.')));
        });
      },
      QStringLiteral("the text filter to keep the site's rows"));
  screenshots(window, shots, QStringLiteral("connections-through"));
  chooseDecision(window, 3);  // all, through, direct, blocked
  waitFor([&] { return shownFlows(window).isEmpty(); }, QStringLiteral("no blocked flow to the site"));
  visibleItem(window, "connectionsEmpty");
  chooseDecision(window, 0);
  // The site's connection by its address: the name lookups that went with it are named too, and many.
  replaceText(window, item(window, "connectionsFilter"), web);
  waitFor(
      [&] {
        const auto rows = shownFlows(window);
        return !rows.isEmpty() && rows[0].value("endpoint").toString() == web + ":80";
      },
      QStringLiteral("the address filter to show the site's connection first"));
  const int row = 0;

  step("a rule from the row");
  const bool named = shownFlows(window)[row].value("site").toString() == domain;
  QQuickItem* addRule = visibleItem(window, QStringLiteral("connectionAddRule%1").arg(row));
  screenshot(window, shots, QStringLiteral("connections-filtered"));
  click(window, addRule);
  if (!QTest::qWaitFor([&] { return layout->property("selectedIndex").toInt() == 1; }, 5000)) {
    const QPointF at = addRule->mapToScene(QPointF(addRule->width() / 2, addRule->height() / 2));
    screenshot(window, shots, QStringLiteral("connections-add-rule-failed"));
    fail(QStringLiteral("the routing page after a click at %1,%2 (button %3x%4, window %5x%6, %7 rows)")
             .arg(at.x()).arg(at.y()).arg(addRule->width()).arg(addRule->height()).arg(window->width())
             .arg(window->height()).arg(shownFlows(window).size()));
  }
  const char* inputName = named ? "routeDomainInput" : "routeIpInput";
  const QString prefilled = named ? domain : web;
  QQuickItem* ruleInput = visibleItem(window, inputName);
  waitText(window, inputName, prefilled);
  waitFor([&] { return ruleInput->hasActiveFocus(); }, QStringLiteral("the focus in the entry field"));
  QTest::qWait(300);
  screenshot(window, shots, QStringLiteral("routing-prefilled"));
  const char* actionName = named ? "routeDomainNewAction" : "routeIpNewAction";
  selectComboValue(window, item(window, actionName), 1);  // through, direct, blocked
  click(window, item(window, named ? "routeDomainAdd" : "routeIpAdd"));
  auto* routing = qobject_cast<RoutingSettingsModel*>(model(window, "routingSettingsModel"));
  waitFor(
      [&] {
        const auto& list = named ? routing->screen().domains : routing->screen().ips;
        return std::any_of(list.begin(), list.end(),
                           [&](const ValueRule& r) { return r.value == prefilled && r.action == "direct"; });
      },
      QStringLiteral("the new direct rule on the page"));
  click(window, item(window, "saveRoutingButton"));
  waitSnackbar(window, ru("Настройки сохранены"));
  const auto& rules = RoutingRulesState::instance().last();
  check(rules && (named ? rules->returnDomains : rules->returnIps).contains(prefilled),
        QStringLiteral("the core's rules hold the direct rule"));
  // New rules start a new session; the next fetch is made once the tunnel is back.
  const auto tunnelUp = [] { return StatusState::instance().last() && StatusState::instance().last()->tunnelUp; };
  (void)QTest::qWaitFor([&] { return !tunnelUp(); }, 5000);
  waitFor(tunnelUp, QStringLiteral("the tunnel after the save"), 30000);

  step("the next connection goes directly");
  showPage(window, 6);
  const QString ruleWords =
      (named ? ru("Домены") : QStringLiteral("IP/CIDR")) + " — " + ru("Напрямую") + ": " + prefilled;
  const QVariantMap direct = fetchUntil(window, domain, web, QStringLiteral("🔵 ") + ru("Напрямую"));
  check(direct.value("ruleText").toString() == ruleWords, QStringLiteral("the flow's rule: ") + direct.value("ruleText").toString());
  screenshots(window, shots, QStringLiteral("connections-direct"));

  step("check the site again, and show its rule");
  showPage(window, 1);
  checkInput = visibleItem(window, "siteCheckInput");
  replaceText(window, checkInput, domain);
  QTest::keyClick(window, Qt::Key_Return);
  QObject* checkModel = model(window, "siteCheckModel");
  QString showName = QStringLiteral("siteCheckRuleShow");
  if (named) {
    waitText(window, "siteCheckDecision", QStringLiteral("🔵 ") + ru("Напрямую"));
    const QString words = checkModel->property("result").toMap().value("ruleText").toString();
    check(words == ruleWords, QStringLiteral("the rule after: ") + words);
  } else {
    // An address rule decides the name's addresses, not the name's DNS answers: the address shows it.
    int at = -1;
    waitFor(
        [&] {
          const QVariantList addresses = checkModel->property("result").toMap().value("addresses").toList();
          for (int i = 0; i < addresses.size(); ++i) {
            const QVariantMap a = addresses[i].toMap();
            if (a.value("address") == web && a.value("ruleText") == ruleWords &&
                a.value("decisionText") == QStringLiteral("🔵 ") + ru("Напрямую")) {
              at = i;
            }
          }
          return at >= 0;
        },
        QStringLiteral("the address rule among the name's addresses"));
    showName = QStringLiteral("siteCheckAddressRule%1Show").arg(at);
  }
  screenshots(window, shots, QStringLiteral("site-check-rule"));
  click(window, visibleItem(window, showName));
  waitFor(
      [&] {
        for (int i = 0; i < 50; ++i) {
          QObject* r = find(window, (named ? QStringLiteral("routeDomainRow%1") : QStringLiteral("routeIpRow%1")).arg(i));
          if (!r) break;
          auto* rowItem = qobject_cast<QQuickItem*>(r);
          if (r->property("highlighted").toBool() && r->property("value").toString() == prefilled && rowItem &&
              rowItem->isVisible()) {
            return true;
          }
        }
        return false;
      },
      QStringLiteral("the rule's row highlighted in view"));
  // The rule decided the direct flow: its hits count it (read while the page is shown).
  waitFor(
      [&] {
        for (const auto& r : (named ? routing->domainRows() : routing->ipRows())->rows()) {
          if (r.value("value") == prefilled && r.value("action") == "direct" && r.value("hits").toLongLong() >= 1) return true;
        }
        return false;
      },
      QStringLiteral("the rule's hit count"), 15000);
  QTest::qWait(300);
  screenshot(window, shots, QStringLiteral("routing-rule-shown"));

  std::printf("PASS decisions\n");
  return 0;
}
