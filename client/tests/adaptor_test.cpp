// The command client against a FakeCore over real HTTP on loopback.
#include <memory>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include "adaptor.h"
#include "fakecore.h"

using namespace veyra::client;
using veyra::client::test::FakeCore;

namespace {

// Upper bound for each awaited callback, in milliseconds. It must stay above the longest delay a
// test waits out (1500) and below the 60000 used for a reply that should never come.
constexpr int kWaitMs = 10000;

// What a callback delivered: the result in a comparable text form, or the error.
struct Outcome {
  // Stays 0 until the callback runs. Tests wait for exactly 1, so a callback that runs twice shows
  // up as well as one that never runs.
  int calls = 0;
  QString result;  // "" for calls without a result
  std::optional<QString> error;
};

// Works for maps and lists only: QJsonDocument makes an empty document of any other variant.
// Object keys come out sorted, so expected texts must list them alphabetically, as in
// {"country":…,"hash":…,"label":…}.
QString text(const QVariant& v) { return QString::fromUtf8(QJsonDocument::fromVariant(v).toJson(QJsonDocument::Compact)); }

// The branch is chosen at compile time because QString and QList have no toVariant() of their own.
// A log dump is kept as the raw text, so a test sees exactly what was delivered; a list becomes a
// JSON array in the order received.
template <class T>
QString resultText(const T& r) {
  if constexpr (std::is_same_v<T, QString>) {
    return r;
  } else if constexpr (std::is_same_v<T, QList<BannedNode>>) {
    QVariantList list;
    for (const auto& b : r) list.append(b.toVariant());
    return text(list);
  } else {
    return text(r.toVariant());
  }
}

// The callback shares ownership of the Outcome. A failed QTRY check returns from the test function
// early, and a callback arriving after that still writes into living memory.
template <class T>
ResultCallback<T> recordInto(std::shared_ptr<Outcome> out) {
  return [out](std::optional<T> result, std::optional<QString> error) {
    ++out->calls;
    out->error = std::move(error);
    // Without a result the text stays as it was, so an error leaves it empty.
    if (result) out->result = resultText(*result);
  };
}

// For commands that deliver no value: the result text is never set and so equals the "" that such
// rows give in the outcomes table.
DoneCallback doneInto(std::shared_ptr<Outcome> out) {
  return [out](std::optional<QString> error) {
    ++out->calls;
    out->error = std::move(error);
  };
}

// Calls the Adaptor method named `method`; the callback fills the returned Outcome.
std::shared_ptr<Outcome> call(Adaptor& a, const QString& method) {
  auto out = std::make_shared<Outcome>();
  // For settings and rules, std::nullopt reads and a value stores, both through the same command.
  // An unknown name ends the whole test program through qFatal instead of waiting for a callback
  // that cannot come.
  if (method == "status") a.status(recordInto<Status>(out));
  else if (method == "clientInfo") a.clientInfo(recordInto<ClientInfo>(out));
  else if (method == "hello") a.hello(recordInto<CoreInfo>(out));
  else if (method == "settings") a.settings(std::nullopt, recordInto<Settings>(out));
  else if (method == "setSettings") a.settings(Settings{"ws", "NL", "tun", true, 1081}, recordInto<Settings>(out));
  else if (method == "routingRules") a.routingRules(std::nullopt, recordInto<RoutingRules>(out));
  else if (method == "setRoutingRules") {
    // Must hold the same rules as the "store rules" row of requestFormat_data, which compares the
    // request with them.
    RoutingRules r;
    r.lockIps = {"10.0.0.0/8"};
    a.routingRules(r, recordInto<RoutingRules>(out));
  } else if (method == "logDump") a.logDump(recordInto<QString>(out));
  else if (method == "start") a.start(doneInto(out));
  else if (method == "stop") a.stop(doneInto(out));
  else if (method == "installCore") a.installCore("pa\"ss\\word", doneInto(out));
  else if (method == "bannedNodes") a.bannedNodes(recordInto<QList<BannedNode>>(out));
  else if (method == "banNode") a.banNode("a1b2", recordInto<QList<BannedNode>>(out));
  else if (method == "unbanNode") a.unbanNode("c3d4", recordInto<QList<BannedNode>>(out));
  else qFatal("no such method");
  // Returned while the request is still under way: the caller has to run the event loop until
  // calls becomes 1.
  return out;
}

// The command each method sends.
QString commandOf(const QString& method) {
  // Reading and storing share a command, so a reply set for "settings" also answers setSettings,
  // and one for "routing_rules" also answers setRoutingRules.
  static const QHash<QString, QString> commands{
      {"status", "status"},         {"clientInfo", "client_info"},      {"hello", "hello"},
      {"settings", "settings"},     {"setSettings", "settings"},        {"routingRules", "routing_rules"},
      {"setRoutingRules", "routing_rules"}, {"logDump", "log_dump"},    {"start", "start"},
      {"stop", "stop"},             {"installCore", "router_install"},  {"bannedNodes", "banned_nodes"},
      {"banNode", "ban_node"},      {"unbanNode", "unban_node"}};
  return commands.value(method);
}

// A loopback port nothing listens on.
quint16 closedPort() {
  // Port 0 makes the system pick a free port. The server closes when it goes out of scope, so the
  // number returned was free a moment ago; nothing reserves it afterwards.
  QTcpServer s;
  if (!s.listen(QHostAddress::LocalHost, 0)) return 1;
  return s.serverPort();
}

// Serves both as the fake core's reply and, parsed, as the expected result of the "status" row, so
// the two cannot drift apart.
const char* const kStatusBody =
    R"({"connected":5,"input":100,"output":200,"dns_queries":3,"dns_locked":1,"node_hash":"a1b2",)"
    R"("node_country":"DE","paused":false,"link_up":true,"tunnel_up":true,"all_banned":false})";

}  // namespace

// Qt Test runs init() and cleanup() around every test function and every data row, so each row
// begins with a fresh fake core, no recorded requests and its own Adaptor. The "_data" slots fill
// the table for the function of the same name.
class AdaptorTest : public QObject {
  Q_OBJECT
 private slots:
  void init();
  void cleanup();
  void outcomes_data();
  void outcomes();
  void requestFormat_data();
  void requestFormat();
  void networkErrors();
  void everyRequestHasATimeLimit();
  void overlappingRepliesArriveOutOfOrder();
  void keepsItselfAliveUntilTheCallback();
  void parseBannedNodes_data();
  void parseBannedNodes();
  void availableInstall_data();
  void availableInstall();
  void fakeCoreReadsPipelinedRequestsInPieces();

 private:
  std::unique_ptr<FakeCore> core_;
  // Shared rather than unique because the Adaptor can outlive this reference while a request is
  // pending; keepsItselfAliveUntilTheCallback relies on that.
  std::shared_ptr<Adaptor> adaptor_;
};

void AdaptorTest::init() {
  core_ = std::make_unique<FakeCore>();
  // Must come before port() is read below. If it fails, Qt Test skips the test function.
  QVERIFY(core_->listen());
  // Both ports lead to the same fake core, so its requests() records the commands and the fetch of
  // the router's page alike.
  adaptor_ = Adaptor::create("127.0.0.1", {core_->port(), core_->port()});
}

void AdaptorTest::cleanup() {
  // Gives up only the test's own reference: an Adaptor with a request still pending lives on until
  // that request ends.
  adaptor_.reset();
  core_.reset();
}

// Each row pairs a raw HTTP reply with what the callback must deliver. The order of the checks
// shows in the rows: an error member in the body comes first, then the status code, then the
// parsing of the result.
void AdaptorTest::outcomes_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<int>("status");
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QString>("error");   // exact; "" for success; a trailing "*" compares the prefix only
  QTest::addColumn<QString>("result");  // for successes with a result

  QTest::newRow("core's error member") << "status" << 200 << QByteArray(R"({"error":"no active node"})")
                                       << "no active node" << "";
  QTest::newRow("error member beats the status code") << "banNode" << 500 << QByteArray(R"({"error":"boom"})")
                                                      << "boom" << "";
  // A value that is not text is reported as its JSON text: 5 becomes "5".
  QTest::newRow("error member that is not text") << "start" << 200 << QByteArray(R"({"error":5})") << "5" << "";
  // An empty error text does not count as an error, so the body itself is the log. Only the
  // whitespace around it is removed: the leading " \n" and the trailing "\r\n".
  QTest::newRow("empty error member is success, body trimmed")
      << "logDump" << 200 << QByteArray(" \n{\"error\":\"\"}\r\n") << "" << R"({"error":""})";
  QTest::newRow("null error member is success") << "stop" << 200 << QByteArray(R"({"error":null})") << "" << "";
  QTest::newRow("start answers null") << "start" << 200 << QByteArray("null\n") << "" << "";
  QTest::newRow("stop answers null") << "stop" << 200 << QByteArray("null\n") << "" << "";
  QTest::newRow("router install answers null") << "installCore" << 200 << QByteArray("null\n") << "" << "";
  QTest::newRow("status 500") << "status" << 500 << QByteArray("oops") << R"(core returning error: "oops" with code: 500)"
                              << "";
  // The newline that ends the body is trimmed before the body is quoted in the message.
  QTest::newRow("status 404 for a done command") << "start" << 404 << QByteArray("404 page not found\n")
                                                 << R"(core returning error: "404 page not found" with code: 404)" << "";
  QTest::newRow("status 503 for banned nodes") << "bannedNodes" << 503 << QByteArray()
                                               << R"(core returning error: "" with code: 503)" << "";
  // Other members are absent here too, node_hash for one, yet the message names just "input".
  QTest::newRow("status without input") << "status" << 200
                                        << QByteArray(R"({"connected":1,"output":2,"dns_queries":0,"dns_locked":0,"paused":true})")
                                        << R"(json parse error: member "input": missing)" << "";
  QTest::newRow("reply not an object") << "settings" << 200 << QByteArray("[1]") << "json parse error: expected object"
                                       << "";
  // The text after the prefix is the JSON parser's own wording, so the row compares only the
  // prefix.
  QTest::newRow("reply not json") << "hello" << 200 << QByteArray("hello there") << "json parse error: *" << "";
  QTest::newRow("empty reply") << "clientInfo" << 200 << QByteArray() << "json parse error: *" << "";
  // The expected text goes through the same Status::fromJson, so this row proves that the reply
  // arrives whole and is parsed, not that each member is read correctly.
  QTest::newRow("status") << "status" << 200 << QByteArray(kStatusBody) << ""
                          << text(Status::fromJson(Json::parse(kStatusBody))->toVariant());
  QTest::newRow("log dump undecoded") << "logDump" << 200 << QByteArray(" [{\"level\":\"info\"}]\n") << ""
                                      << R"([{"level":"info"}])";
  // The element with an empty hash is dropped. The label joins the country code in capitals and
  // the hash: "xx" and "a1b2" give "XX-a1b2".
  QTest::newRow("banned nodes") << "unbanNode" << 200
                                << QByteArray(R"({"banned_nodes":[{"hash":"a1b2","country":"xx"},{"hash":""}]})") << ""
                                << R"([{"country":"xx","hash":"a1b2","label":"XX-a1b2"}])";
  // Unlike settings, which rejects a reply that is not an object, the banned list takes it as an
  // empty list and reports success.
  QTest::newRow("banned nodes from a reply that is no list") << "bannedNodes" << 200 << QByteArray("null") << ""
                                                             << "[]";
}

void AdaptorTest::outcomes() {
  QFETCH(QString, method);
  QFETCH(int, status);
  QFETCH(QByteArray, body);
  QFETCH(QString, error);
  QFETCH(QString, result);

  core_->setReply(commandOf(method), {status, body});
  const auto out = call(*adaptor_, method);
  QCOMPARE(out->calls, 0);  // never inside the call
  QTRY_COMPARE_WITH_TIMEOUT(out->calls, 1, kWaitMs);
  // A missing error becomes "", the table's mark for success.
  const QString got = out->error.value_or(QString());
  if (error.endsWith('*')) {
    // chopped(1) removes the "*". The length check then asks for at least one character after the
    // prefix: "json parse error: *" has 19 characters and its prefix 18, so the bare prefix fails.
    QVERIFY2(got.startsWith(error.chopped(1)) && got.size() >= error.size(), qPrintable(got));
  } else {
    QCOMPARE(got, error);
  }
  // The result column is not looked at in rows that expect an error.
  if (error.isEmpty()) QCOMPARE(out->result, result);
  // Lets events already queued run, so that a second call of the callback would be counted below.
  QTest::qWait(0);
  QCOMPARE(out->calls, 1);
}

void AdaptorTest::requestFormat_data() {
  QTest::addColumn<QString>("method");
  QTest::addColumn<QByteArray>("data");  // the envelope's "data" as JSON

  QTest::newRow("status") << "status" << QByteArray("null");
  QTest::newRow("read settings") << "settings" << QByteArray("null");
  // The comparison is textual, so the order of the members matters. call() gives no value for the
  // kill switch; the false here is the default of Settings.
  QTest::newRow("store settings")
      << "setSettings"
      << QByteArray(R"({"transport":"ws","connect_country":"NL","capture_method":"tun","socks5_enabled":true,"socks5_port":1081,)"
                    R"("kill_switch":false})");
  QTest::newRow("read rules") << "routingRules" << QByteArray("null");
  // Built with the same toJson() the type offers, so the row checks that the rules travel
  // unchanged under "data", not how they are laid out.
  QTest::newRow("store rules") << "setRoutingRules"
                               << QByteArray::fromStdString([] {
                                    RoutingRules r;
                                    r.lockIps = {"10.0.0.0/8"};
                                    return r.toJson().dump();
                                  }());
  QTest::newRow("ban") << "banNode" << QByteArray(R"("a1b2")");
  QTest::newRow("unban") << "unbanNode" << QByteArray(R"("c3d4")");
  // The password pa"ss\word holds a quote and a backslash; both must arrive escaped or the
  // envelope would not parse.
  QTest::newRow("router install") << "installCore" << QByteArray(R"("pa\"ss\\word")");
  QTest::newRow("log dump") << "logDump" << QByteArray("null");
  QTest::newRow("start") << "start" << QByteArray("null");
}

void AdaptorTest::requestFormat() {
  QFETCH(QString, method);
  QFETCH(QByteArray, data);

  // No reply is set, so the fake core's default one ends the request. Whether the call succeeded
  // is not checked, only what was sent.
  const auto out = call(*adaptor_, method);
  QTRY_COMPARE_WITH_TIMEOUT(out->calls, 1, kWaitMs);
  const auto requests = core_->requests();
  // Exactly one: a repeated or additional request would fail here.
  QCOMPARE(requests.size(), 1);
  const auto& r = requests.first();
  QCOMPARE(r.method, QString("POST"));
  QCOMPARE(r.path, QString("/cmd"));
  QCOMPARE(r.contentType, QByteArray("application/json"));
  QCOMPARE(r.cmd, commandOf(method));
  // Parsing and dumping again removes differences in whitespace before the texts are compared.
  const Json envelope = Json::parse(r.body.begin(), r.body.end());
  // For "ban" the expected text is {"cmd":"ban_node","data":"a1b2"}.
  QCOMPARE(QByteArray::fromStdString(envelope.dump()),
           QByteArray(R"({"cmd":")" + r.cmd.toUtf8() + R"(","data":)" + data + "}"));
}

void AdaptorTest::networkErrors() {
  // Nobody listens.
  auto nowhere = Adaptor::create("127.0.0.1", {closedPort(), closedPort()});
  auto refused = call(*nowhere, "status");
  QCOMPARE(refused->calls, 0);
  QTRY_COMPARE_WITH_TIMEOUT(refused->calls, 1, kWaitMs);
  QVERIFY(refused->error);
  // The prefix "network error: " is 15 characters long, so a size above 15 means that a reason
  // follows it.
  QVERIFY2(refused->error->startsWith("network error: ") && refused->error->size() > 15, qPrintable(*refused->error));
  // A refused connection is one kind of "no answer" but not a timeout; the three helpers tell this
  // from the error text alone.
  QVERIFY(isRefused(*refused->error) && isNoAnswer(*refused->error) && !isTimeout(*refused->error));

  // The core takes the request and goes away without answering (as when the capture method changes).
  FakeCore::Reply drop;
  drop.drop = true;
  core_->setReply("settings", drop);
  auto dropped = call(*adaptor_, "setSettings");
  QTRY_COMPARE_WITH_TIMEOUT(dropped->calls, 1, kWaitMs);
  QVERIFY(dropped->error);
  QVERIFY2(dropped->error->startsWith("network error: "), qPrintable(*dropped->error));
  // A connection lost after the request was taken must not pass for a refused one, since the core
  // may have acted on the command.
  QVERIFY(!isRefused(*dropped->error));
}

// A core that takes the connection and never answers: every request ends at its time limit with its own
// text; the router installation has a long limit of its own and is not cut at the short one.
void AdaptorTest::everyRequestHasATimeLimit() {
  using namespace std::chrono_literals;
  // A separate Adaptor with a 300 ms limit, so the test need not wait for the default one.
  auto adaptor = Adaptor::create("127.0.0.1", AdaptorPorts{core_->port(), core_->port(), 300ms});
  core_->setReply("status", {200, kStatusBody, 60000});
  QElapsedTimer took;
  took.start();
  auto hung = call(*adaptor, "status");
  QTRY_COMPARE_WITH_TIMEOUT(hung->calls, 1, kWaitMs);
  QCOMPARE(hung->error.value_or("<none>"), QStringLiteral("network error: no answer within 300 ms"));
  QVERIFY(isTimeout(*hung->error) && isNoAnswer(*hung->error));
  // The lower bound catches a request cut too early. The upper one leaves slack for a slow machine
  // and is still far below the 60000 ms the reply is held back.
  QVERIFY2(took.elapsed() >= 300 && took.elapsed() < 3000, qPrintable(QString::number(took.elapsed())));
  QTest::qWait(400);
  QCOMPARE(hung->calls, 1);  // called once, also when the aborted connection is cleaned up

  // The page would count as OpenWrt if it came, so the false below can only be due to the time
  // limit.
  core_->setPage("/cgi-bin/luci/", {200, "OpenWrt", 60000});
  std::optional<bool> available;
  adaptor->availableInstall([&](bool a) { available = a; });
  QTRY_VERIFY_WITH_TIMEOUT(available.has_value(), kWaitMs);
  QVERIFY(!*available);

  // At 700 ms the reply comes after the 300 ms limit, so the call succeeds only if installCore is
  // not bound by that limit.
  core_->setReply("router_install", {200, "null", 700});
  // The outer optional tells whether the callback has run, the inner one is the error it
  // delivered.
  std::optional<std::optional<QString>> installed;
  adaptor->installCore("pw", [&](std::optional<QString> e) { installed = e; });
  QTRY_VERIFY_WITH_TIMEOUT(installed.has_value(), kWaitMs);
  QCOMPARE(installed->value_or("<none>"), QStringLiteral("<none>"));

  // The core's own errors and a refused connection are told apart from no answer.
  QVERIFY(!isNoAnswer("node is not active"));
  QVERIFY(!isNoAnswer("core returning error: \"oops\" with code: 500"));
  // The "network error: " prefix alone does not make a timeout.
  QVERIFY(!isTimeout("network error: Connection refused"));
}

// The status request goes out first but its reply is held back for 1500 ms, while hello is
// answered without a set delay. The order of arrival is reversed only if the Adaptor does not
// queue commands one behind another and hands each reply to its own callback.
void AdaptorTest::overlappingRepliesArriveOutOfOrder() {
  core_->setReply("status", {200, kStatusBody, 1500});
  auto order = std::make_shared<QStringList>();
  adaptor_->status([order](std::optional<Status> s, std::optional<QString> e) {
    // A failure is recorded under another name, so the final comparison shows which request failed
    // and not merely that the order is wrong.
    order->append(s && !e ? "status" : "status failed");
  });
  adaptor_->hello([order](std::optional<CoreInfo> c, std::optional<QString> e) {
    order->append(c && !e ? "hello" : "hello failed");
  });
  QTRY_COMPARE_WITH_TIMEOUT(order->size(), 2, kWaitMs);
  QCOMPARE(*order, (QStringList{"hello", "status"}));
}

void AdaptorTest::keepsItselfAliveUntilTheCallback() {
  core_->setReply("status", {200, kStatusBody, 300});
  // A weak pointer watches the Adaptor without keeping it alive, so the checks below see only the
  // references the pending request holds.
  std::weak_ptr<Adaptor> weak = adaptor_;
  auto out = call(*adaptor_, "status");
  // The test's last reference goes while the reply is still 300 ms away.
  adaptor_.reset();
  QVERIFY(!weak.expired());
  QTRY_COMPARE_WITH_TIMEOUT(out->calls, 1, kWaitMs);
  QCOMPARE(out->error.value_or("<none>"), QString("<none>"));
  QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), kWaitMs);  // and lets go once it has run
}

void AdaptorTest::parseBannedNodes_data() {
  QTest::addColumn<QByteArray>("body");
  QTest::addColumn<QStringList>("nodes");  // "hash:country"

  QTest::newRow("empty body") << QByteArray() << QStringList{};
  QTest::newRow("not json") << QByteArray("oops") << QStringList{};
  QTest::newRow("not an object") << QByteArray("[1,2]") << QStringList{};
  QTest::newRow("member missing") << QByteArray("{}") << QStringList{};
  QTest::newRow("member not a list") << QByteArray(R"({"banned_nodes":{"hash":"a1b2"}})") << QStringList{};
  QTest::newRow("in order") << QByteArray(R"({"banned_nodes":[{"hash":"c3d4","country":"NL"},{"hash":"a1b2","country":"DE"}]})")
                            << QStringList{"c3d4:NL", "a1b2:DE"};
  // Of the four elements only the second stays: the others have an empty, a missing and a null
  // hash.
  QTest::newRow("empty hash skipped, missing country empty")
      << QByteArray(R"({"banned_nodes":[{"hash":"","country":"de"},{"hash":"a1b2"},{"country":"NL"},{"hash":null}]})")
      << QStringList{"a1b2:"};
  // The number 1234 becomes the text "1234", and a null country becomes an empty one.
  QTest::newRow("non-objects skipped, values turned to text")
      << QByteArray(R"({"banned_nodes":[7,"a1b2",null,{"hash":1234,"country":null}]})") << QStringList{"1234:"};
}

void AdaptorTest::parseBannedNodes() {
  QFETCH(QByteArray, body);
  QFETCH(QStringList, nodes);
  QStringList got;
  // Calls the parser directly, without any network, and keeps the order of the reply. No input
  // makes it fail: a body it cannot use gives an empty list.
  for (const auto& b : Adaptor::_parseBannedNodes(body)) got << b.hash + ":" + b.country;
  QCOMPARE(got, nodes);
}

// Only status 200 together with a page naming OpenWrt counts as installable. An error page that
// carries the name does not, and neither does a 200 page of another system.
void AdaptorTest::availableInstall_data() {
  QTest::addColumn<int>("status");  // 0: nobody listens
  QTest::addColumn<QByteArray>("page");
  QTest::addColumn<bool>("expected");

  QTest::newRow("web interface") << 200 << QByteArray("<html><title>OpenWrt - LuCI</title></html>") << true;
  QTest::newRow("error page naming OpenWrt") << 403 << QByteArray("<p>Powered by LuCI (OPENWRT)</p>") << false;
  QTest::newRow("server error naming OpenWrt") << 500 << QByteArray("OpenWrt: internal error") << false;
  QTest::newRow("some other router") << 200 << QByteArray("<html>RouterOS</html>") << false;
  QTest::newRow("no page") << 404 << QByteArray() << false;
  QTest::newRow("unreachable") << 0 << QByteArray() << false;
}

void AdaptorTest::availableInstall() {
  QFETCH(int, status);
  QFETCH(QByteArray, page);
  QFETCH(bool, expected);

  // The 404 row sets no page and relies on the fake core's own answer to an unknown path. In the
  // unreachable row the page is set but never fetched, since the target points elsewhere.
  if (status != 404) core_->setPage("/cgi-bin/luci/", {status, page});
  auto target = status == 0 ? Adaptor::create("127.0.0.1", {closedPort(), closedPort()}) : adaptor_;
  auto answer = std::make_shared<std::optional<bool>>();
  target->availableInstall([answer](bool available) { *answer = available; });
  QVERIFY(!answer->has_value());
  QTRY_VERIFY_WITH_TIMEOUT(answer->has_value(), kWaitMs);
  QCOMPARE(**answer, expected);
  // The unreachable row sends nothing to core_, so there is no request to examine.
  if (status != 0) {
    QCOMPARE(core_->requests().size(), 1);
    QCOMPARE(core_->requests().first().method, QString("GET"));
  }
}

// Tests the fake core itself, since the other tests depend on it: two requests written back to
// back on one connection must be separated by their lengths and answered in order.
void AdaptorTest::fakeCoreReadsPipelinedRequestsInPieces() {
  core_->setReply("hello", {200, "{\"n\":1}", 200});  // the second request must wait for the first reply
  const QByteArray body1 = R"({"cmd":"hello","data":null})";
  const QByteArray body2 = R"({"cmd":"stop"})";
  // The length header is written in lower case in the first request and in mixed case in the
  // second, as header names ignore case. "Connection: close" in the second makes the server hang
  // up after its last reply, which is the end the test waits for.
  const QByteArray wire = "POST /cmd HTTP/1.1\r\nHost: x\r\ncontent-length: " + QByteArray::number(body1.size()) +
                          "\r\n\r\n" + body1 + "POST /cmd HTTP/1.1\r\nContent-Length: " +
                          QByteArray::number(body2.size()) + "\r\nConnection: close\r\n\r\n" + body2;
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, core_->port());
  QVERIFY(socket.waitForConnected(kWaitMs));
  QSignalSpy received(core_.get(), &FakeCore::requestReceived);
  // Pieces of 7 bytes split header lines, the blank line and the bodies at arbitrary places. The
  // short wait lets the fake core, which shares this thread's event loop, read each piece before
  // the next arrives.
  for (qsizetype i = 0; i < wire.size(); i += 7) {
    socket.write(wire.mid(i, 7));
    QVERIFY(socket.waitForBytesWritten(kWaitMs));
    QTest::qWait(1);
  }
  QByteArray reply;
  // The comma expression appends what has arrived at each poll and then tests for the disconnect,
  // so no bytes are lost between polls.
  QTRY_VERIFY_WITH_TIMEOUT((reply += socket.readAll(), socket.state() == QAbstractSocket::UnconnectedState), kWaitMs);
  reply += socket.readAll();
  QCOMPARE(received.size(), 2);
  QCOMPARE(core_->count("hello"), 1);
  QCOMPARE(core_->count("stop"), 1);
  // The two bodies differ, so their positions give the order of the replies: hello has the text
  // set above, stop the default "null\n".
  const qsizetype first = reply.indexOf("{\"n\":1}");
  const qsizetype second = reply.indexOf("null\n");
  // Above 0 because the HTTP headers come before the first body. The second reply must follow
  // although the first was delayed by 200 ms.
  QVERIFY2(first > 0 && second > first, reply.constData());
  QVERIFY(reply.contains("Connection: close"));
}

// Provides a main() with a QCoreApplication: the sockets and timers need an event loop but no
// display.
QTEST_GUILESS_MAIN(AdaptorTest)
#include "adaptor_test.moc"
