// The page models against a real HTTP stand-in of the core: the connection card's main button and the
// ban of the current node, and the routing settings page's Save. Runs with the Russian interface, so
// the messages are the source texts.
#include <QDir>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include "fakecore.h"
#include "fakecore_adaptor.h"
#include "homemodels.h"
#include "lang.h"
#include "manualticker.h"
#include "routingmodels.h"
#include "stores.h"

using namespace std::chrono_literals;
using namespace veyra::client;
using veyra::client::test::FakeCore;
using veyra::client::test::adaptorFor;
using veyra::client::test::ManualClock;

namespace {

constexpr int kWaitMs = 5000;

void settle(int ms = 200) { QTest::qWait(ms); }

// Attaches every store to the core, like the start screen does.
void attach(const FakeCore& core) {
  auto adaptor = adaptorFor(core);
  CoreInfoState::instance().start(adaptor);
  ClientState::instance().start(adaptor);
  StatusState::instance().start(adaptor);
  RoutingRulesState::instance().start(adaptor);
}

struct Message {
  QString text, role;
  int durationMs;
  QString actionText, action;
};

Message messageAt(const QSignalSpy& spy, qsizetype i) {
  const auto& args = spy.at(i);
  return {args[0].toString(), args[1].toString(), args[2].toInt(), args[3].toString(), args[4].toString()};
}

qsizetype countText(const QSignalSpy& spy, const QString& text) {
  return std::count_if(spy.begin(), spy.end(), [&](const QList<QVariant>& args) { return args[0].toString() == text; });
}

const QString kConnected =
    QStringLiteral("Сеть Veyra подключена!\nВаш трафик идет в соответствии с вашими настройками маршрутизации.");

}  // namespace

class PageModelsTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    QCOMPARE(currentLanguage(), QStringLiteral("ru"));
    // As in the GUI: without an organisation QSettings reports every access as failed.
    QCoreApplication::setOrganizationName(QStringLiteral("Veyra"));
  }

  void mainButtonConnectsWaitsAndDisconnects() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    attach(core);
    ConnectionCardModel card;
    QSignalSpy messages(&card, &ConnectionCardModel::message);
    QTRY_VERIFY_WITH_TIMEOUT(StatusState::instance().last().has_value(), kWaitMs);
    QCOMPARE(card.buttonRole(), QStringLiteral("connect"));
    QCOMPARE(card.stateText(), QStringLiteral("Отключено"));

    card.press();
    QVERIFY(!card.busy());  // cleared as soon as the command is out
    QTRY_COMPARE_WITH_TIMEOUT(core.count("start"), 1, kWaitMs);
    // The store shows "started" at once; the card follows it.
    QTRY_COMPARE_WITH_TIMEOUT(card.buttonRole(), QStringLiteral("connecting"), kWaitMs);
    QCOMPARE(card.stateText(), QStringLiteral("Поиск ноды..."));
    QCOMPARE(messages.count(), 0);  // no success message for connect

    // While searching the button only asks to wait.
    card.press();
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messageAt(messages, 0).text, QStringLiteral("Подождите, идёт поиск ноды и подключение..."));
    QCOMPARE(messageAt(messages, 0).durationMs, 2000);
    settle();
    QCOMPARE(core.count("start"), 1);

    // The next polls see the tunnel up: the connected message comes once.
    const int polls = core.count("status");
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(card.up(), kWaitMs);
    settle(600);  // readings closer than half a second are folded into one sample
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("status"), polls + 2, kWaitMs);
    settle();
    QCOMPARE(countText(messages, kConnected), 1);
    QCOMPARE(messageAt(messages, messages.count() - 1).role, QStringLiteral("primary"));
    QCOMPARE(card.buttonText(), QStringLiteral("Отключить"));
    QVERIFY(card.showNode());
    QCOMPARE(card.inRates().toList().size(), 2);  // one sample per status while up

    card.press();
    QTRY_COMPARE_WITH_TIMEOUT(core.count("stop"), 1, kWaitMs);
    const Message bye = messageAt(messages, messages.count() - 1);
    QCOMPARE(bye.text, QStringLiteral("Сеть Veyra отключена!\nВесь ваш трафик идет напрямую."));
    QCOMPARE(bye.role, QStringLiteral("primary"));
    QCOMPARE(bye.durationMs, 2000);
    QTRY_COMPARE_WITH_TIMEOUT(card.buttonRole(), QStringLiteral("connect"), kWaitMs);
  }

  void refusedCommandsAreReported() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("start", {500, "busy"});
    attach(core);
    ConnectionCardModel card;
    QSignalSpy messages(&card, &ConnectionCardModel::message);
    QTRY_VERIFY_WITH_TIMEOUT(StatusState::instance().last().has_value(), kWaitMs);

    card.press();
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    QCOMPARE(messageAt(messages, 0).text, QStringLiteral("Ошибка подключения!"));
    QCOMPARE(messageAt(messages, 0).role, QStringLiteral("error"));
    QCOMPARE(card.buttonRole(), QStringLiteral("connect"));

    // A stop that fails after the message went out: the error is the last word.
    core.clearReply("start");
    core.setReply("stop", {500, "busy", 100});
    card.press();
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(card.up(), kWaitMs);
    messages.clear();
    card.press();
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 2, kWaitMs);
    QCOMPARE(messageAt(messages, 0).text, QStringLiteral("Сеть Veyra отключена!\nВесь ваш трафик идет напрямую."));
    QCOMPARE(messageAt(messages, 1).text, QStringLiteral("Ошибка отключения!"));
    QCOMPARE(messageAt(messages, 1).role, QStringLiteral("error"));
  }

  // The card shows only what the core says now: the location and address of the node in use once the
  // tunnel is up (read again at once, not at the next slow poll); nothing of them, no rates and no graph
  // once it is down; and a core that has gone silent is "Отключено" with the no-answer line and buttons
  // that do nothing, until it answers again (with the same tunnel: no new "connected" message).
  void theCardShowsOnlyWhatTheCoreSaysNow() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    attach(core);
    ConnectionCardModel card;
    QSignalSpy messages(&card, &ConnectionCardModel::message);
    QTRY_VERIFY_WITH_TIMEOUT(StatusState::instance().current().has_value(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(ClientState::instance().last().has_value(), kWaitMs);
    QCOMPARE(card.ipText(), QStringLiteral("IP: —"));

    card.press();
    QTRY_COMPARE_WITH_TIMEOUT(core.count("start"), 1, kWaitMs);
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(card.up(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(card.ipText(), QStringLiteral("IP: 203.0.113.7"), kWaitMs);
    QCOMPARE(card.locationText(), QStringLiteral("DE"));
    settle(600);
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_COMPARE_WITH_TIMEOUT(card.inRates().toList().size(), 2, kWaitMs);
    QCOMPARE(countText(messages, kConnected), 1);
    HomeModel home;  // the traffic and DNS cards' figures
    QVERIFY(home.inboundText() != QStringLiteral("0"));

    // Down: the rates, the graph, the address and the location go at once.
    card.press();
    QTRY_COMPARE_WITH_TIMEOUT(card.buttonRole(), QStringLiteral("connect"), kWaitMs);
    QVERIFY(card.inRates().toList().isEmpty() && card.outRates().toList().isEmpty());
    QCOMPARE(card.inRateText(), formatRate(0));
    QCOMPARE(card.ipText(), QStringLiteral("IP: —"));
    QCOMPARE(card.locationText(), QString());

    card.press();
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(card.up(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(countText(messages, kConnected), 2, kWaitMs);

    // Silent: nothing it said before is shown, and nothing can be asked of it.
    core.setReply("status", {0, {}, 0, true});
    QCOMPARE(clock.fire(kCoreSilenceLimit), 1);
    QVERIFY(!card.coreReachable());
    QCOMPARE(card.stateText(), QStringLiteral("Отключено"));
    QCOMPARE(card.locationText(), QStringLiteral("Нет ответа от ядра"));
    QCOMPARE(card.ipText(), QStringLiteral("IP: —"));
    QVERIFY(!card.showNode() && !card.showDuration());
    QVERIFY(!card.buttonEnabled());
    QCOMPARE(home.inboundText(), QStringLiteral("0"));
    QCOMPARE(home.dnsQueriesText(), QStringLiteral("0"));
    QVERIFY(card.inRates().toList().isEmpty());
    const int commands = core.count("start") + core.count("stop") + core.count("ban_node");
    messages.clear();
    card.press();
    card.requestBan();
    settle();
    QCOMPARE(core.count("start") + core.count("stop") + core.count("ban_node"), commands);
    QCOMPARE(messages.count(), 0);

    // Back, still connected: shown again, not announced again.
    core.clearReply("status");
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(card.coreReachable() && card.up(), kWaitMs);
    QVERIFY(card.buttonEnabled());
    settle();
    QCOMPARE(countText(messages, kConnected), 0);
  }

  // The loading shade of the home screen waits for the first client information, or for its failure: a
  // core that never gives it does not lock the window.
  void homeIsLoadedByTheFirstAnswerOrFailure() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("client_info", {500, "broken"});
    ClientState::instance().start(adaptorFor(core));
    HomeModel home;
    QVERIFY(!home.loaded());
    QTRY_VERIFY_WITH_TIMEOUT(home.loaded(), kWaitMs);
    QVERIFY(!ClientState::instance().last());
  }

  void banTheCurrentNode() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    attach(core);
    ConnectionCardModel card;
    QSignalSpy messages(&card, &ConnectionCardModel::message);
    QSignalSpy confirm(&card, &ConnectionCardModel::confirmBan);
    QTRY_VERIFY_WITH_TIMEOUT(StatusState::instance().last().has_value(), kWaitMs);

    // No node yet: said so, no dialog, nothing sent.
    card.requestBan();
    QCOMPARE(confirm.count(), 0);
    QCOMPARE(messageAt(messages, 0).text, QStringLiteral("Нода ещё не выбрана"));
    QCOMPARE(messageAt(messages, 0).durationMs, 2000);

    card.press();
    QTRY_COMPARE_WITH_TIMEOUT(core.count("start"), 1, kWaitMs);
    QCOMPARE(clock.fire(1000ms), 1);
    QTRY_VERIFY_WITH_TIMEOUT(card.showNode(), kWaitMs);
    QCOMPARE(card.nodeLabel(), QStringLiteral("Германия-a1b2"));

    card.requestBan();
    QCOMPARE(confirm.count(), 1);
    QCOMPARE(confirm.at(0)[0].toString(), QStringLiteral("Заблокировать ноду?"));
    QCOMPARE(confirm.at(0)[1].toString(),
             QStringLiteral("Клиент больше не будет подключаться к ноде Германия-a1b2. Текущее подключение "
                            "прервётся, будет выбрана другая нода."));

    messages.clear();
    const int infoRequests = core.count("client_info");
    card.ban();
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    QCOMPARE(core.count("ban_node"), 1);
    const auto sent = core.requests();
    const auto banRequest = std::find_if(sent.begin(), sent.end(), [](const auto& r) { return r.cmd == "ban_node"; });
    QCOMPARE(QString::fromStdString(banRequest->data.dump()), QStringLiteral("\"a1b2\""));
    QCOMPARE(messageAt(messages, 0).text, QStringLiteral("Нода заблокирована: Германия-a1b2"));
    QCOMPARE(messageAt(messages, 0).role, QStringLiteral("primary"));
    QCOMPARE(messageAt(messages, 0).durationMs, 3000);
    // The client information is asked for again at once (the fast poll ticker is not fired here).
    QTRY_VERIFY_WITH_TIMEOUT(core.count("client_info") > infoRequests, kWaitMs);

    // A refusal shows the core's text.
    core.setReply("ban_node", {200, R"({"error":"node is not active"})"});
    messages.clear();
    card.requestBan();
    card.ban();
    QTRY_COMPARE_WITH_TIMEOUT(messages.count(), 1, kWaitMs);
    QCOMPARE(messageAt(messages, 0).text, QStringLiteral("Ошибка: node is not active"));
    QCOMPARE(messageAt(messages, 0).role, QStringLiteral("error"));
  }

  void routingSaveWritesTheCacheThenSendsTheRules() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    QSettings().remove(QLatin1String(kExitSettingsKey));
    attach(core);
    QTRY_VERIFY_WITH_TIMEOUT(RoutingRulesState::instance().last().has_value(), kWaitMs);
    RoutingSettingsModel model;
    QSignalSpy messages(&model, &RoutingSettingsModel::message);
    QSignalSpy updated(&RoutingRulesState::instance(), &RoutingRulesState::updated);
    QVERIFY(!model.loading());

    model.setCountryAction("DE", "blocked");
    model.addDomain("a.example", "direct");
    model.addExit("domain", " b.example ", "NL");
    model.setExitDefault("SE");
    model.save();
    // The exit part is in the cache before the core has answered.
    const auto cached = loadExitSettings();
    QVERIFY(cached.ok());
    QCOMPARE(cached->defaultCountry, QStringLiteral("SE"));
    QCOMPARE(cached->rules, (QList<ExitRoutingRule>{{"domain", "b.example", "NL"}}));

    QTRY_COMPARE_WITH_TIMEOUT(countText(messages, QStringLiteral("Настройки сохранены")), 1, kWaitMs);
    QCOMPARE(updated.count(), 1);
    const auto sent = core.requests();
    const auto save = std::find_if(sent.rbegin(), sent.rend(),
                                   [](const auto& r) { return r.cmd == "routing_rules" && !r.data.is_null(); });
    QVERIFY(save != sent.rend());
    QCOMPARE(save->data.at("lock_countries"), nlohmann::ordered_json::array({"DE"}));
    QCOMPARE(save->data.at("return_domains"),
             (nlohmann::ordered_json{{"a.example", nlohmann::ordered_json::object()}}));
    QCOMPARE(save->data.at("exit_default_country"), nlohmann::ordered_json("SE"));
    QCOMPARE(save->data.at("exit_rules").at(0).at("match_value"), nlohmann::ordered_json("b.example"));
    // The core's answer was published and reloaded the page.
    QTRY_COMPARE_WITH_TIMEOUT(model.screen().domains, (QList<ValueRule>{{"a.example", "direct"}}), kWaitMs);

    // A cache that cannot be written stops Save before anything is sent.
    const QString file = QSettings().fileName();
    QVERIFY(QFile::remove(file));
    QVERIFY(QDir().mkpath(file));
    const int rulesRequests = core.count("routing_rules");
    messages.clear();
    model.save();
    QCOMPARE(messages.count(), 1);
    QCOMPARE(messageAt(messages, 0).text, QStringLiteral("Не удалось сохранить настройки выхода"));
    settle();
    QCOMPARE(core.count("routing_rules"), rulesRequests);
    QVERIFY(QDir(file).removeRecursively());
  }

  void noNodesNoticeAndExitChoices() {
    ManualClock clock;
    FakeCore core;  // has nodes in DE and NL
    QVERIFY(core.listen());
    ClientState::instance().start(adaptorFor(core));
    RoutingSettingsModel model;
    QSignalSpy messages(&model, &RoutingSettingsModel::message);

    // Before the node information has arrived nothing is marked and nothing said.
    model.setExitDefault("FR");
    QCOMPARE(messages.count(), 0);
    QVERIFY(!model.exitCountryOptions("", "Автоматически").toList().at(1).toMap().value("muted").toBool());

    QTRY_VERIFY_WITH_TIMEOUT(model.nodeInfoKnown(), kWaitMs);
    model.setExitDefault("DE");
    QCOMPARE(messages.count(), 0);
    model.setCountryExit("US", "FR");
    QCOMPARE(messages.count(), 1);
    QVERIFY(messageAt(messages, 0).text.startsWith(QStringLiteral("В выбранной стране сейчас нет нод.")));
    QCOMPARE(messageAt(messages, 0).durationMs, 6000);
    QCOMPARE(model.exitCountryFor("US"), QStringLiteral("FR"));  // the choice stays

    // The empty choice, an unlisted current value, the countries with nodes, then the rest, muted.
    const QVariantList options = model.exitCountryOptions("xx", "Базовое правило").toList();
    QCOMPARE(options.size(), 1 + 1 + allCountries().size());
    const auto option = [&](int i) { return options.at(i).toMap(); };
    QCOMPARE(option(0).value("code").toString(), QString());
    QCOMPARE(option(0).value("text").toString(), QStringLiteral("Базовое правило"));
    QCOMPARE(option(1).value("code").toString(), QStringLiteral("xx"));
    QCOMPARE(option(1).value("text").toString(), QStringLiteral("XX"));
    QCOMPARE(option(2).value("code").toString(), QStringLiteral("DE"));
    QCOMPARE(option(3).value("code").toString(), QStringLiteral("NL"));
    QVERIFY(!option(3).value("muted").toBool());
    QCOMPARE(option(4).value("code").toString(), QStringLiteral("AE"));
    QCOMPARE(option(4).value("text").toString(), QStringLiteral("ОАЭ (Нет нод)"));
    QVERIFY(option(4).value("muted").toBool());
  }
};

QTEST_GUILESS_MAIN(PageModelsTest)
#include "pagemodels_test.moc"
