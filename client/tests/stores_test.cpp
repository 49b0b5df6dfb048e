// The state stores against a real HTTP stand-in of the core, with the polling timers stepped by hand.
#include <set>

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
using veyra::client::test::ManualTicker;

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

// A running core's status: the tunnel up or not, on node `node`.
QByteArray tunnelBody(bool up, const QString& node) {
  return QStringLiteral(R"({"connected":5,"input":10,"output":2,"dns_queries":3,"dns_locked":1,)"
                        R"("paused":false,"tunnel_up":%1,"node_hash":"%2","node_country":"de"})")
      .arg(up ? "true" : "false", node)
      .toUtf8();
}

int errorsStartingWith(const QString& prefix) {
  int n = 0;
  for (const auto& e : LogService::instance().entries()) {
    if (e.level == QLatin1String("ERROR") && e.message.startsWith(prefix)) ++n;
  }
  return n;
}

std::multiset<std::chrono::milliseconds> intervals(const ManualClock& clock) {
  std::multiset<std::chrono::milliseconds> out;
  for (const auto* t : clock.running()) out.insert(t->interval());
  return out;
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
    // The poll, and the watch for a silent core.
    QCOMPARE(intervals(clock), (std::multiset<std::chrono::milliseconds>{1000ms, 3000ms}));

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

  // A core that stops answering: the store keeps its last status but no longer offers it as current once
  // the core has been silent for three polling periods; an answer of any kind (an error the core sends
  // included) is contact; the first answer after the silence makes it reachable again and the client
  // information and the core's information are read again.
  void aSilentCoreIsNotReachableUntilItAnswersAgain() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("status", {200, statusBody(false, 100)});
    const auto adaptor = adaptorFor(core);
    auto& store = StatusState::instance();
    CoreInfoState::instance().start(adaptor);
    ClientState::instance().start(adaptor);
    store.start(adaptor);
    QTRY_VERIFY_WITH_TIMEOUT(store.current().has_value(), kWaitMs);
    QVERIFY(store.reachable());
    QVERIFY(store.ageMs().has_value() && *store.ageMs() < 2000);
    ManualTicker* silence = clock.with(kCoreSilenceLimit);
    QVERIFY(silence != nullptr);
    QSignalSpy reachability(&store, &StatusState::reachableChanged);

    // Every answer puts the silence watch a whole limit away again; an error the core sends is an answer.
    for (const auto& reply : {FakeCore::Reply{200, statusBody(false, 100)}, FakeCore::Reply{500, "oops"},
                              FakeCore::Reply{200, R"({"error":"busy"})"}}) {
      core.setReply("status", reply);
      const int starts = silence->starts();
      const auto heard = store.lastHeardMs();
      QTest::qWait(5);
      QCOMPARE(clock.fire(1000ms), 1);
      QTRY_COMPARE_WITH_TIMEOUT(silence->starts(), starts + 1, kWaitMs);
      QVERIFY(store.lastHeardMs() > heard);
    }
    QCOMPARE(store.last()->input, 100);

    // No answer at all: no contact, the watch runs on, and the status stays current until the limit.
    core.setReply("status", {0, {}, 0, true});
    const auto heard = store.lastHeardMs();
    const int starts = silence->starts();
    const int failures = errorsStartingWith("status update failed: network error: ");
    for (int tick = 1; tick <= 2; ++tick) {
      QCOMPARE(clock.fire(1000ms), 1);
      QTRY_COMPARE_WITH_TIMEOUT(errorsStartingWith("status update failed: network error: "), failures + tick, kWaitMs);
    }
    QCOMPARE(silence->starts(), starts);
    QCOMPARE(store.lastHeardMs(), heard);
    QVERIFY(store.reachable());

    QSignalSpy changed(&store, &StatusState::changed);
    QCOMPARE(clock.fire(kCoreSilenceLimit), 1);
    QVERIFY(!store.reachable());
    QCOMPARE(reachability.count(), 1);
    QCOMPARE(reachability.at(0).at(0).toBool(), false);
    QCOMPARE(changed.count(), 1);
    QVERIFY(!store.current());
    QVERIFY(store.value().isNull());
    QCOMPARE(store.last()->input, 100);  // kept, but no longer shown
    QCOMPARE(errorsStartingWith("status: the core is not reachable: no answer for 3000 ms"), 1);
    QCOMPARE(clock.fire(kCoreSilenceLimit), 1);  // a longer silence says nothing more
    QCOMPARE(reachability.count(), 1);

    // It answers again: reachable, with its new status, and the other stores read again.
    const int clientReads = core.count("client_info");
    const int hellos = core.count("hello");
    core.setReply("status", {200, statusBody(false, 200)});
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(store.reachable(), kWaitMs);
    QCOMPARE(reachability.count(), 2);
    QCOMPARE(store.current()->input, 200);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("client_info"), clientReads + 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("hello"), hellos + 1, kWaitMs);

    // Back from a silence with an error answer: reachable, but the status from before is not shown.
    core.setReply("status", {0, {}, 0, true});
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(errorsStartingWith("status update failed: network error: "), failures + 3, kWaitMs);
    QCOMPARE(clock.fire(kCoreSilenceLimit), 1);
    QVERIFY(!store.reachable());
    core.setReply("status", {200, R"({"error":"starting"})"});
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(store.reachable(), kWaitMs);
    QVERIFY(!store.current());
  }

  // A refused connection means no core runs there: not reachable at once, without waiting out the silence.
  void aRefusedConnectionIsNotReachableAtOnce() {
    ManualClock clock;
    auto core = std::make_unique<FakeCore>();
    QVERIFY(core->listen());
    auto& store = StatusState::instance();
    store.start(adaptorFor(*core));
    QTRY_VERIFY_WITH_TIMEOUT(store.current().has_value(), kWaitMs);
    core.reset();  // the port closes
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(!store.reachable(), kWaitMs);
    QCOMPARE(errorsStartingWith("status: the core is not reachable: network error: Connection refused"), 1);
    QVERIFY(store.last().has_value());
  }

  // A hung core (it takes the connection and never answers) gets one poll at a time, each ended by the
  // request's time limit.
  void aHungCoreIsNotSentAPollEverySecond() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("status", {200, statusBody(false, 1), 60000});
    auto& store = StatusState::instance();
    store.start(Adaptor::create(QStringLiteral("127.0.0.1"), AdaptorPorts{core.port(), 1, 400ms}));
    QTRY_COMPARE_WITH_TIMEOUT(core.count("status"), 1, kWaitMs);
    for (int tick = 0; tick < 3; ++tick) QCOMPARE(clock.fire(1000ms), 1);
    settle(100);
    QCOMPARE(core.count("status"), 1);
    const int timeouts = errorsStartingWith("status update failed: network error: no answer within 400 ms");
    QTRY_COMPARE_WITH_TIMEOUT(errorsStartingWith("status update failed: network error: no answer within 400 ms"),
                              timeouts + 1, kWaitMs);
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("status"), 2, kWaitMs);
  }

  // The client information is read again as soon as the status shows the tunnel coming up, going down or
  // another node; polls that change nothing of these ask nothing more.
  void clientInformationFollowsTheTunnelAndTheNode() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("client_info", {200, clientInfoBody("10.8.0.2")});
    core.setReply("status", {200, tunnelBody(false, "")});
    const auto adaptor = adaptorFor(core);
    ClientState::instance().start(adaptor);
    StatusState::instance().start(adaptor);
    QTRY_VERIFY_WITH_TIMEOUT(StatusState::instance().current().has_value(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(ClientState::instance().last().has_value(), kWaitMs);
    settle();

    struct Step {
      QByteArray status;
      int reads;  // client_info requests it causes
    };
    const Step steps[] = {{tunnelBody(false, ""), 0},   {tunnelBody(true, "n1"), 1}, {tunnelBody(true, "n1"), 0},
                          {tunnelBody(true, "n2"), 1},  {tunnelBody(false, "n2"), 1}, {tunnelBody(false, "n2"), 0}};
    for (const Step& step : steps) {
      const int before = core.count("client_info");
      core.setReply("status", {200, step.status});
      QCOMPARE(clock.fire(1000ms), 1);
      QTRY_COMPARE_WITH_TIMEOUT(StatusState::instance().current()->nodeHash,
                                QString::fromUtf8(step.status).section("\"node_hash\":\"", 1).section('"', 0, 0),
                                kWaitMs);
      settle(100);
      QVERIFY2(core.count("client_info") == before + step.reads, step.status.constData());
    }
  }

  // Replies can overtake each other: a status poll sent before "stop" but answered after it does not put
  // the running core back on the screen.
  void anOlderReplyDoesNotUndoANewerOne() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    auto& store = StatusState::instance();
    core.setReply("status", {200, tunnelBody(true, "n1")});
    store.start(adaptorFor(core));
    QTRY_VERIFY_WITH_TIMEOUT(store.current() && store.current()->tunnelUp, kWaitMs);

    core.setReply("status", {200, tunnelBody(true, "n1"), 400});
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("status"), 2, kWaitMs);
    std::optional<std::optional<QString>> stopped;
    store.stopCore([&](std::optional<QString> e) { stopped = e; });
    QTRY_VERIFY_WITH_TIMEOUT(stopped.has_value(), kWaitMs);
    QVERIFY(store.current()->paused);
    settle(700);  // the poll's reply has come in by now
    QVERIFY(store.current()->paused);

    core.setReply("status", {200, statusBody(true, 0)});
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("status"), 3, kWaitMs);
    settle();
    QVERIFY(store.current()->paused);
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
