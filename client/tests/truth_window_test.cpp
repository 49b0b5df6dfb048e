// veyra_client_truthtest: the real window never shows a stale or false state, against the real core (run by
// the lab script as its service manager would: started again a second after it ends) and a stand-in core
// on the router, driven by real clicks:
//
//   1. both cores answer; the local one is chosen in the dialog; connect: once the card says connected, the
//      location and address of the node in use follow within 2 s (and all along the run, the address shown
//      is always that of the node the status names);
//   2. disconnect: the rates and the graph are cleared, the address and location gone, within 2 s;
//   3. connect and ban the node: the core moves to another node, the card never shows the old node's
//      address next to the new one;
//   4. kill the core while connected (the service manager held back): within 3 s the card no longer says
//      connected but that the core does not answer, its button off; the core started again: it recovers;
//   5. the core stopped (it takes connections and never answers): Save on the settings page shows the time
//      limit's message within the limit and the edits stay; three silent status periods after its last
//      answer the core is shown as not answering and Save is off;
//   6. a capture-method change saved: the honest "restarting" message, the core ends itself, comes back as
//      a new process, and the page shows the new method read from it;
//   7. switch to the router's core: the banned nodes page lists its node, and the unban reaches that core
//      (the local core keeps its own banned node).
//
//   veyra_client_truthtest --router=ADDRESS --core-config=FILE --core-pid=FILE --hold=FILE [--shots=DIR]
//
// --core-pid: where the lab writes the pid of the running core; --hold: while this file exists the lab does
// not start the core again. Prints "PASS truth" and exits 0, or "FAIL: why" and exits 1. Every wait is
// bounded.
#include <csignal>
#include <cstdio>
#include <optional>

#include <sys/types.h>

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/qqmlextensionplugin.h>

#include "clientapp.h"
#include "homemodels.h"
#include "lang.h"
#include "startup.h"
#include "stores.h"
#include "windowdriver.h"

Q_IMPORT_QML_PLUGIN(VeyraPlugin)

using namespace veyra::client;
using namespace veyra::client::testing;

namespace {

QString ru(const char* russian) { return Lang::tr(russian); }

const QString kNoAddress = QStringLiteral("IP: —");

QString shots;

void shot(QQuickWindow* window, const QString& name) {
  if (shots.isEmpty()) return;
  QTest::qWait(300);  // fades
  screenshot(window, shots, QStringLiteral("truth-") + name);
}

// The same state in the light and the dark theme.
void shotBothThemes(QQuickWindow* window, const QString& name) {
  for (bool dark : {false, true}) {
    ThemeState::instance().toggle(dark);
    QTest::qWait(300);  // the theme fades over 200 ms
    shot(window, name + (dark ? QStringLiteral("-dark") : QStringLiteral("-light")));
  }
  ThemeState::instance().toggle(false);
}

// The pid the lab wrote for the running core.
pid_t corePid(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return pid_t(f.readAll().trimmed().toLongLong());
}

void signalCore(const QString& pidFile, int sig, const char* what) {
  const pid_t pid = corePid(pidFile);
  check(pid > 1, QStringLiteral("no core pid in ") + pidFile);
  check(::kill(pid, sig) == 0, QStringLiteral("cannot ") + QString::fromLatin1(what) + QStringLiteral(" the core"));
}

// What the card shows, for failure messages.
QString cardState(QQuickWindow* window, QObject* card) {
  return QStringLiteral("state \"%1\", location \"%2\" (%3), %4, %5 samples, button \"%6\"")
      .arg(text(window, "connectionState"), text(window, "connectionLocation"),
           item(window, "connectionLocation")->isVisible() ? QStringLiteral("shown") : QStringLiteral("hidden"),
           card->property("ipText").toString())
      .arg(card->property("inRates").toList().size())
      .arg(text(window, "connectButtonText"));
}

// The banned list of the core at `address`, asked directly.
QStringList bannedOn(const QString& address) {
  std::optional<QList<BannedNode>> list;
  bool done = false;
  Adaptor::create(address)->bannedNodes([&](std::optional<QList<BannedNode>> r, std::optional<QString>) {
    list = std::move(r);
    done = true;
  });
  waitFor([&] { return done; }, QStringLiteral("banned_nodes of ") + address);
  check(list.has_value(), QStringLiteral("banned_nodes of %1 failed").arg(address));
  QStringList hashes;
  for (const auto& node : *list) hashes.append(node.hash);
  return hashes;
}

// The settings as the attached core answers them, asked until it answers (bounded).
Settings readSettingsUntilAnswered() {
  std::optional<Settings> answered;
  for (int attempt = 0; attempt < 15 && !answered; ++attempt) {
    bool done = false;
    SettingsState::instance().update(std::nullopt, [&](std::optional<QString> error) {
      done = true;
      if (!error) answered = SettingsState::instance().last();
    });
    waitFor([&] { return done; }, QStringLiteral("a settings reply"), 10000);
    if (!answered) QTest::qWait(1000);
  }
  check(answered.has_value(), QStringLiteral("the core never answered \"settings\""));
  return *answered;
}

// Watches the card for the whole run: whenever it shows an address, the client information it comes from
// names the node the status names.
struct AddressWatch {
  int checks = 0;
  QString violation;
  void look(QObject* card) {
    if (card->property("ipText").toString() == kNoAddress) return;
    ++checks;
    const auto& status = StatusState::instance().current();
    const auto& client = ClientState::instance().last();
    if (!status || !client || status->nodeHash != client->nodeHash) {
      violation = QStringLiteral("the card shows %1 for node %2 while the status names %3")
                      .arg(card->property("ipText").toString(), client ? client->nodeHash : QStringLiteral("none"),
                           status ? status->nodeHash : QStringLiteral("none"));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"router", "the router core's address", "address"},
                   {"core-config", "the core's config.json", "file"},
                   {"core-pid", "the file with the running core's pid", "file"},
                   {"hold", "while it exists the core is not started again", "file"},
                   {"shots", "folder for screenshots", "dir"}});
  args.process(app);
  const QString router = args.value("router");
  const QString configPath = args.value("core-config");
  const QString pidFile = args.value("core-pid");
  const QString holdFile = args.value("hold");
  shots = args.value("shots");

  prepareClient(app);
  QQmlApplicationEngine engine;
  QQuickWindow* window = loadMainWindow(engine);
  check(window != nullptr, QStringLiteral("the window did not load"));
  check(QTest::qWaitForWindowExposed(window, 10000), QStringLiteral("the window was never shown"));

  step("both cores answer: the local one chosen");
  QObject* dialog = find(window, "coreSelectionDialog");
  check(dialog != nullptr, QStringLiteral("no selection dialog"));
  waitFor([&] { return dialog->property("opened").toBool(); }, QStringLiteral("the selection dialog"), 15000);
  click(window, item(window, "localTile"));
  click(window, item(window, "confirmButton"));
  waitFor([] { return Startup::instance().started(); }, QStringLiteral("the main layout"));
  waitFor([&] { return !dialog->property("visible").toBool(); }, QStringLiteral("the dialog to close"));
  check(Startup::instance().activeAddress() == kLocalCoreAddress, QStringLiteral("the local core is active"));
  QObject* card = model(window, "connectionModel");
  // The card follows the stores first (it was connected to them before), then the watch looks at it.
  AddressWatch watch;
  QObject guard;  // the watch's connections end with it
  QObject::connect(&StatusState::instance(), &StatusState::changed, &guard, [&] { watch.look(card); });
  QObject::connect(&ClientState::instance(), &ClientState::changed, &guard, [&] { watch.look(card); });

  step("connect: the node's own location and address");
  waitText(window, "connectionState", ru("Отключено"), 15000);
  waitFor([&] { return !item(window, "loadingOverlay")->isVisible(); }, QStringLiteral("the loading shade to go"));
  click(window, item(window, "connectButton"));
  waitFor([&] { return card->property("up").toBool(); }, QStringLiteral("the card to say connected"), 40000);
  {
    QElapsedTimer since;
    since.start();
    waitFor([&] { return card->property("ipText").toString() != kNoAddress; },
            QStringLiteral("the exit address of the node in use"), 2000);
    std::printf("truth: the address %s shown %lld ms after the card said connected\n",
                qPrintable(card->property("ipText").toString()), static_cast<long long>(since.elapsed()));
  }
  check(!text(window, "connectionLocation").isEmpty(), QStringLiteral("a location while connected"));
  waitFor(
      [&] {
        const QVariantList rates = card->property("inRates").toList();
        return rates.size() >= 2;
      },
      QStringLiteral("the graph's samples"));
  shot(window, QStringLiteral("connected"));

  step("disconnect: rates, graph, address and location cleared");
  {
    QElapsedTimer sinceClick;
    sinceClick.start();
    click(window, item(window, "connectButton"));
    // The core takes its time to stop; the card must follow the moment the tunnel is reported down.
    qint64 downAt = -1;
    QMetaObject::Connection down = QObject::connect(&StatusState::instance(), &StatusState::changed, &app, [&] {
      const auto& st = StatusState::instance().current();
      if (downAt < 0 && st && !st->tunnelUp) downAt = sinceClick.elapsed();
    });
    waitFor([&] { return downAt >= 0; }, QStringLiteral("the tunnel reported down"), 15000);
    const bool cleared = QTest::qWaitFor(
        [&] {
          return !card->property("up").toBool() && card->property("inRates").toList().isEmpty() &&
                 card->property("ipText").toString() == kNoAddress &&
                 !item(window, "connectionLocation")->isVisible();
        },
        2000);
    QObject::disconnect(down);
    check(cleared, QStringLiteral("the card cleared after the disconnect: %1").arg(cardState(window, card)));
    std::printf("truth: the tunnel reported down %lld ms after the click; rates, graph, address and location "
                "cleared %lld ms after that\n",
                static_cast<long long>(downAt), static_cast<long long>(sinceClick.elapsed() - downAt));
  }
  check(text(window, "inRateText") == formatRate(0), QStringLiteral("the inbound rate reads ") + text(window, "inRateText"));
  QTest::qWait(1500);  // a poll or two later it is still so
  check(card->property("inRates").toList().isEmpty(), QStringLiteral("the graph stays empty while disconnected"));
  shotBothThemes(window, QStringLiteral("disconnected"));

  step("connect, ban the node: the next node's own address only");
  click(window, item(window, "connectButton"));
  waitFor([&] { return card->property("up").toBool(); }, QStringLiteral("the card to say connected"), 40000);
  const QString bannedHash = card->property("nodeHash").toString();
  click(window, visibleItem(window, "banNodeButton"));
  QObject* banDialog = find(window, "banDialog");
  waitFor([&] { return banDialog->property("opened").toBool(); }, QStringLiteral("the ban confirmation"));
  QTest::qWait(250);
  click(window, item(window, "banDialogConfirm"));
  waitFor([&] { return card->property("up").toBool() && card->property("nodeHash").toString() != bannedHash; },
          QStringLiteral("the core on another node"), 40000);
  waitFor([&] { return card->property("ipText").toString() != kNoAddress; },
          QStringLiteral("the new node's address"), 2000);
  check(bannedOn(kLocalCoreAddress).contains(bannedHash), QStringLiteral("the local core lists the banned node"));

  step("kill the core while connected");
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  {
    QFile hold(holdFile);
    check(hold.open(QIODevice::WriteOnly), QStringLiteral("cannot write ") + holdFile);
  }
  const pid_t killed = corePid(pidFile);
  QElapsedTimer sinceKill;
  sinceKill.start();
  signalCore(pidFile, SIGKILL, "kill");
  waitFor([&] { return text(window, "connectionState") != ru("Подключено"); },
          QStringLiteral("the card to stop saying connected"), 3000);
  std::printf("truth: the card stopped saying connected %lld ms after the kill\n",
              static_cast<long long>(sinceKill.elapsed()));
  waitText(window, "connectionLocation", ru("Нет ответа от ядра"), 3000 - int(sinceKill.elapsed()) + 100);
  check(text(window, "connectionState") == ru("Отключено"), QStringLiteral("a silent core reads ") + text(window, "connectionState"));
  check(!item(window, "connectButton")->isEnabled(), QStringLiteral("the main button is off while the core is silent"));
  check(!item(window, "connectionNode")->isVisible(), QStringLiteral("no node while the core is silent"));
  check(text(window, "inboundValue") == QLatin1String("0"), QStringLiteral("no counters while the core is silent"));
  shotBothThemes(window, QStringLiteral("core-silent"));
  QFile::remove(holdFile);
  waitFor([&] { return corePid(pidFile) != killed && corePid(pidFile) > 1; }, QStringLiteral("the core started again"),
          10000);
  waitFor([&] { return card->property("coreReachable").toBool() && item(window, "connectButton")->isEnabled(); },
          QStringLiteral("the card to recover"), 15000);
  check(text(window, "connectionLocation") != ru("Нет ответа от ядра"), QStringLiteral("the no-answer line goes"));
  std::printf("truth: recovered, the card reads \"%s\"\n", qPrintable(text(window, "connectionState")));
  shot(window, QStringLiteral("core-back"));

  step("a core that never answers: Save's time limit");
  showPage(window, 2);
  QObject* settings = model(window, "settingsModel");
  visibleItem(window, "settingsScreen");
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  scrollIntoView(window, "settingsFlickable", item(window, "socksSwitch"));
  if (!settings->property("socks5Enabled").toBool()) click(window, item(window, "socksSwitch"));
  waitFor([&] { return settings->property("socks5Enabled").toBool(); }, QStringLiteral("the SOCKS5 switch"));
  scrollIntoView(window, "settingsFlickable", visibleItem(window, "socksPortField"));
  replaceText(window, visibleItem(window, "socksPortField"), QStringLiteral("1082"));
  waitFor([&] { return settings->property("portText").toString() == "1082"; }, QStringLiteral("the port typed"));
  waitFor([&] { return item(window, "saveSettingsButton")->isEnabled(); }, QStringLiteral("Save offered"));
  signalCore(pidFile, SIGSTOP, "stop");
  QElapsedTimer sinceSave;
  sinceSave.start();
  qint64 silentAt = -1;  // the stopped core takes connections but answers nothing: silent, not refused
  QMetaObject::Connection silent = QObject::connect(&StatusState::instance(), &StatusState::reachableChanged, &app,
                                                    [&](bool reachable) {
                                                      if (!reachable && silentAt < 0) silentAt = sinceSave.elapsed();
                                                    });
  click(window, item(window, "saveSettingsButton"));
  check(settings->property("saving").toBool(), QStringLiteral("Save went out"));
  const QString timedOut = ru("Ядро не ответило вовремя, изменения остались на странице");
  waitSnackbar(window, timedOut, int(kRequestTimeLimit.count()) + 1500);
  std::printf("truth: the time-out message %lld ms after Save (limit %lld ms)\n",
              static_cast<long long>(sinceSave.elapsed()), static_cast<long long>(kRequestTimeLimit.count()));
  check(settings->property("portText").toString() == "1082" && settings->property("socks5Enabled").toBool(),
        QStringLiteral("the edits stay"));
  QObject::disconnect(silent);
  check(silentAt >= 0 && !item(window, "saveSettingsButton")->isEnabled(),
        QStringLiteral("the stopped core shown as not answering, Save off"));
  std::printf("truth: the stopped core shown as not answering %lld ms after it stopped\n",
              static_cast<long long>(silentAt));
  shot(window, QStringLiteral("save-timeout"));
  signalCore(pidFile, SIGCONT, "continue");
  waitFor([&] { return StatusState::instance().reachable(); }, QStringLiteral("the core to answer again"), 15000);

  step("a capture-method change: the core restarts with it");
  QMetaObject::invokeMethod(item(window, "snackbar"), "dismiss");
  waitFor([&] { return !settings->property("saving").toBool() && item(window, "saveSettingsButton")->isEnabled(); },
          QStringLiteral("Save offered again"), 15000);
  check(SettingsState::instance().last() && SettingsState::instance().last()->captureMethod == "tun",
        QStringLiteral("the core starts on tun"));
  const pid_t beforeChange = corePid(pidFile);
  scrollIntoView(window, "settingsFlickable", item(window, "captureMethodBox"));
  selectComboValue(window, item(window, "captureMethodBox"), 1);  // tun, nfqueue
  waitFor([&] { return settings->property("captureMethod").toString() == "nfqueue"; }, QStringLiteral("NfQueue chosen"));
  QTest::qWait(400);  // the drop-down fades out
  click(window, item(window, "saveSettingsButton"));
  const QString restarting = ru("Ядро перезапускается, чтобы применить способ перехвата...");
  const QString savedRestarting = ru("Настройки сохранены. Ядро перезапускается, чтобы применить способ перехвата.");
  waitFor(
      [&] {
        const QString shown = item(window, "snackbar")->isVisible() ? text(window, "snackbarText") : QString();
        return shown == restarting || shown == savedRestarting;
      },
      QStringLiteral("the restart message (shown: \"%1\")").arg(text(window, "snackbarText")), 10000);
  shot(window, QStringLiteral("capture-restarting"));
  waitSnackbar(window, savedRestarting, 40000);
  waitConfig(configPath, "capture_method", QStringLiteral("nfqueue"));
  waitFor([&] { return corePid(pidFile) > 1 && corePid(pidFile) != beforeChange; },
          QStringLiteral("the core to end itself and start again"), 15000);
  waitFor(
      [&] {
        const auto& now = SettingsState::instance().last();
        return StatusState::instance().reachable() && now && now->captureMethod == "nfqueue" &&
               settings->property("captureMethod").toString() == "nfqueue";
      },
      QStringLiteral("the page to show the new core's method"), 20000);
  // Read again, until the new process answers: the method it runs with.
  check(readSettingsUntilAnswered().captureMethod == QLatin1String("nfqueue"),
        QStringLiteral("the new process runs another method"));
  std::printf("truth: the core ended itself (pid %d) and came back as pid %d with capture_method nfqueue\n",
              int(beforeChange), int(corePid(pidFile)));
  shot(window, QStringLiteral("capture-saved"));

  step("switch to the router's core: unban there");
  const QStringList localBanned = bannedOn(kLocalCoreAddress);
  const QStringList routerBanned = bannedOn(router);
  check(routerBanned.size() == 1 && !localBanned.contains(routerBanned.front()),
        QStringLiteral("the router core has a banned node of its own"));
  showPage(window, 4);
  QObject* banned = model(window, "bannedNodesModel");
  waitFor([&] { return banned->property("nodes").toList().size() == 1; }, QStringLiteral("the local core's banned node"));
  QQuickItem* layout = item(window, "mainLayout");
  layout->setProperty("sidebarOpen", true);
  QTest::qWait(450);
  click(window, item(window, "coreSwitch"));
  QObject* menu = find(window, "coreMenu");
  waitFor([&] { return menu->property("opened").toBool(); }, QStringLiteral("the core menu"));
  click(window, item(window, "coreMenuItem1"));
  waitFor([&] { return !Startup::instance().switching() && Startup::instance().activeAddress() == router; },
          QStringLiteral("the switch to the router's core"), 15000);
  layout->setProperty("sidebarOpen", false);
  waitFor(
      [&] {
        const QVariantList nodes = banned->property("nodes").toList();
        return nodes.size() == 1 && nodes.front().toMap().value("hash").toString() == routerBanned.front();
      },
      QStringLiteral("the router core's banned node on the page"));
  QTest::qWait(400);
  shot(window, QStringLiteral("banned-after-switch"));
  click(window, visibleItem(window, "unbanButton0"));
  waitSnackbar(window, ru("Нода разблокирована"));
  check(bannedOn(router).isEmpty(), QStringLiteral("the router core's node is unbanned"));
  check(bannedOn(kLocalCoreAddress) == localBanned, QStringLiteral("the local core's banned list is untouched"));
  std::printf("truth: unbanned %s on %s; the local core still lists %s\n", qPrintable(routerBanned.front()),
              qPrintable(router), qPrintable(localBanned.join(',')));

  QObject::disconnect(&StatusState::instance(), nullptr, &guard, nullptr);
  QObject::disconnect(&ClientState::instance(), nullptr, &guard, nullptr);
  check(watch.violation.isEmpty(), watch.violation);
  check(watch.checks > 0, QStringLiteral("the address watch saw an address"));
  std::printf("truth: %d looks at the card's address, each of the node in use\n", watch.checks);
  std::puts("PASS truth");
  std::fflush(stdout);
  return 0;
}
