// The state stores against a real HTTP stand-in of the core, with the polling timers stepped by hand.
#include <QJSEngine>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include "fakecore.h"
#include "fakecore_adaptor.h"
#include "logservice.h"
#include "manualticker.h"
#include "stores.h"

using namespace std::chrono_literals;
using namespace veyra::client;
using veyra::client::test::FakeCore;
using veyra::client::test::adaptorFor;
using veyra::client::test::ManualClock;

namespace {

constexpr int kWaitMs = 5000;

QByteArray clientInfoBody(const QString& interfaceIp) {
  return QStringLiteral(R"({"location":"DE","interface_ip":"%1","ip":"192.0.2.7","client_id":"c1",)"
                        R"("nodes":{"DE":2},"banner":""})")
      .arg(interfaceIp)
      .toUtf8();
}

QByteArray statusBody(bool paused, qint64 input) {
  return QStringLiteral(R"({"connected":5,"input":%1,"output":2,"dns_queries":3,"dns_locked":1,)"
                        R"("paused":%2,"tunnel_up":%3,"node_hash":"ab12","node_country":"de"})")
      .arg(input)
      .arg(paused ? "true" : "false", paused ? "false" : "true")
      .toUtf8();
}

int errorsStartingWith(const QString& prefix) {
  int n = 0;
  for (const auto& e : LogService::instance().entries()) {
    if (e.level == QLatin1String("ERROR") && e.message.startsWith(prefix)) ++n;
  }
  return n;
}

// Lets queued replies and events run for a while (for "nothing happens" checks).
void settle(int ms = 200) { QTest::qWait(ms); }

}  // namespace

class StoresTest : public QObject {
  Q_OBJECT

 private slots:
  // Runs first: no store has an adaptor yet.
  void beforeStartEveryOperationReportsIt() {
    std::optional<QString> rulesError;
    RoutingRulesState::instance().update(std::nullopt, [&](std::optional<QString> e) { rulesError = e; });
    QCOMPARE(rulesError.value_or("none"), QStringLiteral("Routing rules adaptor is not initialized"));

    std::optional<QString> stopError;
    StatusState::instance().stopCore([&](std::optional<QString> e) { stopError = e; });
    QCOMPARE(stopError.value_or("none"), QStringLiteral("Адаптер не инициализирован"));

    std::optional<QString> dumpError;
    LogsState::instance().logDump([&](std::optional<QString>, std::optional<QString> e) { dumpError = e; });
    QCOMPARE(dumpError.value_or("none"), QStringLiteral("Адаптер не инициализирован"));

    QCOMPARE(errorsStartingWith("StatusState.stopCore() called before start()"), 1);
    QCOMPARE(errorsStartingWith("RoutingRulesState.update() called before start()"), 1);
    QCOMPARE(errorsStartingWith("LogsState.logDump() called before start()"), 1);
  }

  void statusPollsEverySecondAndKeepsItsValueWhenTheCoreFails() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("status", {200, statusBody(false, 100)});
    auto& store = StatusState::instance();
    QSignalSpy changed(&store, &StatusState::changed);

    store.start(adaptorFor(core));
    QVERIFY(!store.last());  // cleared and published at once
    QCOMPARE(changed.count(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(store.last().has_value(), kWaitMs);
    QCOMPARE(store.last()->input, 100);
    QCOMPARE(clock.running().size(), size_t(1));
    QCOMPARE(clock.running().front()->interval(), 1000ms);

    core.setReply("status", {500, "oops"});
    const int before = errorsStartingWith("status update failed: ");
    for (int tick = 1; tick <= 3; ++tick) {
      QCOMPARE(clock.fire(1000ms), 1);
      QTRY_COMPARE_WITH_TIMEOUT(errorsStartingWith("status update failed: "), before + tick, kWaitMs);
    }
    QCOMPARE(core.count("status"), 4);
    QVERIFY(store.last().has_value());
    QCOMPARE(store.last()->input, 100);
  }

  void clientPollsFastUntilTheTunnelHasAnAddressThenSlowForGood() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("client_info", {200, clientInfoBody("")});
    auto& store = ClientState::instance();

    store.start(adaptorFor(core));
    QVERIFY(store.isFastPolling());
    QTRY_COMPARE_WITH_TIMEOUT(core.count("client_info"), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(store.last().has_value(), kWaitMs);
    QCOMPARE(clock.running().front()->interval(), 300ms);

    // Empty address: every fast tick asks again.
    QCOMPARE(clock.fire(300ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("client_info"), 2, kWaitMs);

    core.setReply("client_info", {200, clientInfoBody("10.8.0.2")});
    QCOMPARE(clock.fire(300ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(store.last()->interfaceIp, QStringLiteral("10.8.0.2"), kWaitMs);

    // The first tick after the address arrived switches to slow polling without asking.
    QCOMPARE(clock.fire(300ms), 1);
    QVERIFY(!store.isFastPolling());
    settle();
    QCOMPARE(core.count("client_info"), 3);
    QTRY_COMPARE_WITH_TIMEOUT(clock.running().size(), size_t(1), kWaitMs);
    QCOMPARE(clock.running().front()->interval(), 600000ms);

    // An empty address later does not bring fast polling back.
    core.setReply("client_info", {200, clientInfoBody("")});
    QCOMPARE(clock.fire(600000ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("client_info"), 4, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(store.last()->interfaceIp.isEmpty(), kWaitMs);
    QCOMPARE(clock.fire(300ms), 0);
    QVERIFY(!store.isFastPolling());

    const auto& entries = LogService::instance().entries();
    QVERIFY(std::any_of(entries.begin(), entries.end(), [](const LogEntry& e) {
      return e.level == QLatin1String("INFO") &&
             e.message == QLatin1String("ClientInfo updated: interfaceIp=10.8.0.2, isFastPolling=true");
    }));

    // refresh asks once more without touching the timers.
    store.refresh();
    QTRY_COMPARE_WITH_TIMEOUT(core.count("client_info"), 5, kWaitMs);
    QCOMPARE(clock.running().front()->interval(), 600000ms);
  }

  void repliesOfTheOldCoreAreIgnoredAfterASwitch() {
    ManualClock clock;
    FakeCore oldCore, newCore;
    QVERIFY(oldCore.listen());
    QVERIFY(newCore.listen());
    oldCore.setReply("status", {200, statusBody(false, 1), 400});
    oldCore.setReply("stop", {200, "null", 400});
    oldCore.setReply("routing_rules", {500, "late", 400});
    newCore.setReply("status", {200, statusBody(true, 2)});

    auto& status = StatusState::instance();
    auto& rules = RoutingRulesState::instance();
    status.start(adaptorFor(oldCore));
    rules.start(adaptorFor(oldCore));
    bool stopCalledBack = false;
    status.stopCore([&](std::optional<QString>) { stopCalledBack = true; });
    QTRY_COMPARE_WITH_TIMEOUT(oldCore.count("stop"), 1, kWaitMs);

    const int errorsBefore = LogService::instance().entries().size();
    status.start(adaptorFor(newCore));
    rules.start(adaptorFor(newCore));
    QTRY_VERIFY_WITH_TIMEOUT(status.last().has_value(), kWaitMs);
    settle(800);  // the old core's replies have all arrived by now

    QCOMPARE(status.last()->input, 2);
    QVERIFY(!stopCalledBack);
    for (qsizetype i = errorsBefore; i < LogService::instance().entries().size(); ++i) {
      QVERIFY2(!LogService::instance().entries()[i].message.contains("late"), "old core's failure logged");
    }
  }

  void startAndStopPublishTheCommandedState() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("status", {200, statusBody(true, 7), 300});
    auto& store = StatusState::instance();
    store.start(adaptorFor(core));
    QSignalSpy changed(&store, &StatusState::changed);

    // Before the first status: start succeeds, nothing is published.
    std::optional<std::optional<QString>> startResult;
    store.startCore([&](std::optional<QString> e) { startResult = e; });
    QTRY_VERIFY_WITH_TIMEOUT(startResult.has_value(), kWaitMs);
    QVERIFY(!startResult->has_value());
    QVERIFY(!store.last());  // the status reply is still 300 ms away
    QCOMPARE(changed.count(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(store.last().has_value(), kWaitMs);
    QCOMPARE(store.last()->input, 7);

    // Once a status is known, start shows a running core with zero counters ...
    startResult.reset();
    store.startCore([&](std::optional<QString> e) { startResult = e; });
    QTRY_VERIFY_WITH_TIMEOUT(startResult.has_value(), kWaitMs);
    QVERIFY(!store.last()->paused);
    QCOMPARE(store.last()->input, 0);
    QVERIFY(!store.last()->tunnelUp);

    // ... and stop a stopped one.
    std::optional<std::optional<QString>> stopResult;
    store.stopCore([&](std::optional<QString> e) { stopResult = e; });
    QTRY_VERIFY_WITH_TIMEOUT(stopResult.has_value(), kWaitMs);
    QVERIFY(store.last()->paused);
    QVERIFY(store.last()->nodeHash.isEmpty());

    // A failing stop hands the error to the caller and leaves the value alone.
    core.setReply("stop", {200, R"({"error":"node is not active"})"});
    stopResult.reset();
    store.stopCore([&](std::optional<QString> e) { stopResult = e; });
    QTRY_VERIFY_WITH_TIMEOUT(stopResult.has_value(), kWaitMs);
    QCOMPARE(stopResult->value_or(""), QStringLiteral("node is not active"));
  }

  void settingsRulesAndHelloReadOnStartAndReportFailures() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("hello", {200, "not json"});
    QSignalSpy failed(&CoreInfoState::instance(), &CoreInfoState::failed);

    SettingsState::instance().start(adaptorFor(core));
    RoutingRulesState::instance().start(adaptorFor(core));
    CoreInfoState::instance().start(adaptorFor(core));
    QTRY_VERIFY_WITH_TIMEOUT(SettingsState::instance().last().has_value(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(RoutingRulesState::instance().last().has_value(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, kWaitMs);
    QVERIFY(failed.front().front().toString().startsWith("json parse error: "));
    QVERIFY(!CoreInfoState::instance().last());

    // update sends the record and keeps what the core answers.
    Settings wanted = *SettingsState::instance().last();
    wanted.socks5Port = 1081;
    core.setReply("settings", {200, QByteArray::fromStdString(wanted.toJson().dump())});
    SettingsState::instance().update(wanted);
    QTRY_COMPARE_WITH_TIMEOUT(SettingsState::instance().last()->socks5Port, 1081, kWaitMs);
    QCOMPARE(core.requests().back().data, wanted.toJson());

    std::optional<std::optional<QString>> done;
    core.setReply("routing_rules", {200, R"({"error":"bad rule"})"});
    RoutingRulesState::instance().update(RoutingRules{}, [&](std::optional<QString> e) { done = e; });
    QTRY_VERIFY_WITH_TIMEOUT(done.has_value(), kWaitMs);
    QCOMPARE(done->value_or(""), QStringLiteral("bad rule"));
    QCOMPARE(errorsStartingWith("routingRules update failed: bad rule"), 1);

    QSignalSpy updated(&RoutingRulesState::instance(), &RoutingRulesState::updated);
    RoutingRulesState::instance().notifyUpdate();
    QCOMPARE(updated.count(), 1);
  }

  void themeLoadsOnlyExactDarkAndPersistsToggles() {
    QSettings().setValue("theme_mode", "Dark");
    QSettings().sync();
    ThemeState::instance().load();
    QVERIFY(!ThemeState::instance().isDark());

    ThemeState::instance().toggle(true);
    QCOMPARE(AppSettings::getThemeMode(), QStringLiteral("dark"));
    ThemeState::instance().load();
    QVERIFY(ThemeState::instance().isDark());

    QSettings().remove("theme_mode");
    QCOMPARE(AppSettings::getThemeMode(), QStringLiteral("light"));
  }

  // What QML calls: a JS object for the rules (it may arrive wrapped as a QJSValue), JS callbacks that
  // get "" on success and the error text otherwise.
  void operationsForQmlTakeJsValues() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    const auto adaptor = adaptorFor(core);
    auto& rules = RoutingRulesState::instance();
    rules.start(adaptor);
    QTRY_VERIFY_WITH_TIMEOUT(rules.last().has_value(), kWaitMs);

    QJSEngine engine;
    engine.evaluate("var results = []");
    const QJSValue done = engine.evaluate("(function () { results.push(Array.from(arguments)); })");
    const auto results = [&] { return engine.globalObject().property("results").toVariant().toList(); };

    const QJSValue sent = engine.evaluate(
        "({defaultDecision: 3, lockDomains: ['x.example'], exitDefaultCountry: 'DE',"
        "  exitRules: [{matchType: 'ip', matchValue: '10.0.0.0/8', exitCountry: 'NL'}]})");
    rules.update(QVariant::fromValue(sent), done);
    QTRY_COMPARE_WITH_TIMEOUT(results().size(), 1, kWaitMs);
    QCOMPARE(results()[0].toList(), QVariantList{QString()});
    QCOMPARE(rules.last()->defaultDecision, 3);
    QCOMPARE(rules.last()->lockDomains, QStringList{"x.example"});
    QCOMPARE(rules.last()->exitRules.value(0).exitCountry, QStringLiteral("NL"));

    // A map that is no rule set goes back to the caller at once; nothing is sent.
    const int sends = core.count("routing_rules");
    rules.update(QVariantMap{{"defaultDecision", "three"}}, done);
    QCOMPARE(results().size(), 2);
    QVERIFY(results()[1].toList().value(0).toString().contains("defaultDecision"));
    settle();
    QCOMPARE(core.count("routing_rules"), sends);

    // The core refuses the ban (no node yet): its text reaches the callback.
    CoreInfoState::instance().start(adaptor);
    CoreInfoState::instance().banNode("a1b2", done);
    QTRY_COMPARE_WITH_TIMEOUT(results().size(), 3, kWaitMs);
    QCOMPARE(results()[2].toList(), QVariantList{QStringLiteral("no active node")});

    // logDump gives (text, error).
    LogsState::instance().setAdaptor(adaptor);
    LogsState::instance().logDump(done);
    QTRY_COMPARE_WITH_TIMEOUT(results().size(), 4, kWaitMs);
    const QVariantList dump = results()[3].toList();
    QCOMPARE(dump.size(), 2);
    QVERIFY(dump[0].toString().startsWith('['));
    QCOMPARE(dump[1].toString(), QString());
  }
};

QTEST_GUILESS_MAIN(StoresTest)
#include "stores_test.moc"
