// Discovery, the start with a core and the core switch, against real HTTP stand-ins on two loopback
// addresses (127.0.0.1 plays the local core, 127.0.0.2 the router's).
#include <QSignalSpy>
#include <QtTest>

#include "fakecore.h"
#include "logservice.h"
#include "manualticker.h"
#include "startup.h"
#include "stores.h"

using namespace std::chrono_literals;
using namespace veyra::client;
using veyra::client::test::FakeCore;
using veyra::client::test::ManualClock;

namespace {

// Upper bound for the QTRY waits, in milliseconds. A wait ends as soon as its condition holds, so
// the full time passes only on failure. It must stay well above the delays the replies are given.
constexpr int kWaitMs = 5000;
const QString kRouter = QStringLiteral("127.0.0.2");

QByteArray helloBody(const QString& version) {
  return QStringLiteral(R"({"app_version":"%1","os_version":"6.1","os_name":"Debian","os":"linux",)"
                        R"("device_type":"pc"})")
      .arg(version)
      .toUtf8();
}

// The two stand-ins share one command port, as real cores do.
struct TwoCores {
  FakeCore local, router;
  quint16 port = 0;

  bool listen(bool withRouter = true) {
    if (!local.listen(QHostAddress(QStringLiteral("127.0.0.1")))) return false;
    port = local.port();
    local.setReply("hello", {200, helloBody("1.0.0")});
    router.setReply("hello", {200, helloBody("2.0.0")});
    return !withRouter || router.listen(QHostAddress(kRouter), port);
  }
};

// Startup is a single instance shared by the tests, so each test that uses it goes through here
// before `_initialize()`. The lookup calls `done` at once, and it captures `router` by value
// because it runs after this function has returned. `std::nullopt` means that no router is known.
void prepare(Startup& startup, quint16 port, std::optional<QString> router) {
  startup.reset();
  startup.setPorts(AdaptorPorts{port, 1});
  startup.setRouterLookup([router](auto done) { done(router); });
}

}  // namespace

class StartupTest : public QObject {
  Q_OBJECT

 private slots:
  // Delays are in milliseconds and are measured against the 500 ms limit passed to
  // `discoverCores`. In "local slow", 600 misses the limit and 50 meets it, so only the router
  // remains.
  void discoveryKeepsTheCoresThatAnswerInTime_data() {
    QTest::addColumn<int>("localDelay");
    QTest::addColumn<int>("routerDelay");
    QTest::addColumn<bool>("routerListens");
    QTest::addColumn<QStringList>("found");
    QTest::newRow("both") << 0 << 0 << true << QStringList{"127.0.0.1", kRouter};
    QTest::newRow("router slow") << 0 << 600 << true << QStringList{"127.0.0.1"};
    QTest::newRow("local slow") << 600 << 50 << true << QStringList{kRouter};
    QTest::newRow("router absent") << 0 << 0 << false << QStringList{"127.0.0.1"};
    QTest::newRow("none in time") << 650 << 700 << true << QStringList{};
  }
  void discoveryKeepsTheCoresThatAnswerInTime() {
    QFETCH(int, localDelay);
    QFETCH(int, routerDelay);
    QFETCH(bool, routerListens);
    QFETCH(QStringList, found);
    TwoCores cores;
    QVERIFY(cores.listen(routerListens));
    // These replace the undelayed replies that `listen()` has set.
    cores.local.setReply("hello", {200, helloBody("1.0.0"), localDelay});
    cores.router.setReply("hello", {200, helloBody("2.0.0"), routerDelay});

    // The optional separates "not called back yet" from an empty list, which is the valid result
    // of the "none in time" row.
    std::optional<QList<DiscoveredCore>> result;
    discoverCores({"127.0.0.1", kRouter}, 500ms, AdaptorPorts{cores.port, 1},
                  [&](QList<DiscoveredCore> list) { result = std::move(list); });
    QTRY_VERIFY_WITH_TIMEOUT(result.has_value(), kWaitMs);
    QStringList addresses;
    for (const auto& c : *result) addresses << c.address;
    QCOMPARE(addresses, found);
    // The rows that lose the local core skip this check, and the test for an empty list keeps
    // `front()` from being called on one.
    if (!result->isEmpty() && result->front().address == "127.0.0.1") {
      QCOMPARE(result->front().info.appVersion, QStringLiteral("1.0.0"));
    }
  }

  void oneCoreStartsAtOnceAndAttachesEveryStore() {
    // The stores' polling timers are stepped by hand, and this test fires none, so the values
    // below come from the reads made at the start.
    ManualClock clock;
    TwoCores cores;
    QVERIFY(cores.listen());
    auto& startup = Startup::instance();
    prepare(startup, cores.port, std::nullopt);  // no router known: only the local core is asked
    // The spy is connected before `_initialize()` so that no early request for a choice is missed.
    QSignalSpy selection(&startup, &Startup::selectionRequested);

    startup._initialize();
    QTRY_VERIFY_WITH_TIMEOUT(startup.started(), kWaitMs);
    QCOMPARE(selection.count(), 0);
    QCOMPARE(startup.activeAddress(), QStringLiteral("127.0.0.1"));
    QCOMPARE(startup.cores().size(), 1);
    QCOMPARE(cores.router.count("hello"), 0);
    // Pointers are compared, so the five stores must share one adaptor object; separate adaptors
    // for the same address would fail.
    for (auto* adaptor : {StatusState::instance().adaptor().get(), ClientState::instance().adaptor().get(),
                          SettingsState::instance().adaptor().get(),
                          RoutingRulesState::instance().adaptor().get(),
                          CoreInfoState::instance().adaptor().get()}) {
      QVERIFY(adaptor == StatusState::instance().adaptor().get());
    }
    QCOMPARE(StatusState::instance().adaptor()->coreIp(), QStringLiteral("127.0.0.1"));
    // The core's information has a wait of its own, since `started()` does not promise that it has
    // been read.
    QTRY_VERIFY_WITH_TIMEOUT(CoreInfoState::instance().last().has_value(), kWaitMs);
    QCOMPARE(CoreInfoState::instance().last()->appVersion, QStringLiteral("1.0.0"));
  }

  void twoCoresAskForAChoice() {
    ManualClock clock;
    TwoCores cores;
    QVERIFY(cores.listen());
    auto& startup = Startup::instance();
    prepare(startup, cores.port, kRouter);
    QSignalSpy selection(&startup, &Startup::selectionRequested);

    startup._initialize();
    QTRY_COMPARE_WITH_TIMEOUT(selection.count(), 1, kWaitMs);
    QVERIFY(!startup.started());
    QCOMPARE(startup.cores().size(), 2);
    QCOMPARE(startup.cores()[1].toMap()["appVersion"].toString(), QStringLiteral("2.0.0"));

    // Cancelling sets the error before the call returns. The expected text says that no core
    // source has been selected.
    startup.cancelChoice();
    QCOMPARE(startup.errorText(), QStringLiteral("Не выбран источник ядра"));

    // Retry clears the error and asks again; this time the router's core is chosen.
    startup._retry();
    QVERIFY(startup.errorText().isEmpty());
    // The spy also counts the request from before the retry, hence 2.
    QTRY_COMPARE_WITH_TIMEOUT(selection.count(), 2, kWaitMs);
    startup.chooseCore(kRouter);
    // There is no wait here: `chooseCore` has to start the client before it returns.
    QVERIFY(startup.started());
    QCOMPARE(startup.activeAddress(), kRouter);
  }

  // After an install on the router: its core, started a moment later, joins the cores to switch to, once.
  void aCoreStartedLaterJoinsTheSwitch() {
    ManualClock clock;
    TwoCores cores;
    QVERIFY(cores.listen(false));
    auto& startup = Startup::instance();
    prepare(startup, cores.port, std::nullopt);
    startup._initialize();
    QTRY_VERIFY_WITH_TIMEOUT(startup.started(), kWaitMs);
    QCOMPARE(startup.cores().size(), 1);

    startup.findCore(kRouter);
    QTest::qWait(300);  // the first probe finds nobody
    QCOMPARE(startup.cores().size(), 1);
    QVERIFY(cores.router.listen(QHostAddress(kRouter), cores.port));
    // `findCore` is not called again, so the core has to be found by a later probe of the same
    // search.
    QTRY_COMPARE_WITH_TIMEOUT(startup.cores().size(), 2, kWaitMs);
    QCOMPARE(startup.cores()[1].toMap()["address"].toString(), kRouter);
    // Joining the list must not move the client off the core it is using.
    QCOMPARE(startup.activeAddress(), QStringLiteral("127.0.0.1"));

    startup.findCore(kRouter);  // already known: nothing changes, nothing is asked
    const int asked = cores.router.count("hello");
    // A request sent by mistake would need time to arrive, so the count is compared only after
    // this pause.
    QTest::qWait(300);
    QCOMPARE(startup.cores().size(), 2);
    QCOMPARE(cores.router.count("hello"), asked);
  }

  void noCoreGivesTheErrorFace() {
    auto& startup = Startup::instance();
    quint16 port = 0;
    {
      FakeCore nobody;  // a port that was free a moment ago and has no listener now
      QVERIFY(nobody.listen());
      // The port is read while the listener exists; leaving the block closes it. Both addresses
      // are then tried on a port where nobody answers.
      port = nobody.port();
    }
    prepare(startup, port, kRouter);
    startup._initialize();
    QTRY_VERIFY_WITH_TIMEOUT(!startup.errorText().isEmpty(), kWaitMs);
    QCOMPARE(startup.errorText(),
             QStringLiteral("Не удалось подключиться ни к одному ядру. Проверьте соединение."));
    QVERIFY(!startup.started());
  }

  void switchStopsARunningCoreFirst_data() {
    QTest::addColumn<bool>("paused");
    QTest::addColumn<QByteArray>("stopReply");
    QTest::addColumn<bool>("silent");  // the current core has stopped answering before the switch
    QTest::addColumn<bool>("switched");
    QTest::newRow("paused: no stop") << true << QByteArray("null") << false << true;
    QTest::newRow("running: stop, then switch") << false << QByteArray("null") << false << true;
    // The stop reply still has HTTP code 200; the failure is carried by the `error` field in its
    // body.
    QTest::newRow("running: stop fails") << false << QByteArray(R"({"error":"stop failed"})") << false << false;
    // Its last status said running, but a core that does not answer cannot be asked to stop.
    QTest::newRow("running, then silent: no stop") << false << QByteArray("null") << true << true;
  }
  // Each row starts on the local core and tries to move to the router. Whether a stop is sent
  // depends on the last status and on whether the core is still reachable.
  void switchStopsARunningCoreFirst() {
    QFETCH(bool, paused);
    QFETCH(QByteArray, stopReply);
    QFETCH(bool, silent);
    QFETCH(bool, switched);
    ManualClock clock;
    TwoCores cores;
    QVERIFY(cores.listen());
    cores.local.setReply("status",
                         {200, QStringLiteral(R"({"connected":1,"input":1,"output":1,"dns_queries":0,)"
                                              R"("dns_locked":0,"paused":%1})")
                                   .arg(paused ? "true" : "false")
                                   .toUtf8()});
    cores.local.setReply("stop", {200, stopReply});
    auto& startup = Startup::instance();
    prepare(startup, cores.port, kRouter);
    QSignalSpy selection(&startup, &Startup::selectionRequested);
    QSignalSpy failed(&startup, &Startup::switchFailed);
    startup._initialize();
    QTRY_COMPARE_WITH_TIMEOUT(selection.count(), 1, kWaitMs);
    startup.chooseCore("127.0.0.1");
    // The switch needs a known status to tell a running core from a paused one, so the first
    // status must be in before it begins.
    QTRY_VERIFY_WITH_TIMEOUT(StatusState::instance().last().has_value(), kWaitMs);

    // Unknown and active addresses are ignored.
    startup._switchCore("127.0.0.9");
    startup._switchCore("127.0.0.1");
    QVERIFY(!startup.switching());

    if (silent) {
      // From here on the core gives no answer at all. Firing the silence watch by hand marks it
      // unreachable without waiting out the limit; the returned 1 is the number of timers fired.
      cores.local.setReply("status", {0, {}, 0, true});
      QCOMPARE(clock.fire(kCoreSilenceLimit), 1);
      QVERIFY(!StatusState::instance().reachable());
    }
    startup._switchCore(kRouter);
    // `switching()` turns false after a success and after a failure alike, so the checks below
    // tell them apart.
    QTRY_VERIFY_WITH_TIMEOUT(!startup.switching(), kWaitMs);
    // The failing row also expects one stop: the request is sent and refused. Only a paused or
    // silent core gets none.
    QCOMPARE(cores.local.count("stop"), paused || silent ? 0 : 1);
    QCOMPARE(startup.activeAddress(), switched ? kRouter : QStringLiteral("127.0.0.1"));
    QCOMPARE(failed.count(), switched ? 0 : 1);
    if (!switched) {
      // The message joins a fixed text, saying that the core could not be disconnected before the
      // switch, with the core's own error. The status store must still be attached to the old
      // core.
      QCOMPARE(failed.front().front().toString(),
               QStringLiteral("Не удалось отключить ядро перед переключением: stop failed"));
      QCOMPARE(StatusState::instance().adaptor()->coreIp(), QStringLiteral("127.0.0.1"));
    } else {
      QCOMPARE(StatusState::instance().adaptor()->coreIp(), kRouter);
    }
  }
};

// Runs the slots in the order of their declaration, with an event loop but no GUI. The moc include
// below is needed because the `Q_OBJECT` class is defined in a .cpp file.
QTEST_GUILESS_MAIN(StartupTest)
#include "startup_test.moc"
