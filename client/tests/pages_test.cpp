// veyra_client_pagestest: the home and routing pages of the real window against the real core and test node
// in the lab, driven by real clicks and key presses. One run walks the whole loop a user walks:
//
//   1. connect from the home page: the card turns connected with the node's flag and label; a download
//      through the tunnel makes the counters and the throughput graph grow;
//   2. disconnect: the disconnect message, and the core reports itself paused;
//   3. connect again and ban the node through the confirmation dialog: the core lists it as banned and
//      connects to another node;
//   4. on the routing page add WEB_DOMAIN as a direct domain and save: the core's rules hold it, a fetch of
//      that name leaves directly (a bypass route with metric 42420 appears) and the home page's summary lists
//      the rule;
//   5. ban the last node: the card shows that every node is banned, and Connect offers the banned-nodes page.
// Along the way it writes the screenshots of both pages (light and dark, wide and narrow).
//
//   veyra_client_pagestest --web=IP --domain=NAME [--shots=DIR]
//
// Prints "PASS pages" and exits 0, or prints "FAIL: why" and exits 1. Every wait is bounded.
#include <cstdio>
#include <memory>

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtEndian>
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

QString ru(const char* russian) { return Lang::tr(russian); }

// Prints "== STEP (at N.N s)": where a slow or stuck run spent its time.
void step(const char* name) {
  static QElapsedTimer clock;
  if (!clock.isValid()) clock.start();
  std::printf("== %s (at %.1f s)\n", name, double(clock.elapsed()) / 1000.0);
  std::fflush(stdout);
}

QString text(QQuickWindow* window, const char* name) { return item(window, name)->property("text").toString(); }

QObject* model(QQuickWindow* window, const char* name) {
  QObject* found = find(window, QString::fromLatin1(name));
  check(found != nullptr, QStringLiteral("no model ") + QString::fromLatin1(name));
  return found;
}

void waitText(QQuickWindow* window, const char* name, const QString& expected, int ms = 10000) {
  waitFor([&] { return text(window, name) == expected; },
          QStringLiteral("%1 to read \"%2\" (it reads \"%3\")").arg(QString::fromLatin1(name), expected,
                                                                    text(window, name)),
          ms);
}

void waitSnackbar(QQuickWindow* window, const QString& expected) {
  waitFor(
      [&] {
        QQuickItem* bar = item(window, "snackbar");
        return bar->isVisible() && text(window, "snackbarText") == expected;
      },
      QStringLiteral("the message \"%1\" (shown: \"%2\")").arg(expected, text(window, "snackbarText")));
}

// GET of `url` through the machine's network (so through the tunnel while it is up); the body's size.
qint64 fetch(const QString& url) {
  static QNetworkAccessManager manager;
  manager.setProxy(QNetworkProxy::NoProxy);
  std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
  qint64 size = -1;
  waitFor([&] { return reply->isFinished(); }, QStringLiteral("the fetch of ") + url, 20000);
  if (reply->error() == QNetworkReply::NoError) size = reply->readAll().size();
  return size;
}

// Whether /proc/net/route holds a host route to `ip` with the bypass metric 42420.
bool hasBypassRoute(const QString& ip) {
  QFile file(QStringLiteral("/proc/net/route"));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const quint32 wanted = QHostAddress(ip).toIPv4Address();
  for (const QByteArray& line : file.readAll().split('\n')) {
    const QList<QByteArray> f = line.simplified().split(' ');
    if (f.size() < 8 || f[0] == "Iface") continue;
    bool ok = false;
    // The kernel prints addresses in the host's byte order, as hex.
    const quint32 dest = qFromBigEndian(f[1].toUInt(&ok, 16));
    if (ok && dest == wanted && f[6].toInt() == 42420) return true;
  }
  return false;
}

QList<BannedNode> coreBannedNodes() {
  std::optional<QList<BannedNode>> banned;
  bool done = false;
  CoreInfoState::instance().adaptor()->bannedNodes([&](std::optional<QList<BannedNode>> r, std::optional<QString>) {
    banned = std::move(r);
    done = true;
  });
  waitFor([&] { return done; }, QStringLiteral("the core's banned_nodes reply"));
  check(banned.has_value(), QStringLiteral("banned_nodes failed"));
  return *banned;
}

void showPage(QQuickWindow* window, int index) {
  QQuickItem* layout = item(window, "mainLayout");
  if (layout->property("selectedIndex").toInt() == index) return;
  layout->setProperty("sidebarOpen", true);
  QTest::qWait(450);  // the slide takes 300 ms
  click(window, item(window, QStringLiteral("sidebarEntry%1").arg(index)));
  waitFor([&] { return layout->property("selectedIndex").toInt() == index; }, QStringLiteral("page %1").arg(index));
  QTest::qWait(450);
}

// The four looks of the current screen: light and dark, 1280x800 and 700x800; DIR/NAME-THEME-SIZE-LANG.png.
void screenshots(QQuickWindow* window, const QString& dir, const QString& name) {
  if (dir.isEmpty()) return;
  for (bool dark : {false, true}) {
    ThemeState::instance().toggle(dark);
    for (QSize size : {QSize(1280, 800), QSize(700, 800)}) {
      window->resize(size);
      QTest::qWait(500);  // layout and the theme's 200 ms fade
      screenshot(window, dir,
                 QStringLiteral("%1-%2-%3x%4").arg(name, dark ? "dark" : "light").arg(size.width()).arg(size.height()));
    }
  }
  ThemeState::instance().toggle(false);
  window->resize(1280, 800);
  QTest::qWait(300);
}

void selectComboValue(QQuickWindow* window, QQuickItem* combo, int index) {
  // A drop-down is opened and its entry chosen as a user does: click, then the entry's delegate.
  click(window, combo);
  QObject* popup = combo->property("popup").value<QObject*>();
  check(popup != nullptr, QStringLiteral("drop-down without a popup: ") + combo->objectName());
  waitFor([&] { return popup->property("opened").toBool(); }, QStringLiteral("the drop-down to open"));
  QTest::qWait(150);
  QTest::keyClick(window, Qt::Key_Home);
  for (int i = 0; i < index; ++i) QTest::keyClick(window, Qt::Key_Down);
  QTest::keyClick(window, Qt::Key_Return);
  waitFor([&] { return combo->property("currentIndex").toInt() == index; },
          QStringLiteral("the drop-down's choice %1").arg(index));
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"web", "address of the lab's web server", "ip"},
                   {"domain", "a name of the lab's web server", "name"},
                   {"shots", "folder for screenshots", "dir"}});
  args.process(app);
  const QString web = args.value("web");
  const QString domain = args.value("domain");
  const QString shots = args.value("shots");

  prepareClient(app);
  QQmlApplicationEngine engine;
  QQuickWindow* window = loadMainWindow(engine);
  check(window != nullptr, QStringLiteral("the window did not load"));
  check(QTest::qWaitForWindowExposed(window, 10000), QStringLiteral("the window was never shown"));
  waitFor([] { return Startup::instance().started(); }, QStringLiteral("the main layout"));
  QObject* card = model(window, "connectionModel");

  step("connect");
  visibleItem(window, "connectButton");
  waitText(window, "connectionState", ru("Отключено"));
  waitText(window, "connectButtonText", ru("Подключить"));
  click(window, item(window, "connectButton"));
  waitFor([&] { return card->property("searching").toBool() || card->property("up").toBool(); },
          QStringLiteral("the card to search"));
  if (card->property("searching").toBool()) {
    check(text(window, "connectButtonText") == ru("Подключение..."), QStringLiteral("a searching card's button"));
    screenshot(window, shots, QStringLiteral("home-searching"));
  }
  waitText(window, "connectionState", ru("Подключено"), 30000);
  waitSnackbar(window, ru("Сеть Veyra подключена!\nВаш трафик идет в соответствии с вашими настройками маршрутизации."));
  const QString firstHash = card->property("nodeHash").toString();
  visibleItem(window, "connectionNode");
  check(!firstHash.isEmpty(), QStringLiteral("a connected card names its node"));
  check(text(window, "connectionNodeLabel") == countryNameByCode(card->property("nodeCountryCode").toString()) +
                                                  "-" + firstHash,
        QStringLiteral("node label ") + text(window, "connectionNodeLabel"));
  check(!card->property("nodeFlag").toString().isEmpty(), QStringLiteral("the node's flag"));
  check(text(window, "connectButtonText") == ru("Отключить"), QStringLiteral("a connected card offers Disconnect"));

  step("traffic through the tunnel");
  const QString inboundBefore = text(window, "inboundValue");
  // A few downloads a second apart, so that the graph has a shape to show.
  for (int i = 0; i < 4; ++i) {
    check(fetch(QStringLiteral("http://%1/big.bin").arg(web)) == 4 << 20,
          QStringLiteral("the download through the tunnel"));
    QTest::qWait(1000);
  }
  waitFor([&] { return text(window, "inboundValue") != inboundBefore; }, QStringLiteral("the inbound counter to grow"));
  waitFor(
      [&] {
        for (const QVariant& v : card->property("inRates").toList()) {
          if (v.toDouble() > 100'000) return true;
        }
        return false;
      },
      QStringLiteral("the graph to show the download"));
  screenshots(window, shots, QStringLiteral("home-connected"));

  step("disconnect");
  click(window, item(window, "connectButton"));
  waitSnackbar(window, ru("Сеть Veyra отключена!\nВесь ваш трафик идет напрямую."));
  waitFor([] { return StatusState::instance().last() && StatusState::instance().last()->paused; },
          QStringLiteral("the core to report itself paused"), 15000);
  waitText(window, "connectionState", ru("Отключено"));

  step("connect again, ban the node");
  click(window, item(window, "connectButton"));
  waitText(window, "connectionState", ru("Подключено"), 30000);
  const QString hash = card->property("nodeHash").toString();
  const QString label = text(window, "connectionNodeLabel");
  click(window, visibleItem(window, "banNodeButton"));
  QObject* dialog = find(window, QStringLiteral("banDialog"));
  check(dialog != nullptr, QStringLiteral("no ban dialog"));
  waitFor([&] { return dialog->property("opened").toBool(); }, QStringLiteral("the ban confirmation"));
  QTest::qWait(250);
  screenshot(window, shots, QStringLiteral("home-ban-dialog"));
  click(window, item(window, "banDialogConfirm"));
  waitSnackbar(window, ru("Нода заблокирована") + ": " + label);
  bool listed = false;
  for (const BannedNode& node : coreBannedNodes()) listed = listed || node.hash == hash;
  check(listed, QStringLiteral("the core's banned_nodes lists ") + hash);
  waitFor([&] { return card->property("up").toBool() && card->property("nodeHash").toString() != hash; },
          QStringLiteral("the core to connect to another node"), 40000);

  step("a direct domain from the routing page");
  click(window, item(window, "routingSettingsButton"));
  QQuickItem* layout = item(window, "mainLayout");
  waitFor([&] { return layout->property("selectedIndex").toInt() == 1; }, QStringLiteral("the routing page"));
  visibleItem(window, "routingSettingsScreen");
  waitFor([&] { return !model(window, "routingSettingsModel")->property("loading").toBool(); },
          QStringLiteral("the rules to load"));
  screenshots(window, shots, QStringLiteral("routing-traffic"));
  click(window, item(window, "routeDomainsTab"));
  QQuickItem* input = visibleItem(window, "routeDomainInput");
  typeInto(window, input, domain);
  selectComboValue(window, item(window, "routeDomainNewAction"), 1);  // through, direct, blocked
  click(window, item(window, "routeDomainAdd"));
  waitText(window, "routeDomainValue0", domain);
  QTest::qWait(400);  // the drop-down fades out
  screenshot(window, shots, QStringLiteral("routing-domains"));
  click(window, item(window, "saveRoutingButton"));
  waitSnackbar(window, ru("Настройки сохранены"));
  const auto& rules = RoutingRulesState::instance().last();
  check(rules && rules->returnDomains.contains(domain), QStringLiteral("the core's rules hold the direct domain"));
  check(!hasBypassRoute(web), QStringLiteral("no bypass route before the name is used"));
  // New rules start a new session. Once the tunnel is back, the name is looked up (the node answers
  // through the tunnel and the core learns the name's address from the answer: the bypass route), and the
  // next fetch by that name goes directly; the web server's log tells which way it came.
  // The old session goes down first (in the lab the next selection takes seconds; a restart too quick for
  // the 1 s status poll to see is fine too), then the new one comes up.
  const auto tunnelUp = [] { return StatusState::instance().last() && StatusState::instance().last()->tunnelUp; };
  (void)QTest::qWaitFor([&] { return !tunnelUp(); }, 10000);
  waitFor(tunnelUp, QStringLiteral("the tunnel after the save"), 30000);
  for (int attempt = 0; attempt < 5 && !hasBypassRoute(web); ++attempt) {
    // A lookup that went out while the tunnel was still changing may wait for the resolver's time-out.
    auto resolved = std::make_shared<bool>(false);
    QHostInfo::lookupHost(domain, &app, [resolved](const QHostInfo&) { *resolved = true; });
    (void)QTest::qWaitFor([&] { return *resolved || hasBypassRoute(web); }, 15000);
    QTest::qWait(500);
  }
  waitFor([&] { return hasBypassRoute(web); }, QStringLiteral("the bypass route with metric 42420"));
  check(fetch(QStringLiteral("http://%1/page.txt").arg(domain)) > 0, QStringLiteral("the fetch by name"));
  click(window, item(window, "exitCountryTab"));
  QTest::qWait(300);
  screenshots(window, shots, QStringLiteral("routing-exit"));

  step("the summary on the home page");
  showPage(window, 0);
  const QString line = domain + " — " + ru("напрямую");
  waitFor(
      [&] {
        for (const QVariant& v : model(window, "routingSummaryModel")->property("trafficLines").toList()) {
          if (v.toMap().value("text").toString() == line) return true;
        }
        return false;
      },
      QStringLiteral("the summary line ") + line);

  step("every node banned");
  const QString lastLabel = text(window, "connectionNodeLabel");
  click(window, visibleItem(window, "banNodeButton"));
  waitFor([&] { return dialog->property("opened").toBool(); }, QStringLiteral("the ban confirmation"));
  QTest::qWait(250);
  click(window, item(window, "banDialogConfirm"));
  waitSnackbar(window, ru("Нода заблокирована") + ": " + lastLabel);
  waitText(window, "connectionState", ru("Все доступные ноды заблокированы"), 40000);
  click(window, item(window, "connectButton"));
  waitSnackbar(window, ru("Все доступные ноды заблокированы. Разблокируйте хотя бы одну в разделе «Заблокированные ноды»."));
  check(item(window, "snackbarAction")->isVisible(), QStringLiteral("the lasting message offers Open"));
  screenshots(window, shots, QStringLiteral("home-allbanned"));
  // The lasting message is still there after the 2 s the others stay.
  QTest::qWait(2500);
  check(item(window, "snackbar")->isVisible(), QStringLiteral("the all-banned message lasts"));
  click(window, item(window, "snackbarAction"));
  waitFor([&] { return layout->property("selectedIndex").toInt() == 4; }, QStringLiteral("the banned nodes page"));

  std::puts("PASS pages");
  std::fflush(stdout);
  return 0;
}
