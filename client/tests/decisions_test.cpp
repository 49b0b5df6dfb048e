// Why traffic goes where it goes, as the window shows it, against a real HTTP stand-in of the core: the
// replies of "explain", "connections", "rule_hits" and "selection" decoded; the stores that read them only
// while a screen shows them; the words for decisions and rules; the check field, the connections page with
// its filters and its hand-over to the routing page, the rules' hit counts and the rule brought into view;
// the selection popover. Runs with the Russian interface, so the texts are the sources.
#include <QSignalSpy>
#include <QtTest>

#include "decisionmodels.h"
#include "fakecore.h"
#include "fakecore_adaptor.h"
#include "lang.h"
#include "logservice.h"
#include "manualticker.h"
#include "routingmodels.h"
#include "stores.h"

using namespace std::chrono_literals;
using namespace veyra::client;
using veyra::client::test::adaptorFor;
using veyra::client::test::FakeCore;
using veyra::client::test::ManualClock;

namespace {

// Drives decoders, stores and page models from prepared JSON replies, either parsed directly or
// served by a FakeCore over HTTP. The stores are process-wide singletons, so a case points them at
// its own core with start() and gives back each watch() or setActive(true) before it ends; a
// watcher left behind would keep the store polling in later cases. ManualClock replaces waiting
// for poll intervals: a case fires the ticker itself and then counts the requests the core
// received. Things that should happen are awaited up to this limit, while things that should not
// happen are checked after settle().
constexpr int kWaitMs = 5000;

// Keeps the event loop running for a fixed time. It backs the checks that something did not
// happen, where there is no event to wait for; it also gives a request time to reach the core.
void settle(int ms = 200) { QTest::qWait(ms); }

// The status is 200 even for bodies that carry an "error" member, so a refusal by the core has to
// be recognised from the body.
FakeCore::Reply json(const char* body, int delayMs = 0) { return {200, QByteArray(body), delayMs}; }

Json parsed(const char* text) { return Json::parse(text); }

// The log is shared by the whole process and may already hold matching entries, so callers compare
// the count before and after instead of expecting an absolute number.
int errorsStartingWith(const QString& prefix) {
  int n = 0;
  for (const auto& e : LogService::instance().entries()) {
    if (e.level == QLatin1String("ERROR") && e.message.startsWith(prefix)) ++n;
  }
  return n;
}

// Four flows, listed newest first, that cover the cases the page tells apart: decisions 1, 2, 3
// and 2, named and unnamed sites, IPv4 and IPv6, and an ICMP flow with port 0. Several cases rely
// on this order and on the exact count, so a flow added here changes their expected rows and
// totals.
const char* kFlows = R"({"now": 1700000060000, "connections": [
  {"proto": "tcp", "address": "203.0.113.5", "port": 443, "name": "www.example.com", "decision": 1,
   "rule": {"list": "return_domains", "entry": "example.com"}, "bytes_out": 1536, "bytes_in": 1048576,
   "first_seen": 1700000000000, "last_seen": 1700000059000},
  {"proto": "udp", "address": "2001:db8::7", "port": 53, "name": "", "decision": 2,
   "rule": {"list": "dns", "entry": ""}, "bytes_out": 60, "bytes_in": 120,
   "first_seen": 1699999990000, "last_seen": 1699999991000},
  {"proto": "tcp", "address": "198.51.100.9", "port": 80, "name": "", "decision": 3,
   "rule": {"list": "lock_cidrs", "entry": "198.51.100.0/24"}, "bytes_out": 0, "bytes_in": 0,
   "first_seen": 1699999900000, "last_seen": 1699999900000},
  {"proto": "icmp", "address": "192.0.2.44", "port": 0, "name": "ping.example.org", "decision": 2,
   "rule": {"list": "default", "entry": ""}, "bytes_out": 84, "bytes_in": 84,
   "first_seen": 1699999800000, "last_seen": 1699999800000}]})";

}  // namespace

// Cases with a matching _data slot run once per row of it. QCOMPARE, QVERIFY and the QTRY macros
// return from the slot on failure, so the clean-up lines after them are then skipped and a later
// case may fail as a consequence.
class DecisionsTest : public QObject {
  Q_OBJECT

 private slots:
  // The expected texts below are Russian literals. Checking the language first makes a wrong setup
  // fail here, with a clear cause, and not as dozens of text mismatches.
  void initTestCase() { QCOMPARE(currentLanguage(), QStringLiteral("ru")); }

  // ---- Records

  void repliesDecode_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("body");
    // The whole message is compared, including the path to the bad member, so rewording a decoder
    // error means updating these rows.
    QTest::addColumn<QString>("error");  // "" when it decodes
    QTest::newRow("explain, a name with an address") << "explain" << R"({"target":"www.example.com","is_address":false,"decision":1,
        "rule":{"list":"return_countries","entry":"DE"},"learned_from":{"name":"www.example.com","country":"DE"},
        "seen_in_dns":true,"resolved":false,"addresses":[{"address":"203.0.113.5","decision":1,
        "rule":{"list":"return_countries","entry":"DE"},"learned_from":null}]})" << "";
    QTest::newRow("explain without a rule") << "explain" << R"({"target":"a","decision":1})" << R"(member "rule": missing)";
    QTest::newRow("explain, a rule without its list") << "explain" << R"({"target":"a","decision":1,"rule":{"entry":"x"}})"
                                                      << R"(member "rule": member "list": missing)";
    // The expected text shows how errors nest: each level adds its own prefix, from the outer
    // member through the element index to the value that failed. Here "decision" is the string
    // "1", and it is not converted to a number.
    QTest::newRow("explain, an address of another shape") << "explain"
        << R"({"target":"a","decision":1,"rule":{"list":"default","entry":""},"addresses":[{"address":"x","decision":"1","rule":{"list":"default"}}]})"
        << R"(member "addresses": element 0: member "decision": expected integer)";
    QTest::newRow("connections") << "connections" << kFlows << "";
    QTest::newRow("connections without its list") << "connections" << R"({"now":1})" << R"(member "connections": missing)";
    QTest::newRow("rule hits") << "hits" << R"({"since":5,"hits":{"return_domains":{"example.com":3},"default":12}})" << "";
    // Both forms are valid under "hits": an object for a list that has entries, and a bare integer
    // for a rule without any, such as "default". A string is neither, hence the two types named in
    // the message.
    QTest::newRow("rule hits, a count as text") << "hits" << R"({"since":5,"hits":{"default":"12"}})"
                                                << R"(member "hits": member "default": expected object or integer)";
    QTest::newRow("rule hits, an entry's count as text") << "hits" << R"({"since":5,"hits":{"lock_ips":{"192.0.2.1":"x"}}})"
        << R"(member "hits": member "lock_ips": member "192.0.2.1": expected integer)";
    // A null time is a valid reply, meaning that no selection has been made yet.
    QTest::newRow("selection before the first") << "selection"
        << R"({"time":null,"preferred_country":"","chosen":"","reason":"","fallback":false,"candidates":[]})" << "";
    QTest::newRow("selection, a connect time as text") << "selection"
        << R"({"time":1,"candidates":[{"hash":"a1","connect_ms":["12"]}]})"
        << R"(member "candidates": element 0: member "connect_ms": element 0: expected number)";
  }
  // Passes the body to the decoder named by the row and compares the error text. Success is turned
  // into an empty string, so one comparison serves both good and bad rows.
  void repliesDecode() {
    QFETCH(QString, kind);
    QFETCH(QString, body);
    QFETCH(QString, error);
    const Json obj = Json::parse(body.toStdString());
    std::optional<veyra::Error> failure;
    // Generic because the four decoders return different result types; only the error, which they
    // have in common, is kept.
    const auto take = [&](const auto& result) {
      if (!result) failure = result.error();
    };
    // The last branch takes whatever kind is left, so a mistyped kind in a row would be decoded as
    // a selection.
    if (kind == "explain") take(Explanation::fromJson(obj));
    else if (kind == "connections") take(Connections::fromJson(obj));
    else if (kind == "hits") take(RuleHits::fromJson(obj));
    else take(Selection::fromJson(obj));
    QCOMPARE(failure ? QString::fromStdString(failure->message()) : QString(), error);
  }

  void decodedValues() {
    const auto e = Explanation::fromJson(parsed(R"({"target":"www.example.com","is_address":false,"decision":1,
        "rule":{"list":"return_countries","entry":"DE"},"learned_from":{"name":"www.example.com","country":"DE"},
        "seen_in_dns":true,"addresses":[{"address":"203.0.113.5","decision":3,"rule":{"list":"lock_ips","entry":"203.0.113.5"}}]})"));
    QVERIFY(e);
    QCOMPARE(e->rule, (RuleRef{"return_countries", "DE"}));
    QCOMPARE(e->learnedFrom, std::optional(LearnedFrom{"www.example.com", "DE"}));
    // "resolved" is absent from this reply and reads as false: a missing optional member falls
    // back to a default and is not an error.
    QVERIFY(e->seenInDns && !e->resolved);
    QCOMPARE(e->addresses.size(), 1);
    QCOMPARE(e->addresses[0].decision, 3);
    // Here "learned_from" is missing altogether, while other replies in these cases send it as
    // null. Missing decodes to an empty optional.
    QVERIFY(!e->addresses[0].learnedFrom);

    const auto c = Connections::fromJson(parsed(kFlows));
    QVERIFY(c);
    QCOMPARE(c->flows.size(), 4);
    QCOMPARE(c->flows[0].bytesIn, 1048576);
    // An empty name stays empty in the decoded record. Falling back to the address is left to
    // flowRow.
    QCOMPARE(c->flows[1].name, QString());
    QCOMPARE(c->flows[2].rule, (RuleRef{"lock_cidrs", "198.51.100.0/24"}));

    const auto h = RuleHits::fromJson(parsed(R"({"since":5,"hits":{"return_domains":{"example.com":3},"default":12,"private":4}})"));
    QVERIFY(h);
    QCOMPARE(h->count("return_domains", "example.com"), 3);
    // A rule the core did not mention counts as 0, whether its list is known and the entry is not,
    // or the whole list is absent as with "lock_ips" below.
    QCOMPARE(h->count("return_domains", "other.com"), 0);
    QCOMPARE(h->count("default"), 12);
    QCOMPARE(h->count("lock_ips", "192.0.2.1"), 0);

    const auto s = Selection::fromJson(parsed(R"({"time":null,"candidates":[]})"));
    QVERIFY(s && !s->timeMs);
    const auto s2 = Selection::fromJson(parsed(R"({"time":1700000000000,"chosen":"a1","candidates":[
        {"hash":"a1","country":"DE","source":"stored","connect_ms":[12.5,13],"banned":false,"quarantine_s":0,"chosen":true,"note":"fastest"}]})"));
    QVERIFY(s2);
    QCOMPARE(s2->timeMs, std::optional<qint64>(1700000000000));
    // Whole numbers and fractions may be mixed in one array; 13 is read as 13.0.
    QCOMPARE(s2->candidates[0].connectMs, (QList<double>{12.5, 13.0}));
  }

  // ---- Words

  void ruleWords_data() {
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("text");
    // The last three columns are the RuleSpot, the place of the rule on the routing page. All
    // three empty means the page has no row for it.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("action");
    QTest::newRow("direct domain") << "return_domains" << "example.com" << "Домены — Напрямую: example.com"
                                   << "domain" << "example.com" << "direct";
    QTest::newRow("blocked network") << "lock_cidrs" << "10.0.0.0/8" << "IP/CIDR — Заблокировать: 10.0.0.0/8"
                                     << "ip" << "10.0.0.0/8" << "blocked";
    QTest::newRow("tunnelled address") << "to_tun_ips" << "203.0.113.5" << "IP/CIDR — Через Veyra: 203.0.113.5"
                                       << "ip" << "203.0.113.5" << "through";
    // The code arrives in lower case and comes out as "DE" in both the text and the spot, so
    // matching it against the page's countries does not depend on how the core writes it.
    QTest::newRow("direct country") << "return_countries" << "de" << "Страны — Напрямую: Германия (DE)"
                                    << "country" << "DE" << "direct";
    // A code with no known country name is shown by itself, without the parentheses, and still
    // leads to a spot.
    QTest::newRow("unlisted country") << "lock_countries" << "XX" << "Страны — Заблокировать: XX"
                                      << "country" << "XX" << "blocked";
    // The default rule has a kind but neither value nor action: it can be pointed at, yet it is
    // not a row of any list.
    QTest::newRow("default") << "default" << "" << "Базовое правило" << "default" << "" << "";
    QTest::newRow("private") << "private" << "" << "Локальный адрес — всегда напрямую" << "" << "" << "";
    QTest::newRow("dns") << "dns" << "" << "DNS-запрос — всегда через Veyra" << "" << "" << "";
    QTest::newRow("check host") << "check_host" << "captive.apple.com"
                                << "Проверка сети — всегда через Veyra: captive.apple.com" << "" << "" << "";
    // A newer core may report a list this window has no words for. The raw list and entry are
    // shown and no link is offered.
    QTest::newRow("a list this window does not know") << "exit_domains" << "a.b" << "exit_domains: a.b" << "" << "" << "";
    // The list is known, but with no entry there is no row to find, so the spot stays empty
    // although the text still names the list.
    QTest::newRow("a listed rule without its entry") << "lock_domains" << "" << "Домены — Заблокировать: " << "" << "" << "";
  }
  void ruleWords() {
    QFETCH(QString, list);
    QFETCH(QString, entry);
    QFETCH(QString, text);
    QFETCH(QString, kind);
    QFETCH(QString, value);
    QFETCH(QString, action);
    QCOMPARE(ruleText({list, entry}), text);
    QCOMPARE(ruleSpot({list, entry}), (RuleSpot{kind, value, action}));
  }

  void decisionWords() {
    QCOMPARE(decisionLook(1), (DecisionLook{"direct", "🔵 Напрямую"}));
    QCOMPARE(decisionLook(2), (DecisionLook{"through", "🟢 Через Veyra"}));
    QCOMPARE(decisionLook(3), (DecisionLook{"blocked", "🔴 Заблокировать"}));
    // A number outside 1 to 3 has no action, so it matches none of the named decisions.
    QCOMPARE(decisionLook(0).action, QString());
    QCOMPARE(addressWithPort("203.0.113.5", 443), QStringLiteral("203.0.113.5:443"));
    // The brackets keep the port apart from the colons of an IPv6 address; without them
    // "2001:db8::7:53" would read as a longer address.
    QCOMPARE(addressWithPort("2001:db8::7", 53), QStringLiteral("[2001:db8::7]:53"));
    // Port 0 stands for a flow without ports, such as the ICMP one in kFlows, and is left out.
    QCOMPARE(addressWithPort("192.0.2.44", 0), QStringLiteral("192.0.2.44"));
    QCOMPARE(learnedText({"www.example.com", "de"}), QStringLiteral("Из DNS-ответа для www.example.com (Германия)"));
    QCOMPARE(learnedText({"www.example.com", ""}), QStringLiteral("Из DNS-ответа для www.example.com"));
  }

  // ---- The stores read while watched

  void watchedStorePollsOnlyWhileWatched() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("connections", json(kFlows));
    auto& store = ConnectionsState::instance();
    store.start(adaptorFor(core));
    settle();
    QCOMPARE(core.count("connections"), 0);  // nobody shows the flows
    // In this case clock.with() tells whether the store is polling: it should find a ticker at
    // this interval only while somebody watches.
    QVERIFY(!clock.with(kWatchedPollInterval));

    store.watch();
    QTRY_COMPARE_WITH_TIMEOUT(core.count("connections"), 1, kWaitMs);  // at once
    QTRY_VERIFY_WITH_TIMEOUT(store.last().has_value(), kWaitMs);
    QVERIFY(clock.with(kWatchedPollInterval));
    // Stands in for the interval passing. The count of exactly 2 afterwards shows that one tick
    // leads to one request.
    clock.fire(kWatchedPollInterval);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("connections"), 2, kWaitMs);

    store.watch();  // a second screen
    store.unwatch();
    QVERIFY(clock.with(kWatchedPollInterval));  // one still shows them
    settle();
    QCOMPARE(core.count("connections"), 2);  // a second watcher does not ask again
    store.unwatch();
    QVERIFY(!clock.with(kWatchedPollInterval));
    store.unwatch();  // one too many changes nothing
    // The count stops at zero. If it could fall to -1, the next watch() would bring it to 0 and a
    // visible screen would get no data.
    QCOMPARE(store.watchers(), 0);
  }

  void watchedStoreAsksOnceAtATimeAndDropsAnOldCore() {
    ManualClock clock;
    FakeCore slow, other;
    QVERIFY(slow.listen() && other.listen());
    // The reply is held for 600 ms, long enough for both ticks below to fire while the first
    // request is still unanswered.
    slow.setReply("connections", json(kFlows, 600));
    other.setReply("connections", json(R"({"now":1,"connections":[]})"));
    auto& store = ConnectionsState::instance();
    store.start(adaptorFor(slow));
    store.watch();
    QTRY_COMPARE_WITH_TIMEOUT(slow.count("connections"), 1, kWaitMs);
    clock.fire(kWatchedPollInterval);
    clock.fire(kWatchedPollInterval);
    settle(100);
    QCOMPARE(slow.count("connections"), 1);  // the first is still on its way

    // The window moves to another core while the slow one's reply is on its way: asked at once, and the
    // old reply is never shown.
    store.start(adaptorFor(other));
    QTRY_COMPARE_WITH_TIMEOUT(other.count("connections"), 1, kWaitMs);
    // Longer than the 600 ms delay, so the old core's reply would have arrived by now if it were
    // still accepted.
    settle(800);
    QVERIFY(store.last().has_value());
    // The slow core's reply holds four flows and the other's none, so an empty list proves which
    // of the two is kept.
    QCOMPARE(store.last()->flows.size(), 0);
    store.unwatch();
  }

  void watchedStoreKeepsItsErrorAndLogsItOnce() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("rule_hits", json(R"({"error":"unknown command"})"));
    auto& store = RuleHitsState::instance();
    store.start(adaptorFor(core));
    // Taken before watch(), because watching sends the first request at once and its failure is
    // logged.
    const int before = errorsStartingWith("rule hits update failed: ");
    store.watch();
    QTRY_COMPARE_WITH_TIMEOUT(store.error(), QStringLiteral("unknown command"), kWaitMs);
    for (int i = 0; i < 3; ++i) {
      clock.fire(kWatchedPollInterval);
      // watch() made request 1, so the tick of pass i leads to request i + 2: 2, 3 and 4. Waiting
      // for each keeps the ticks from running into one another.
      QTRY_COMPARE_WITH_TIMEOUT(core.count("rule_hits"), i + 2, kWaitMs);
    }
    settle(100);
    // Four requests failed with the same text, yet the log grew by one entry; polling a core that
    // lacks the command must not flood it.
    QCOMPARE(errorsStartingWith("rule hits update failed: "), before + 1);
    core.setReply("rule_hits", json(R"({"since":1,"hits":{"default":2}})"));
    clock.fire(kWatchedPollInterval);
    QTRY_VERIFY_WITH_TIMEOUT(store.last().has_value(), kWaitMs);
    // A good reply clears the error, so the screen does not show an old failure beside fresh data.
    QCOMPARE(store.error(), QString());
    store.unwatch();
  }

  void ruleHitsAreReadAgainWhenTheRulesChange() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("rule_hits", json(R"({"since":1,"hits":{}})"));
    // Both stores get the same adaptor, so the rules and their counts come from one core.
    auto adaptor = adaptorFor(core);
    RoutingRulesState::instance().start(adaptor);
    RuleHitsState::instance().start(adaptor);
    QTRY_VERIFY_WITH_TIMEOUT(RoutingRulesState::instance().last().has_value(), kWaitMs);
    settle();
    QCOMPARE(core.count("rule_hits"), 0);  // not watched: a publication asks nothing
    RuleHitsState::instance().watch();
    QTRY_COMPARE_WITH_TIMEOUT(core.count("rule_hits"), 1, kWaitMs);
    // The clock is never fired in this case, so the second request can only have been caused by
    // the rules store publishing.
    RoutingRulesState::instance().update(std::nullopt);
    QTRY_COMPARE_WITH_TIMEOUT(core.count("rule_hits"), 2, kWaitMs);
    RuleHitsState::instance().unwatch();
  }

  // ---- The check field

  void checkShowsTheDecisionTheRuleAndTheAddresses() {
    FakeCore core;
    QVERIFY(core.listen());
    // The name itself goes direct while its first address is blocked, so the checks below can tell
    // whether each address shows its own decision and rule or merely repeats those of the name.
    core.setReply("explain", json(R"({"target":"www.example.com","is_address":false,"decision":1,
        "rule":{"list":"return_domains","entry":"example.com"},"learned_from":null,"seen_in_dns":false,"resolved":true,
        "addresses":[{"address":"203.0.113.5","decision":3,"rule":{"list":"lock_cidrs","entry":"203.0.113.0/24"},
                      "learned_from":{"name":"www.example.com","country":"NL"}},
                     {"address":"192.168.1.5","decision":1,"rule":{"list":"private","entry":""},"learned_from":null}]})"));
    // The model is given no adaptor of its own; starting this store is what points the check at
    // this FakeCore.
    CoreInfoState::instance().start(adaptorFor(core));
    SiteCheckModel check;
    check.check("   ");
    settle(100);
    QCOMPARE(core.count("explain"), 0);  // nothing to ask about

    check.check("  www.example.com ");
    // Checked before the event loop runs again, so busy() must be set inside check() itself and
    // not when the reply arrives.
    QVERIFY(check.busy());
    QTRY_VERIFY_WITH_TIMEOUT(check.hasResult(), kWaitMs);
    QVERIFY(!check.busy());
    const auto requests = core.requests();
    // Picked out by command because the list holds every request the core received, not just those
    // of the check field.
    const auto sent = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.cmd == "explain"; });
    // The surrounding spaces are gone from the target, and "resolve" asks the core to look the
    // name up if it has to.
    QCOMPARE(sent->data, Json::parse(R"({"target":"www.example.com","resolve":true})"));

    const QVariantMap r = check.result();
    QCOMPARE(r["decisionText"].toString(), QStringLiteral("🔵 Напрямую"));
    QCOMPARE(r["action"].toString(), QStringLiteral("direct"));
    QCOMPARE(r["ruleText"].toString(), QStringLiteral("Домены — Напрямую: example.com"));
    QCOMPARE(r["ruleList"].toString(), QStringLiteral("return_domains"));
    QVERIFY(r["canShowRule"].toBool());
    // Exactly one note: "resolved" is true, while "seen_in_dns" is false and "learned_from" is
    // null, so those two add nothing.
    QCOMPARE(r["notes"].toStringList(), QStringList{"Имя найдено проверочным запросом"});
    const QVariantList addresses = r["addresses"].toList();
    QCOMPARE(addresses.size(), 2);
    const QVariantMap first = addresses[0].toMap();
    QCOMPARE(first["decisionText"].toString(), QStringLiteral("🔴 Заблокировать"));
    QCOMPARE(first["ruleText"].toString(), QStringLiteral("IP/CIDR — Заблокировать: 203.0.113.0/24"));
    QCOMPARE(first["learned"].toString(), QStringLiteral("Из DNS-ответа для www.example.com (Нидерланды)"));
    const QVariantMap second = addresses[1].toMap();
    QCOMPARE(second["ruleText"].toString(), QStringLiteral("Локальный адрес — всегда напрямую"));
    QVERIFY(!second["canShowRule"].toBool());  // no list on the page holds it
    QCOMPARE(r["moreText"].toString(), QString());
  }

  void checkShowsAFewAddressesAndCountsTheRest() {
    FakeCore core;
    QVERIFY(core.listen());
    Json reply = Json::parse(R"({"target":"cdn.example","decision":2,"rule":{"list":"default","entry":""},"addresses":[]})");
    for (int i = 1; i <= 6; ++i) {
      reply["addresses"].push_back(
          {{"address", "192.0.2." + std::to_string(i)}, {"decision", 2}, {"rule", {{"list", "default"}, {"entry", ""}}}});
    }
    core.setReply("explain", {200, QByteArray::fromStdString(reply.dump())});
    CoreInfoState::instance().start(adaptorFor(core));
    SiteCheckModel check;
    check.check("cdn.example");
    QTRY_VERIFY_WITH_TIMEOUT(check.hasResult(), kWaitMs);
    const QVariantList shown = check.result()["addresses"].toList();
    QCOMPARE(shown.size(), 4);
    QCOMPARE(shown[3].toMap()["address"].toString(), QStringLiteral("192.0.2.4"));
    QCOMPARE(check.result()["moreText"].toString(), QStringLiteral("Ещё адресов: 2"));
    // The cut applies to the displayed map alone; the decoded verdict keeps all six addresses.
    QCOMPARE(check.verdict()->addresses.size(), 6);
  }

  void checkShowsTheCoresRefusalAndTheNewestQuestion() {
    FakeCore core;
    QVERIFY(core.listen());
    CoreInfoState::instance().start(adaptorFor(core));
    SiteCheckModel check;
    core.setReply("explain", json(R"({"error":"invalid target"})"));
    check.check("bad name!");
    QTRY_VERIFY_WITH_TIMEOUT(!check.busy(), kWaitMs);
    QCOMPARE(check.error(), QStringLiteral("Ошибка: invalid target"));
    // A refusal ends the busy state and sets the error but leaves no result, so the page cannot
    // show a verdict beside it.
    QVERIFY(!check.hasResult());

    // A slow answer to the first question arrives after the answer to the second: the second stays.
    core.setReply("explain", json(R"({"target":"a.example","decision":3,"rule":{"list":"lock_domains","entry":"a.example"}})", 500));
    check.check("a.example");
    // Gives the first question time to reach the core and pick up the 500 ms reply before that
    // reply is replaced for the second question.
    settle(100);
    core.setReply("explain", json(R"({"target":"192.0.2.1","is_address":true,"decision":2,"rule":{"list":"default","entry":""}})"));
    check.check("192.0.2.1");
    QTRY_VERIFY_WITH_TIMEOUT(check.hasResult(), kWaitMs);
    // Outlasts the first answer's 500 ms delay. If late answers were not dropped, "a.example"
    // would have replaced the result by the time of the checks below.
    settle(700);
    QCOMPARE(check.result()["target"].toString(), QStringLiteral("192.0.2.1"));
    QCOMPARE(check.result()["ruleText"].toString(), QStringLiteral("Базовое правило"));
    QCOMPARE(check.error(), QString());
    check.clear();
    QVERIFY(!check.hasResult());
  }

  // ---- The connections page

  void flowRowsSayWhereEachFlowWent() {
    const auto c = Connections::fromJson(parsed(kFlows));
    QVERIFY(c);
    const QVariantMap named = flowRow(c->flows[0], c->nowMs);
    QCOMPARE(named["site"].toString(), QStringLiteral("www.example.com"));
    QCOMPARE(named["endpoint"].toString(), QStringLiteral("203.0.113.5:443"));
    QCOMPARE(named["proto"].toString(), QStringLiteral("TCP"));
    QCOMPARE(named["decisionText"].toString(), QStringLiteral("🔵 Напрямую"));
    QCOMPARE(named["ruleText"].toString(), QStringLiteral("Домены — Напрямую: example.com"));
    // Sizes use steps of 1024 and two decimals: 1536 / 1024 = 1.50 KB, and 1048576 / 1024 / 1024 =
    // 1.00 MB.
    QCOMPARE(named["bytesOut"].toString(), QStringLiteral("1.50 KB"));
    QCOMPARE(named["bytesIn"].toString(), QStringLiteral("1.00 MB"));
    // Measured from "first_seen" to the core's own "now": 1700000060000 - 1700000000000 = 60000
    // ms, one minute. Counting from "last_seen" would give one second. Using the core's clock
    // keeps the age right when this machine's clock differs.
    QCOMPARE(named["age"].toString(), QStringLiteral("1 мин"));
    const QVariantMap bare = flowRow(c->flows[1], c->nowMs);
    QCOMPARE(bare["site"].toString(), QStringLiteral("2001:db8::7"));  // no name: the address
    QCOMPARE(bare["endpoint"].toString(), QStringLiteral("[2001:db8::7]:53"));
  }

  void flowFilters_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decision");
    QTest::addColumn<QStringList>("sites");
    QTest::newRow("everything, newest first") << "" << "all"
                                              << QStringList{"www.example.com", "2001:db8::7", "198.51.100.9", "ping.example.org"};
    QTest::newRow("by name, any case") << "EXAMPLE" << "all" << QStringList{"www.example.com", "ping.example.org"};
    QTest::newRow("by address") << "198.51" << "all" << QStringList{"198.51.100.9"};
    // The address is searched even when the row displays a name, so this flow is found although
    // its site text does not contain the filter.
    QTest::newRow("an address of a named flow") << "203.0.113" << "all" << QStringList{"www.example.com"};
    QTest::newRow("through the node") << "" << "through" << QStringList{"2001:db8::7", "ping.example.org"};
    // A filter made only of spaces counts as no filter, so the decision alone selects the row.
    QTest::newRow("blocked") << "  " << "blocked" << QStringList{"198.51.100.9"};
    // The filters are combined with "and": "ping" matches ping.example.org, but that flow has
    // decision 2, so "direct" leaves nothing.
    QTest::newRow("both filters") << "ping" << "direct" << QStringList{};
  }
  void flowFilters() {
    QFETCH(QString, text);
    QFETCH(QString, decision);
    QFETCH(QStringList, sites);
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("connections", json(kFlows));
    ConnectionsState::instance().start(adaptorFor(core));
    ConnectionsModel page;
    // Both filters are set before the page becomes active, so they must also hold for data that
    // arrives later.
    page.setFilterText(text);
    page.setDecisionFilter(decision);
    // The store is shared and held flows in earlier rows and cases; a new page must not present
    // them as its own.
    QVERIFY(!page.loaded());
    page.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(page.loaded(), kWaitMs);
    QStringList shown;
    for (const auto& row : page.rowsModel()->rows()) shown.append(row["site"].toString());
    QCOMPARE(shown, sites);
    // The total counts every flow the core reported, whatever the filters hide, so it is 4 in each
    // row.
    QCOMPARE(page.total(), 4);
    page.setActive(false);
    QCOMPARE(ConnectionsState::instance().watchers(), 0);
  }

  void aRowHandsItsSiteToTheRoutingPage() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("connections", json(kFlows));
    auto adaptor = adaptorFor(core);
    RoutingRulesState::instance().start(adaptor);
    ConnectionsState::instance().start(adaptor);
    // The page and the routing model are never connected to each other here, so the hand-over has
    // to work without the caller wiring them.
    RoutingSettingsModel routing;
    QSignalSpy prefilled(&routing, &RoutingSettingsModel::prefilled);
    ConnectionsModel page;
    page.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(page.loaded(), kWaitMs);

    QVERIFY(page.addRuleFor(0));  // a named flow: its name, for the domain list
    QCOMPARE(prefilled.size(), 1);
    QCOMPARE(prefilled.at(0).at(0).toString(), QStringLiteral("domain"));
    QCOMPARE(routing.drafts()["domain"].toMap()["text"].toString(), QStringLiteral("www.example.com"));

    page.setDecisionFilter("blocked");  // the row numbers are those shown
    QVERIFY(page.addRuleFor(0));
    QCOMPARE(prefilled.at(1).at(0).toString(), QStringLiteral("ip"));
    QCOMPARE(routing.drafts()["ip"].toMap()["text"].toString(), QStringLiteral("198.51.100.9"));
    // Only row 0 exists under this filter. An index past the end returns false and emits no
    // signal, which the unchanged count confirms.
    QVERIFY(!page.addRuleFor(1));
    QCOMPARE(prefilled.size(), 2);

    // The user picks the list and adds it as always: the draft's text becomes a rule.
    routing.setDraftChoice("ip", "direct");
    // The rules are fetched asynchronously, so the case waits for them before adding to the lists.
    QTRY_VERIFY_WITH_TIMEOUT(!routing.loading(), kWaitMs);
    QVERIFY(routing.addDraft("ip"));
    QCOMPARE(routing.screen().ips.last(), (ValueRule{"198.51.100.9", "direct"}));
    page.setActive(false);
  }

  // ---- The routing page: hit counts and the rule brought into view

  void rulesShowTheirHitsAndComeIntoView() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    // example.com is in both the direct and the blocked list, so neither its hits nor its row can
    // be found by value alone; the list has to be part of the key.
    core.setReply("routing_rules", json(R"({"default_decision":2,"return_domains":{"example.com":{},"b.example":{}},
        "lock_domains":{"example.com":{}},"lock_cidrs":["10.0.0.0/8"],"to_tun_ips":["203.0.113.5"],
        "return_countries":["DE"]})"));
    core.setReply("rule_hits", json(R"({"since":1,"hits":{"return_domains":{"example.com":3},"lock_domains":{"example.com":1},
        "lock_cidrs":{"10.0.0.0/8":7},"return_countries":{"DE":2},"default":12,"private":4}})"));
    auto adaptor = adaptorFor(core);
    RoutingRulesState::instance().start(adaptor);
    RuleHitsState::instance().start(adaptor);
    RoutingSettingsModel routing;
    QTRY_VERIFY_WITH_TIMEOUT(!routing.loading(), kWaitMs);
    // The store has been started but nobody watches it. hitsKnown() separates "not read yet" from
    // a count that really is 0.
    QCOMPARE(routing.defaultHits(), 0);  // not shown: not read
    QVERIFY(!routing.hitsKnown());
    routing.setActive(true);
    QTRY_COMPARE_WITH_TIMEOUT(routing.defaultHits(), 12, kWaitMs);
    QVERIFY(routing.hitsKnown());

    // Flattens each row to "value/action=hits", so one comparison covers order, action and count
    // together.
    const auto hitsOf = [](RowsModel* rows) {
      QStringList out;
      for (const auto& row : rows->rows()) {
        out.append(row["value"].toString() + "/" + row["action"].toString() + "=" + row["hits"].toString());
      }
      return out;
    };
    // The direct rows come before the blocked one. The two example.com rows keep their own counts,
    // 3 and 1, and b.example, absent from the reply, shows 0.
    QCOMPARE(hitsOf(routing.domainRows()),
             (QStringList{"b.example/direct=0", "example.com/direct=3", "example.com/blocked=1"}));
    QCOMPARE(hitsOf(routing.ipRows()), (QStringList{"10.0.0.0/8/blocked=7", "203.0.113.5/through=0"}));
    const QVariantList countries = routing.countryRules().toList();
    // Searched by code, so the check does not depend on where the country stands in the list.
    const auto de = std::find_if(countries.begin(), countries.end(),
                                 [](const QVariant& c) { return c.toMap()["code"] == "DE"; });
    QCOMPARE(de->toMap()["hits"].toInt(), 2);

    // The check field's link: the blocked example.com is the third domain row, not the direct one.
    QVariantMap spot = routing.showRule("lock_domains", "example.com");
    QCOMPARE(spot["tab"].toInt(), 1);
    QCOMPARE(spot["index"].toInt(), 2);
    QStringList highlighted;
    for (const auto& row : routing.domainRows()->rows()) highlighted.append(row["highlighted"].toBool() ? "x" : "-");
    QCOMPARE(highlighted, (QStringList{"-", "-", "x"}));
    spot = routing.showRule("lock_cidrs", "10.0.0.0/8");
    QCOMPARE(spot["tab"].toInt(), 2);
    QCOMPARE(spot["index"].toInt(), 0);
    QVERIFY(!routing.domainRows()->rows()[2]["highlighted"].toBool());  // one highlight at a time
    spot = routing.showRule("return_countries", "de");
    QCOMPARE(spot["tab"].toInt(), 0);
    // The returned index is used to look the country up, which ties it to the order of
    // countryRules(): sorting one without the other would highlight the wrong row. The lower-case
    // "de" still finds "DE".
    QCOMPARE(routing.countryRules().toList()[spot["index"].toInt()].toMap()["code"].toString(), QStringLiteral("DE"));
    spot = routing.showRule("default", "");
    QCOMPARE(spot["tab"].toInt(), -1);
    QVERIFY(routing.defaultHighlighted());
    spot = routing.showRule("return_domains", "gone.example");  // not (or no longer) on the page
    // A rule can be deleted between the check and the click on its link, so a missing entry gives
    // index -1 and not an arbitrary row.
    QCOMPARE(spot["index"].toInt(), -1);
    QCOMPARE(routing.showRule("dns", "")["tab"].toInt(), -2);

    routing.setActive(false);
    QCOMPARE(RuleHitsState::instance().watchers(), 0);
  }

  // ---- The selection popover

  void selectionExplainsTheChoice() {
    const auto none = Selection::fromJson(parsed(R"({"time":null,"preferred_country":"","chosen":"","reason":"","fallback":false,"candidates":[]})"));
    QVERIFY(none);
    QVariantMap v = selectionView(*none);
    QVERIFY(!v["known"].toBool());
    // With no selection made there is still a summary to display, so the popover is not left
    // blank.
    QCOMPARE(v["summary"].toString(), QStringLiteral("Нода ещё не выбиралась"));

    // The fixture sets the chosen b2, at 12.5 ms, against two faster nodes that could not be
    // taken: a1 at 9.5 ms is banned and c3 at 5 ms is in quarantine. The last one, d4, has no
    // connect times at all.
    const auto s = Selection::fromJson(parsed(R"({"time":1700000000000,"preferred_country":"DE","chosen":"b2",
        "reason":"fastest of 3","fallback":false,"candidates":[
        {"hash":"a1","country":"DE","source":"stored","connect_ms":[9.5],"banned":true,"quarantine_s":0,"chosen":false,"note":"banned"},
        {"hash":"b2","country":"de","source":"bootstrap","connect_ms":[12.5,13.25],"banned":false,"quarantine_s":0,"chosen":true,"note":"chosen"},
        {"hash":"c3","country":"NL","source":"builtin","connect_ms":[5],"banned":false,"quarantine_s":3600,"chosen":false,"note":"quarantine"},
        {"hash":"d4","country":"","source":"reserve","connect_ms":[],"banned":false,"quarantine_s":0,"chosen":false,"note":"no answer"}]})"));
    QVERIFY(s);
    v = selectionView(*s);
    QVERIFY(v["known"].toBool());
    QCOMPARE(v["preferredText"].toString(), QStringLiteral("Германия"));
    QCOMPARE(v["reason"].toString(), QStringLiteral("fastest of 3"));
    // Faster nodes were banned or held back: the chosen one is the fastest that could be taken.
    QCOMPARE(v["summary"].toString(),
             QStringLiteral("Выбрана: Германия-b2 — самое быстрое подключение среди доступных нод"));
    const QVariantList c = v["candidates"].toList();
    QCOMPARE(c.size(), 4);
    const auto row = [&](int i) { return c[i].toMap(); };
    QCOMPARE(row(0)["stateText"].toString(), QStringLiteral("Заблокирована вами"));
    QCOMPARE(row(0)["sourceText"].toString(), QStringLiteral("Сохранённый список"));
    QVERIFY(row(0)["excluded"].toBool());
    QCOMPARE(row(1)["stateText"].toString(), QStringLiteral("Выбрана"));
    // All measured times are listed, each with at most one decimal: 12.5 stays as it is and 13.25
    // becomes 13.3.
    QCOMPARE(row(1)["connectText"].toString(), QStringLiteral("12.5 / 13.3 мс"));
    QCOMPARE(row(1)["country"].toString(), QStringLiteral("DE"));
    QVERIFY(row(1)["chosen"].toBool() && !row(1)["excluded"].toBool());
    // The remaining quarantine is sent in seconds and shown in larger units: 3600 s is one hour.
    QCOMPARE(row(2)["stateText"].toString(), QStringLiteral("На карантине ещё 1 ч"));
    QCOMPARE(row(3)["stateText"].toString(), QStringLiteral("Не ответила"));
    // An empty list of times is shown as a dash, so it cannot be mistaken for a connection of 0
    // ms.
    QCOMPARE(row(3)["connectText"].toString(), QStringLiteral("—"));
    QCOMPARE(row(3)["sourceText"].toString(), QStringLiteral("Резервная нода"));

    // A slower node was taken although a faster one could have been: no "fastest" claim.
    const auto slower = Selection::fromJson(parsed(R"({"time":1,"preferred_country":"","chosen":"b2","candidates":[
        {"hash":"a1","country":"NL","connect_ms":[5]},{"hash":"b2","country":"DE","connect_ms":[20],"chosen":true}]})"));
    QVERIFY(slower);
    v = selectionView(*slower);
    QCOMPARE(v["summary"].toString(), QStringLiteral("Выбрана: Германия-b2"));
    // An empty preferred country means that the choice is left to the program, and it gets its own
    // wording.
    QCOMPARE(v["preferredText"].toString(), QStringLiteral("Автоматически"));
  }

  void selectionIsReadWhileThePopoverIsOpen() {
    ManualClock clock;
    FakeCore core;
    QVERIFY(core.listen());
    core.setReply("selection", json(R"({"time":1,"chosen":"a1","candidates":[{"hash":"a1","country":"DE","connect_ms":[3],"chosen":true}]})"));
    SelectionState::instance().start(adaptorFor(core));
    SelectionModel popover;
    // The spy is attached before the popover is opened, so the change made by the first reply
    // cannot be missed.
    QSignalSpy changed(&popover, &SelectionModel::changed);
    settle();
    QCOMPARE(core.count("selection"), 0);
    popover.setActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(popover.loaded(), kWaitMs);
    QVERIFY(changed.size() >= 1);
    QCOMPARE(popover.view()["summary"].toString(),
             QStringLiteral("Выбрана: Германия-a1 — самое быстрое подключение среди доступных нод"));
    popover.setActive(false);
    // Fired after the popover has closed: the count staying at 1 shows that closing it ended the
    // polling.
    clock.fire(kWatchedPollInterval);
    settle();
    QCOMPARE(core.count("selection"), 1);
  }
};

// Runs the cases under a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is defined in this .cpp file and not in a header.
QTEST_GUILESS_MAIN(DecisionsTest)
#include "decisions_test.moc"
