// veyra_client_pagestest: every page of the real window against the real core and test node in the lab,
// driven by real clicks and key presses. One run walks the whole loop a user walks:
//
//   1. connect from the home page: the card turns connected with the node's flag and label; a download
//      through the tunnel makes the counters and the throughput graph grow;
//   2. disconnect: the disconnect message, and the core reports itself paused;
//   3. connect again and ban the node through the confirmation dialog: the core lists it as banned and
//      connects to another node;
//   4. on the routing page add WEB_DOMAIN as a direct domain and save: the core's rules hold it, a fetch of
//      that name leaves directly (a bypass route with metric 42420 appears) and the home page's summary lists
//      the rule;
//   5. ban the last node: the card shows that every node is banned, and Connect offers the banned-nodes page;
//   6. on the banned nodes page unban both nodes by their buttons: the core's "banned_nodes" is empty, the
//      page shows its empty state and the core connects again;
//   7. on the settings page choose the other country and the SOCKS5 proxy on port 1081, and save: the core's
//      config.json holds them, the core reconnects to a node of that country, and curl fetches the lab's
//      page through the proxy;
//   8. on the logs page: a line the core logs shows up on its own; the level filter and the search narrow the
//      list; "Скачать" writes the shown lines to the Downloads folder, oldest first;
//   9. choose WebSocket and save: config.json holds it and the core's next session tries it (the lab's core
//      has only the HTTP POST link and says so in its log); then HTTP POST again, and the core reconnects;
//  10. the about page names the core and the client ID.
// Along the way it writes the screenshots of every page (light and dark, wide and narrow).
//
//   veyra_client_pagestest --web=IP --domain=NAME --core-config=FILE --downloads=DIR [--shots=DIR]
//
// Prints "PASS pages" and exits 0, or prints "FAIL: why" and exits 1. Every wait is bounded.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QClipboard>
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
#include "logsmodel.h"
#include "startup.h"
#include "stores.h"
#include "windowdriver.h"

Q_IMPORT_QML_PLUGIN(VeyraPlugin)

using namespace veyra::client;
using namespace veyra::client::testing;

namespace {

QString ru(const char* russian) { return Lang::tr(russian); }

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

// The four looks of the current screen: light and dark, 1280x800 and 700x800; DIR/NAME-THEME-SIZE-LANG.png.
// `arrange` runs after each resize (a page that must be scrolled to the part shown).
void screenshots(QQuickWindow* window, const QString& dir, const QString& name,
                 const std::function<void()>& arrange = {}) {
  if (dir.isEmpty()) return;
  for (bool dark : {false, true}) {
    ThemeState::instance().toggle(dark);
    for (QSize size : {QSize(1280, 800), QSize(700, 800)}) {
      window->resize(size);
      QTest::qWait(500);  // layout and the theme's 200 ms fade
      if (arrange) arrange();
      screenshot(window, dir,
                 QStringLiteral("%1-%2-%3x%4").arg(name, dark ? "dark" : "light").arg(size.width()).arg(size.height()));
    }
  }
  ThemeState::instance().toggle(false);
  window->resize(1280, 800);
  QTest::qWait(300);
}

// The rows the logs page shows, as "HH:mm:ss LEVEL text", newest first.
QStringList shownLogRows(LogsModel* logs) {
  QStringList out;
  for (int r = 0; r < logs->rowCount(); ++r) {
    const QModelIndex i = logs->index(r);
    out.append(logs->data(i, LogsModel::TimeRole).toString() + ' ' + logs->data(i, LogsModel::LevelRole).toString() +
               ' ' + logs->data(i, LogsModel::TextRole).toString());
  }
  return out;
}

bool anyRowContains(LogsModel* logs, const QString& text) {
  for (const QString& row : shownLogRows(logs)) {
    if (row.contains(text)) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"web", "address of the lab's web server", "ip"},
                   {"domain", "a name of the lab's web server", "name"},
                   {"core-config", "the core's config.json", "file"},
                   {"downloads", "the Downloads folder the window should use", "dir"},
                   {"shots", "folder for screenshots", "dir"}});
  args.process(app);
  const QString web = args.value("web");
  const QString domain = args.value("domain");
  const QString configPath = args.value("core-config");
  const QString downloads = args.value("downloads");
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

  step("unban from the banned nodes page");
  QObject* banned = model(window, "bannedNodesModel");
  waitFor([&] { return banned->property("nodes").toList().size() == 2; }, QStringLiteral("two banned nodes listed"));
  visibleItem(window, "bannedList");
  for (const QVariant& v : banned->property("nodes").toList()) {
    const QVariantMap node = v.toMap();
    check(node.value("label").toString() == countryNameByCode(node.value("country").toString()) + "-" +
                                                node.value("hash").toString(),
          QStringLiteral("banned label ") + node.value("label").toString());
  }
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  screenshots(window, shots, QStringLiteral("banned-list"));
  for (int left = 1; left >= 0; --left) {
    click(window, visibleItem(window, "unbanButton0"));
    waitSnackbar(window, ru("Нода разблокирована"));
    waitFor([&] { return banned->property("nodes").toList().size() == left; },
            QStringLiteral("%1 banned node(s) left on the page").arg(left));
    check(coreBannedNodes().size() == left, QStringLiteral("the core's banned_nodes after an unban"));
  }
  visibleItem(window, "bannedEmpty");
  check(coreBannedNodes().isEmpty(), QStringLiteral("the core's banned_nodes is empty"));
  // The nodes are selectable again: the core connects.
  waitFor([&] { return card->property("up").toBool(); }, QStringLiteral("the core to connect after the unban"), 40000);
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  screenshot(window, shots, QStringLiteral("banned-empty-light-1280x800"));

  step("settings: HTTP POST, another country, SOCKS5 on 1081");
  showPage(window, 2);
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  QObject* settings = model(window, "settingsModel");
  visibleItem(window, "settingsScreen");
  check(settings->property("transport").toString() == "http_post", QStringLiteral("the transport shown at first"));
  check(settings->property("showCapture").toBool(), QStringLiteral("a Linux core offers capture methods"));
  check(text(window, "captureNote") == ru("Создаёт виртуальный сетевой интерфейс для перехвата трафика и подходит для большинства сценариев."),
        QStringLiteral("the TUN note"));
  check(text(window, "transportNote") == ru("Основной протокол. Самый быстрый и универсальный вариант для большинства сетей и повседневного использования."),
        QStringLiteral("the HTTP POST note"));
  const QString firstCountry = StatusState::instance().last() ? StatusState::instance().last()->nodeCountryCode() : QString();
  const QVariantList countries = settings->property("countryOptions").toList();
  int countryIndex = -1;
  QString country;
  for (int i = 1; i < countries.size(); ++i) {
    const QString code = countries[i].toMap().value("code").toString();
    if (code != firstCountry) {
      countryIndex = i;
      country = code;
      break;
    }
  }
  check(countryIndex > 0, QStringLiteral("a country other than %1 among the choices").arg(firstCountry));
  {
    const qint64 n = ClientState::instance().last() ? ClientState::instance().last()->nodes.value(country) : 0;
    const QString expected = countryNameByCode(country) + " (" + QString::number(n) + " " + nodeWord(n) + ")";
    check(countries[countryIndex].toMap().value("text").toString() == expected,
          QStringLiteral("the choice's text \"%1\", not \"%2\"").arg(countries[countryIndex].toMap().value("text").toString(), expected));
  }
  selectComboValue(window, item(window, "countryBox"), countryIndex);
  waitFor([&] { return settings->property("country").toString() == country; }, QStringLiteral("the country chosen"));
  QTest::qWait(400);  // the drop-down fades out
  scrollIntoView(window, "settingsFlickable", item(window, "socksSwitch"));
  click(window, item(window, "socksSwitch"));
  waitFor([&] { return settings->property("socks5Enabled").toBool(); }, QStringLiteral("the SOCKS5 switch"));
  scrollIntoView(window, "settingsFlickable", visibleItem(window, "socksPortField"));
  replaceText(window, visibleItem(window, "socksPortField"), QStringLiteral("1081"));
  waitFor([&] { return settings->property("portText").toString() == "1081"; }, QStringLiteral("the port typed"));
  waitFor([&] { return text(window, "socksValue_port") == "1081"; }, QStringLiteral("the proxy block's port"));
  check(text(window, "socksAddress").endsWith(":1081"), QStringLiteral("the proxy address ") + text(window, "socksAddress"));
  QTest::qWait(300);
  screenshots(window, shots, QStringLiteral("settings"),
              [&] { scrollIntoView(window, "settingsFlickable", item(window, "socksSwitch")); });
  screenshots(window, shots, QStringLiteral("settings-top"),
              [&] { scrollIntoView(window, "settingsFlickable", item(window, "countryBox")); });
  click(window, item(window, "saveSettingsButton"));
  waitSnackbar(window, ru("Настройки сохранены"));
  waitConfig(configPath, "transport", QStringLiteral("http_post"));
  waitConfig(configPath, "connect_country", country);
  waitConfig(configPath, "socks5_enabled", true);
  waitConfig(configPath, "socks5_port", 1081);
  // The session restarts on a node of the chosen country.
  waitFor(
      [&] {
        const auto& st = StatusState::instance().last();
        return st && st->tunnelUp && st->nodeCountryCode() == country;
      },
      QStringLiteral("the core to reconnect to a node in ") + country, 40000);
  {
    // curl inside the client namespace, through the core's proxy. A connection made while the new session
    // settles may hang; the fetch is tried up to three times, each bounded.
    QByteArray body;
    QString why;
    for (int attempt = 1; attempt <= 3 && !body.startsWith("a page of the lab's internet"); ++attempt) {
      QProcess curl;
      curl.start(QStringLiteral("curl"), {"-sS", "-m", "15", "--socks5-hostname", "127.0.0.1:1081",
                                           QStringLiteral("http://%1/page.txt").arg(domain)});
      check(curl.waitForFinished(20000), QStringLiteral("curl did not finish"));
      body = curl.readAllStandardOutput();
      why = QString::fromUtf8(curl.readAllStandardError()).trimmed();
      std::printf("socks5: attempt %d: curl --socks5-hostname 127.0.0.1:1081 http://%s/page.txt -> exit %d %s%s\n",
                  attempt, qPrintable(domain), curl.exitCode(), body.trimmed().constData(), qPrintable(why));
    }
    check(body.startsWith("a page of the lab's internet"), QStringLiteral("curl through the SOCKS5 proxy failed: ") + why);
  }

  step("kill switch: on from the settings page, the lock on the connection card");
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  scrollIntoView(window, "settingsFlickable", item(window, "killSwitchSwitch"));
  click(window, item(window, "killSwitchSwitch"));
  waitFor([&] { return settings->property("killSwitch").toBool(); }, QStringLiteral("the kill switch's switch"));
  // The page's own text, in the window's language.
  check(text(window, "killSwitchNote") ==
            QCoreApplication::translate("SettingsScreen",
                                        "Пока туннель включён, в интернет не уйдёт ничего мимо него: ни во время "
                                        "переподключения, ни после сбоя ядра. Локальная сеть остаётся доступной."),
        QStringLiteral("the kill switch's note: ") + text(window, "killSwitchNote"));
  screenshots(window, shots, QStringLiteral("settings-killswitch"),
              [&] { scrollIntoView(window, "settingsFlickable", item(window, "killSwitchSwitch")); });
  click(window, item(window, "saveSettingsButton"));
  waitSnackbar(window, ru("Настройки сохранены"));
  waitConfig(configPath, "kill_switch", true);
  waitFor(
      [&] {
        const auto& st = StatusState::instance().last();
        return st && st->tunnelUp && st->killSwitch;
      },
      QStringLiteral("the core to report the kill switch in force"), 40000);
  showPage(window, 0);
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  visibleItem(window, "killSwitchLock");
  screenshots(window, shots, QStringLiteral("home-killswitch"));

  step("logs: new lines, filter, search, export");
  showPage(window, 5);
  auto* logs = qobject_cast<LogsModel*>(model(window, "logsModel"));
  check(logs != nullptr, QStringLiteral("the logs page's model"));
  waitFor([&] { return logs->active() && !logs->loading(); }, QStringLiteral("the logs page to refresh"));
  // A line the core logs now shows up by itself: settings it refuses are logged at once.
  {
    Settings refused;
    refused.transport = QStringLiteral("http_post");
    refused.socks5Enabled = true;
    refused.socks5Port = 70000;
    const int before = logs->total();
    QElapsedTimer shownAfter;
    shownAfter.start();
    bool answered = false;
    CoreInfoState::instance().adaptor()->settings(refused, [&](std::optional<Settings>, std::optional<QString>) {
      answered = true;
    });
    waitFor([&] { return anyRowContains(logs, "unmarshal settings error"); },
            QStringLiteral("the core's new log line on the page"), 10000);
    std::printf("logs: the core's new line shown %lld ms after it was logged (%d -> %d entries)\n",
                static_cast<long long>(shownAfter.elapsed()), before, logs->total());
    check(answered, QStringLiteral("the refused settings were answered"));
  }
  screenshots(window, shots, QStringLiteral("logs"));
  // The export: the shown rows, oldest first, in the Downloads folder; returns the file's path and its lines.
  const auto exportAndCompare = [&]() -> std::pair<QString, qsizetype> {
    QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
    QTest::qWait(1100);  // one export a second: the file name holds the second
    // The rows as shown at the click: no event is handled between the two, so no new line comes in.
    const QStringList shownRows = shownLogRows(logs);
    click(window, item(window, "logDownloadButton"));
    const QString savedPrefix = ru("Логи сохранены") + ": ";
    waitFor([&] { return item(window, "snackbar")->isVisible() && text(window, "snackbarText").startsWith(savedPrefix); },
            QStringLiteral("the export message (shown: \"%1\")").arg(text(window, "snackbarText")));
    const QString exported = text(window, "snackbarText").mid(savedPrefix.size());
    check(QFileInfo(exported).absolutePath() == QDir(downloads).absolutePath(),
          QStringLiteral("the export went to the Downloads folder: ") + exported);
    check(QRegularExpression("^veyra-logs-\\d{8}-\\d{6}\\.log$").match(QFileInfo(exported).fileName()).hasMatch(),
          QStringLiteral("the export's name ") + exported);
    QFile exportFile(exported);
    check(exportFile.open(QIODevice::ReadOnly), QStringLiteral("cannot read ") + exported);
    QStringList lines = QString::fromUtf8(exportFile.readAll()).split('\n');
    check(!lines.isEmpty() && lines.takeLast().isEmpty(), QStringLiteral("the export ends with a line feed"));
    check(lines.size() == shownRows.size(),
          QStringLiteral("the export has %1 lines for %2 rows").arg(lines.size()).arg(shownRows.size()));
    for (qsizetype i = 0; i < lines.size(); ++i) {
      // "yyyy-MM-dd HH:mm:ss LEVEL text" against the row "HH:mm:ss LEVEL text", newest row last in the file.
      check(lines[i].mid(11) == shownRows[shownRows.size() - 1 - i],
            QStringLiteral("export line \"%1\" against row \"%2\"").arg(lines[i], shownRows[shownRows.size() - 1 - i]));
    }
    return {exported, lines.size()};
  };
  // The level filter, by the drop-down: ERROR lines only.
  const int allRows = logs->rowCount();
  selectComboValue(window, item(window, "logLevelBox"), 4);  // ALL, DEBUG, INFO, WARN, ERROR
  waitFor([&] { return logs->levelFilter() == "ERROR"; }, QStringLiteral("the ERROR filter"));
  check(logs->rowCount() > 0 && logs->rowCount() < allRows, QStringLiteral("ERROR narrows the list"));
  for (const QString& row : shownLogRows(logs)) check(row.section(' ', 1, 1) == "ERROR", QStringLiteral("row ") + row);
  const auto errorExport = exportAndCompare();
  // The search, typed: only rows that hold the text.
  const int errorRows = logs->rowCount();
  typeInto(window, item(window, "logSearchField"), QStringLiteral("SOCKS5_PORT"));
  waitFor([&] { return logs->searchText() == "SOCKS5_PORT"; }, QStringLiteral("the search text"));
  check(logs->rowCount() > 0 && logs->rowCount() <= errorRows, QStringLiteral("the search narrows the list"));
  for (const QString& row : shownLogRows(logs)) {
    check(row.contains("socks5_port", Qt::CaseInsensitive), QStringLiteral("searched row ") + row);
  }
  QTest::qWait(400);
  screenshot(window, shots, QStringLiteral("logs-filtered-light-1280x800"));
  const auto searchExport = exportAndCompare();
  const int searchRows = logs->rowCount();
  std::printf("logs: %d rows in all; %d ERROR, exported to %s (%lld lines); %d ERROR with SOCKS5_PORT, exported to %s "
              "(%lld lines)\n",
              allRows, errorRows, qPrintable(errorExport.first), static_cast<long long>(errorExport.second), searchRows,
              qPrintable(searchExport.first), static_cast<long long>(searchExport.second));
  click(window, item(window, "logSearchClear"));
  waitFor([&] { return logs->searchText().isEmpty(); }, QStringLiteral("the search cleared"));
  selectComboValue(window, item(window, "logLevelBox"), 0);
  waitFor([&] { return logs->levelFilter() == "ALL" && logs->rowCount() == logs->total(); },
          QStringLiteral("every line shown again"));

  step("settings: WebSocket saved");
  showPage(window, 2);
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  scrollIntoView(window, "settingsFlickable", item(window, "transportTile_websocket"));
  click(window, item(window, "transportTile_websocket"));
  waitFor([&] { return settings->property("transport").toString() == "websocket"; }, QStringLiteral("WebSocket chosen"));
  check(text(window, "transportNote") == ru("Альтернативный протокол для постоянного соединения и обмена данными в реальном времени."),
        QStringLiteral("the WebSocket note"));
  screenshot(window, shots, QStringLiteral("settings-websocket-light-1280x800"));
  click(window, item(window, "saveSettingsButton"));
  waitSnackbar(window, ru("Настройки сохранены"));
  waitConfig(configPath, "transport", QStringLiteral("websocket"));
  // The core's own words about the saved transport: its next session tries WebSocket, which this build's
  // core cannot dial yet (it says so and tries again).
  showPage(window, 5);
  waitFor([&] { return anyRowContains(logs, "transport=websocket"); },
          QStringLiteral("a core log line with transport=websocket"), 20000);
  std::printf("logs: the session after the save tried transport=websocket\n");

  step("settings: back to HTTP POST");
  showPage(window, 2);
  click(window, item(window, "transportTile_http_post"));
  click(window, item(window, "saveSettingsButton"));
  waitSnackbar(window, ru("Настройки сохранены"));
  waitConfig(configPath, "transport", QStringLiteral("http_post"));
  waitFor([] { return StatusState::instance().last() && StatusState::instance().last()->tunnelUp; },
          QStringLiteral("the core to reconnect over HTTP POST"), 40000);

  step("about");
  showPage(window, 3);
  QObject* about = model(window, "coreScreenModel");
  waitText(window, "coreVersionLine", "Veyra Kernel v" + CoreInfoState::instance().last()->appVersion);
  {
    // The system's name once: the Linux core's version text already begins with it.
    const QString osLine = text(window, "coreOsLine");
    const QString osName = CoreInfoState::instance().last()->osName;
    check(osLine.contains("(linux)") && !osName.isEmpty() && osLine.count(osName) == 1,
          QStringLiteral("the OS line ") + osLine);
  }
  check(about->property("canCopy").toBool() && !about->property("clientId").toString().isEmpty() &&
            about->property("clientId").toString() != "-",
        QStringLiteral("the client ID"));
  visibleItem(window, "linksCard");
  check(about->property("links").toList().size() == 1 &&
            about->property("links").toList().at(0).toMap().value("title").toString() == "Lab guide",
        QStringLiteral("the service's link on the about page"));
  click(window, item(window, "copyClientIdButton"));
  waitSnackbar(window, ru("ID клиента скопирован"));
  check(QGuiApplication::clipboard()->text() == about->property("clientId").toString(), QStringLiteral("the clipboard"));
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  screenshots(window, shots, QStringLiteral("about"));

  std::puts("PASS pages");
  std::fflush(stdout);
  return 0;
}
