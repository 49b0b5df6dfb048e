// The tray icon's logic: its view of each connection state, its connect/disconnect entry against a real
// HTTP stand-in of the core (the same card mechanism as the home screen's button), the keep-in-tray
// preference, and the single-instance socket. Runs with the Russian interface: the texts are the sources.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "fakecore.h"
#include "fakecore_adaptor.h"
#include "homemodels.h"
#include "lang.h"
#include "manualticker.h"
#include "singleinstance.h"
#include "stores.h"
#include "tray.h"

using namespace std::chrono_literals;
using namespace veyra::client;
using veyra::client::test::FakeCore;
using veyra::client::test::adaptorFor;
using veyra::client::test::ManualClock;

// addColumn and QFETCH carry values through QMetaType, so the two column types that are not Qt's
// own are declared to it here.
Q_DECLARE_METATYPE(std::optional<veyra::client::Status>)
Q_DECLARE_METATYPE(veyra::client::TrayState)

namespace {

// An upper bound only: a QTRY wait ends as soon as its condition holds, so the full time is spent
// only on a failure.
constexpr int kWaitMs = 5000;

// The node hash follows the country: status(true, false, "nl") has hash "ab12", while
// status(false, true) is a tunnel that is up with neither country nor hash.
Status status(bool paused, bool up, const QString& country = {}, bool allBanned = false) {
  Status s;
  s.paused = paused;
  s.tunnelUp = up;
  s.nodeCountry = country;
  s.nodeHash = country.isEmpty() ? QString() : QStringLiteral("ab12");
  s.allBanned = allBanned;
  return s;
}

// The stores are process-wide singletons and get one shared adaptor, so a TrayModel needs no core
// passed to it.
void attach(const FakeCore& core) {
  auto adaptor = adaptorFor(core);
  CoreInfoState::instance().start(adaptor);
  ClientState::instance().start(adaptor);
  StatusState::instance().start(adaptor);
}

// A socket file whose listener is gone, as a crashed instance leaves it.
bool leaveStaleSocket(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray p = QFile::encodeName(path);
  // At most sizeof - 1 bytes are copied into the zeroed struct, so the path stays terminated. A
  // longer path would be cut, and the existence check at the end would then report failure.
  std::memcpy(addr.sun_path, p.constData(), std::min<size_t>(p.size(), sizeof addr.sun_path - 1));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok && QFileInfo::exists(path);
}

}  // namespace

class TrayTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // The expected texts below are Russian literals. A failure here stops the whole run instead of
    // failing each text comparison.
    QCOMPARE(currentLanguage(), QStringLiteral("ru"));
    // QSettings() finds its store by the organization name, so the name is set before clearing;
    // the clearing drops preferences left by an earlier run.
    QCoreApplication::setOrganizationName(QStringLiteral("Veyra"));
    QSettings().clear();
  }

  void viewOfEachState_data() {
    // Each row streams its values in this column order. A plain literal becomes a QString, as the
    // two text columns require.
    QTest::addColumn<std::optional<Status>>("status");
    QTest::addColumn<TrayState>("state");
    QTest::addColumn<QString>("toggleText");
    QTest::addColumn<bool>("toggleEnabled");
    QTest::addColumn<QString>("tooltip");
    QTest::addRow("no core yet") << std::optional<Status>() << TrayState::Disconnected << "Подключить" << true
                                 << "Veyra: Отключено";
    // The lower-case "nl" here and "NL" below must both give the same country name.
    QTest::addRow("paused, node known") << std::optional(status(true, false, "nl")) << TrayState::Disconnected
                                        << "Подключить" << true << "Veyra: Отключено\nСтрана: Нидерланды";
    // Neither paused nor up means a search is under way; the disabled entry keeps a second click
    // from acting.
    QTest::addRow("searching") << std::optional(status(false, false)) << TrayState::Connecting << "Подключение..."
                               << false << "Veyra: Поиск ноды...";
    // IN and OUT are the rate texts that viewOfEachState passes in, so the tooltip does not depend
    // on rate formatting.
    QTest::addRow("connected") << std::optional(status(false, true, "NL")) << TrayState::Connected << "Отключить"
                               << true << "Veyra: Подключено\nСтрана: Нидерланды\nСкорость: ↓ IN  ↑ OUT";
    QTest::addRow("connected, country not sent")
        << std::optional(status(false, true)) << TrayState::Connected << "Отключить" << true
        << "Veyra: Подключено\nСкорость: ↓ IN  ↑ OUT";
    // Paused and up are as in "searching"; allBanned alone turns the state to Disconnected and
    // enables the entry again.
    QTest::addRow("every node banned") << std::optional(status(false, false, {}, true)) << TrayState::Disconnected
                                       << "Подключить" << true << "Veyra: Все доступные ноды заблокированы";
    // A core that does not answer: whatever it said last, the entry cannot ask it anything.
    QTest::addRow("silent core") << std::optional(status(false, true, "NL")) << TrayState::Disconnected
                                 << "Подключить" << false << "Veyra: Отключено";
  }

  void viewOfEachState() {
    QFETCH(std::optional<Status>, status);
    // Reachability is no column but is read from the row's name. If "silent core" were renamed
    // only in the table, its row would run as reachable and come out Connected.
    const bool reachable = QLatin1String(QTest::currentDataTag()) != QLatin1String("silent core");
    const TrayView v =
        trayView(connectionView(status, std::nullopt, reachable), QStringLiteral("IN"), QStringLiteral("OUT"));
    QTEST(v.state, "state");
    QTEST(v.toggleText, "toggleText");
    QTEST(v.toggleEnabled, "toggleEnabled");
    QTEST(v.tooltip, "tooltip");
  }

  // The entry connects and disconnects the core through the card's commands; its icon follows the core;
  // while a node is searched the entry does nothing; confirmations stay out of the tray's messages.
  void entryConnectsAndDisconnects() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    attach(core);
    TrayModel tray;
    QSignalSpy messages(&tray, &TrayModel::message);
    // Wait for a real status first: with none, the view is Disconnected too, and the next check
    // would pass without the core having answered.
    QTRY_VERIFY_WITH_TIMEOUT(StatusState::instance().last().has_value(), kWaitMs);
    QCOMPARE(tray.view().state, TrayState::Disconnected);

    tray.toggle();
    QTRY_COMPARE_WITH_TIMEOUT(core.count("start"), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(tray.view().state, TrayState::Connecting, kWaitMs);
    tray.toggle();
    // That nothing is sent cannot be awaited, so a fixed pause gives a wrong second "start" time
    // to reach the core before the count is checked.
    QTest::qWait(200);
    QCOMPARE(core.count("start"), 1);
    QCOMPARE(messages.count(), 0);

    // Time is moved by hand: fire must report exactly one for 1000 ms, and Connected is awaited
    // only after it.
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(tray.view().state, TrayState::Connected, kWaitMs);
    QVERIFY(tray.view().tooltip.contains(QStringLiteral("Скорость: ↓ ")));

    tray.toggle();
    QTRY_COMPARE_WITH_TIMEOUT(core.count("stop"), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(tray.view().state, TrayState::Disconnected, kWaitMs);
    // Still one "start": the same entry sent "stop" because the state was Connected.
    QCOMPARE(core.count("start"), 1);
    QCOMPARE(messages.count(), 0);

    // From here the core refuses "start". No message has been counted so far, so the single one
    // awaited below is this error: its text first, then its kind.
    core.setReply("start", {500, "busy"});
    tray.toggle();
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("Ошибка подключения!"));
    QCOMPARE(messages.at(0).at(1).toString(), QStringLiteral("error"));
  }

  void keepInTrayIsAStoredPreference() {
    QSettings().remove(QStringLiteral("keep_in_tray"));
    {
      TrayModel tray;
      QVERIFY(tray.keepInTray());  // on by default
      QVERIFY(tray.hidesOnClose(true));
      QVERIFY(!tray.hidesOnClose(false));  // without a tray the window could never come back
      QSignalSpy changed(&tray, &TrayModel::changed);
      tray.setKeepInTray(false);
      QCOMPARE(changed.count(), 1);
      QVERIFY(!tray.hidesOnClose(true));
    }
    // The first model ended with its scope, so this one can know the choice only from the stored
    // setting.
    TrayModel again;
    QVERIFY(!again.keepInTray());
    QCOMPARE(QSettings().value(QStringLiteral("keep_in_tray")).toBool(), false);
    again.setKeepInTray(true);
    QVERIFY(keepInTrayPreference());
  }

  void secondStartAsksTheFirstToShow() {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("instance"));
    SingleInstance first(name);
    QVERIFY(first.claim());
    QSignalSpy shown(&first, &SingleInstance::showRequested);

    SingleInstance second(name);
    // A failed claim is also the request: it returns false here, and the first instance emits
    // showRequested.
    QVERIFY(!second.claim());
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
    // A third start shows that the first keeps listening after it has served one request.
    SingleInstance third(name);
    QVERIFY(!third.claim());
    QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 2, kWaitMs);
  }

  void staleSocketDoesNotBlockStartUp() {
    QTemporaryDir dir;
    const QString name = dir.filePath(QStringLiteral("instance"));
    QVERIFY(leaveStaleSocket(name));
    {
      SingleInstance first(name);
      QVERIFY(first.claim());
      QSignalSpy shown(&first, &SingleInstance::showRequested);
      SingleInstance second(name);
      // Claiming over the stale file is not enough; the first must also be reachable through the
      // new socket.
      QVERIFY(!second.claim());
      QTRY_COMPARE_WITH_TIMEOUT(shown.count(), 1, kWaitMs);
    }
    // The first ended: the next start is the first again.
    SingleInstance next(name);
    QVERIFY(next.claim());
  }

  void defaultNameIsPerDisplayInTheRuntimeFolder() {
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // WAYLAND_DISPLAY is removed so that a Wayland session running the test cannot affect the
    // name, which is expected to come from DISPLAY.
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("DISPLAY", ":90.0");
    // The colon becomes an underscore and the screen suffix stays: ":90.0" gives "_90.0".
    QCOMPARE(SingleInstance::defaultName(), runtime.filePath(QStringLiteral("veyra_client-_90.0")));
    qputenv("DISPLAY", ":91");
    QCOMPARE(SingleInstance::defaultName(), runtime.filePath(QStringLiteral("veyra_client-_91")));
    qunsetenv("XDG_RUNTIME_DIR");
    // Without a runtime folder the name has no path, and the user id is appended to keep users
    // apart. DISPLAY is still ":91" from above.
    QCOMPARE(SingleInstance::defaultName(), QStringLiteral("veyra_client-_91-%1").arg(::getuid()));
  }
};

// The guiless main gives an event loop for sockets and signals without needing a display.
QTEST_GUILESS_MAIN(TrayTest)
#include "tray_test.moc"
