// Decoding and encoding of the GUI's records.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include "lang.h"
#include "records.h"

using namespace veyra::client;

namespace {

// Rows in decode_data() derive from this complete record. The spaces around "de" are deliberate:
// nodeCountry must keep them while nodeCountryCode comes out as "DE". Both tunnel_up and link_up
// are present, so a row about their fallback has to drop or null them first. There is no
// kill_switch, so the row for absent members can expect killSwitch to be false.
const char* const kStatus =
    R"({"connected":5,"input":100,"output":200,"dns_queries":3,"dns_locked":1,"paused":false,)"
    R"("tunnel_up":true,"link_up":true,"node_hash":"a1b2","node_country":" de ","all_banned":false})";
// banner is empty but present, since a record without it is refused. links has one complete
// element, so the plain row also covers the members of a link.
const char* const kClient =
    R"({"location":"DE","interface_ip":"10.66.0.2","ip":"203.0.113.7","client_id":"id-1",)"
    R"("nodes":{"DE":2,"NL":3},"node_hash":"a1b2","node_country":"de","node_city":"Frankfurt",)"
    R"("links":[{"icon":"i","title":"t","url":"https://x"}],"banner":"","banned_nodes":[],"all_banned":false})";
// Must stay without kill_switch: the row "settings without kill_switch" passes this text unchanged
// and expects false.
const char* const kSettings =
    R"({"transport":"quic","capture_method":"nfqueue","connect_country":"NL","socks5_enabled":true,"socks5_port":1080})";
const char* const kHello =
    R"({"app_version":"26.11.22","os":"linux","os_name":"Debian","os_version":"12","device_type":"pc"})";

// `base` with the members of `set` replaced (a null stays a null member) and the members `drop` removed.
QByteArray edit(const char* base, const char* set, std::initializer_list<const char*> drop = {}) {
  Json obj = Json::parse(base);
  const Json changes = Json::parse(set);
  // Members are replaced whole at the top level, not merged: setting {"nodes":{"DE":1.5}} also
  // loses the "NL" entry. A key the base lacks is added, which is how rows introduce kill_switch.
  for (const auto& [key, value] : changes.items()) obj[key] = value;
  // Runs after the changes are applied, so a key named in both `set` and `drop` ends up absent.
  for (const char* key : drop) obj.erase(key);
  return QByteArray::fromStdString(obj.dump());
}
QByteArray without(const char* base, std::initializer_list<const char*> drop) { return edit(base, "{}", drop); }

// The record named `type` decoded from `json`, as its variant map, or the error text.
std::pair<QVariantMap, QString> decode(const QString& type, const Json& json) {
  // Generic because each fromJson() yields a result around a different record type. On failure the
  // map is empty and the text is filled; on success the text is empty, which is what the "" in the
  // error column is compared with.
  auto form = [](const auto& r) -> std::pair<QVariantMap, QString> {
    if (!r) return {{}, QString::fromStdString(r.error().message())};
    return {r->toVariant(), QString()};
  };
  if (type == "Settings") return form(Settings::fromJson(json));
  if (type == "Status") return form(Status::fromJson(json));
  if (type == "ClientInfo") return form(ClientInfo::fromJson(json));
  if (type == "CoreInfo") return form(CoreInfo::fromJson(json));
  if (type == "RoutingRules") return form(RoutingRules::fromJson(json));
  // A mistyped record name in a row gives this text instead of an empty error, so the row fails at
  // the comparison of errors.
  return {{}, QStringLiteral("no such record")};
}

// The value is wrapped in an array because a QJsonDocument takes only an object or an array at its
// top level. QJsonObject keeps its keys sorted, so the member order in an expectation has no
// effect on the text, while the order of list elements does.
QByteArray compact(const QJsonValue& v) { return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact); }

}  // namespace

// Qt Test runs the private slots and pairs each one with the slot of the same name plus _data,
// which supplies its rows. Renaming one of a pair therefore means renaming the other. The two
// slots without a partner, settingsToJsonOrder() and roundTrips(), run once.
class RecordsTest : public QObject {
  Q_OBJECT
 private slots:
  void decode_data();
  void decode();
  void rulesToJson_data();
  void rulesToJson();
  void settingsToJsonOrder();
  void roundTrips();
  void settingsFromVariant_data();
  void settingsFromVariant();
  void rulesFromVariant_data();
  void rulesFromVariant();
  void labels_data();
  void labels();
};

// Each row gives a record name, its input, the exact error text and the members to compare. A
// failing row leaves the last column empty. A successful row may do so too, and then checks only
// that decoding works.
void RecordsTest::decode_data() {
  QTest::addColumn<QString>("type");
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<QString>("error");   // "" for success
  QTest::addColumn<QByteArray>("expect");  // members of toVariant() to check

  // Settings
  QTest::newRow("settings") << "Settings" << QByteArray(kSettings) << ""
                            << QByteArray(R"({"transport":"quic","connectCountry":"NL","captureMethod":"nfqueue",
                                              "socks5Enabled":true,"socks5Port":1080})");
  QTest::newRow("settings without capture_method") << "Settings" << without(kSettings, {"capture_method"}) << ""
                                                   << QByteArray(R"({"captureMethod":"tun"})");
  // Null counts as absent for a member with a default, so this row must give the same "tun" as the
  // one before.
  QTest::newRow("settings capture_method null") << "Settings" << edit(kSettings, R"({"capture_method":null})") << ""
                                                << QByteArray(R"({"captureMethod":"tun"})");
  // A fraction is an error, not something to truncate: 1080.5 must not become 1080.
  QTest::newRow("settings port with fraction") << "Settings" << edit(kSettings, R"({"socks5_port":1080.5})")
                                               << R"(member "socks5_port": expected integer)" << QByteArray();
  QTest::newRow("settings port as text") << "Settings" << edit(kSettings, R"({"socks5_port":"1080"})")
                                         << R"(member "socks5_port": expected integer)" << QByteArray();
  QTest::newRow("settings without socks5_enabled") << "Settings" << without(kSettings, {"socks5_enabled"})
                                                   << R"(member "socks5_enabled": missing)" << QByteArray();
  // For a required member null also counts as absent, but with no default to fall back on the
  // result is the "missing" error, not a complaint about the type.
  QTest::newRow("settings transport null") << "Settings" << edit(kSettings, R"({"transport":null})")
                                           << R"(member "transport": missing)" << QByteArray();
  // The wrong type here is the record itself, so the message has no member prefix.
  QTest::newRow("settings not an object") << "Settings" << QByteArray("[]") << "expected object" << QByteArray();
  // An older core has no kill switch: off.
  QTest::newRow("settings kill switch") << "Settings" << edit(kSettings, R"({"kill_switch":true})") << ""
                                        << QByteArray(R"({"killSwitch":true})");
  QTest::newRow("settings without kill_switch") << "Settings" << QByteArray(kSettings) << ""
                                                << QByteArray(R"({"killSwitch":false})");
  // The default covers absence only. A value of the wrong type is still an error, so "on" does not
  // quietly turn into off.
  QTest::newRow("settings kill_switch as text") << "Settings" << edit(kSettings, R"({"kill_switch":"on"})")
                                                << R"(member "kill_switch": expected boolean)" << QByteArray();

  // Status
  QTest::newRow("status") << "Status" << QByteArray(kStatus) << ""
                          << QByteArray(R"({"connected":5,"input":100,"output":200,"dnsQueries":3,"dnsLocked":1,
                                            "paused":false,"tunnelUp":true,"nodeHash":"a1b2","nodeCountry":" de ",
                                            "nodeCountryCode":"DE","allBanned":false})");
  // First of the rows that fix how tunnelUp is chosen: tunnel_up if present, else link_up, else
  // the opposite of paused. With both gone and paused true, the result is false.
  QTest::newRow("paused, no tunnel_up nor link_up")
      << "Status" << edit(kStatus, R"({"paused":true})", {"tunnel_up", "link_up"}) << ""
      << QByteArray(R"({"tunnelUp":false})");
  QTest::newRow("running, no tunnel_up nor link_up")
      << "Status" << without(kStatus, {"tunnel_up", "link_up"}) << "" << QByteArray(R"({"tunnelUp":true})");
  // link_up stays true from the base while paused is true. The expected true shows that link_up
  // ranks above paused.
  QTest::newRow("paused, link_up true") << "Status" << edit(kStatus, R"({"paused":true})", {"tunnel_up"}) << ""
                                        << QByteArray(R"({"tunnelUp":true})");
  // The base is not paused, so skipping link_up would give true. Expecting false proves that a
  // null tunnel_up leads to link_up and not straight to the last fallback.
  QTest::newRow("tunnel_up null falls back to link_up")
      << "Status" << edit(kStatus, R"({"tunnel_up":null,"link_up":false})") << ""
      << QByteArray(R"({"tunnelUp":false})");
  QTest::newRow("both null fall back to not paused")
      << "Status" << edit(kStatus, R"({"tunnel_up":null,"link_up":null})") << "" << QByteArray(R"({"tunnelUp":true})");
  // link_up is still true in the base, so only tunnel_up can produce this false.
  QTest::newRow("tunnel_up wins over link_up") << "Status" << edit(kStatus, R"({"tunnel_up":false})") << ""
                                               << QByteArray(R"({"tunnelUp":false})");
  // The base has a valid tunnel_up that already settles the value, yet link_up must still be of
  // the right type for the record to decode.
  QTest::newRow("link_up of another type") << "Status" << edit(kStatus, R"({"link_up":"yes"})")
                                           << R"(member "link_up": expected boolean)" << QByteArray();
  QTest::newRow("input with fraction") << "Status" << edit(kStatus, R"({"input":1.5})")
                                       << R"(member "input": expected integer)" << QByteArray();
  QTest::newRow("input missing") << "Status" << without(kStatus, {"input"}) << R"(member "input": missing)"
                                 << QByteArray();
  // 18446744073709551615 is 2^64-1, above the signed 64-bit limit of 2^63-1. It must be reported
  // as out of range and not wrap to a negative count.
  QTest::newRow("counter past 63 bits") << "Status" << edit(kStatus, R"({"output":18446744073709551615})")
                                        << R"(member "output": integer out of range)" << QByteArray();
  // 9223372036854775807 is 2^63-1, the largest value that fits, so it marks the accepted side of
  // the limit. The empty expectation means only successful decoding is checked, not the number.
  QTest::newRow("large counter") << "Status" << edit(kStatus, R"({"input":9223372036854775807})") << ""
                                 << QByteArray();
  // Absent text becomes "" and absent flags become false. kill_switch needs no dropping because
  // the base never had it.
  QTest::newRow("optional members absent") << "Status" << without(kStatus, {"node_hash", "node_country", "all_banned"})
                                           << "" << QByteArray(R"({"nodeHash":"","nodeCountry":"","allBanned":false,
                                                                   "killSwitch":false})");
  QTest::newRow("kill switch in force") << "Status" << edit(kStatus, R"({"kill_switch":true})") << ""
                                        << QByteArray(R"({"killSwitch":true})");
  QTest::newRow("node_hash of another type") << "Status" << edit(kStatus, R"({"node_hash":5})")
                                             << R"(member "node_hash": expected text)" << QByteArray();

  // ClientInfo
  QTest::newRow("client info") << "ClientInfo" << QByteArray(kClient) << ""
                               << QByteArray(R"({"location":"DE","interfaceIp":"10.66.0.2","ip":"203.0.113.7",
                                                 "clientId":"id-1","nodes":{"DE":2,"NL":3},"nodeCountryCode":"DE",
                                                 "links":[{"icon":"i","title":"t","url":"https://x"}]})");
  // The element 7 is skipped without an error, unlike a bad element in links. With no country in
  // the entry, the label is the hash alone.
  QTest::newRow("banned nodes skip non-objects") << "ClientInfo" << edit(kClient, R"({"banned_nodes":[{"hash":"a1"},7]})")
                                                 << "" << QByteArray(R"({"bannedNodes":[{"hash":"a1","country":"","label":"a1"}]})");
  QTest::newRow("links null") << "ClientInfo" << edit(kClient, R"({"links":null})") << ""
                              << QByteArray(R"({"links":[]})");
  QTest::newRow("optional members absent")
      << "ClientInfo" << without(kClient, {"links", "banned_nodes", "node_hash", "node_country", "node_city", "all_banned"})
      << "" << QByteArray(R"({"links":[],"bannedNodes":[],"nodeHash":"","allBanned":false})");
  // Errors in nested values build a path from the outside in, with list elements counted from 0.
  QTest::newRow("link not an object") << "ClientInfo" << edit(kClient, R"({"links":[5]})")
                                      << R"(member "links": element 0: expected object)" << QByteArray();
  QTest::newRow("link without url") << "ClientInfo" << edit(kClient, R"({"links":[{"icon":"i","title":"t"}]})")
                                    << R"(member "links": element 0: member "url": missing)" << QByteArray();
  // The keys of nodes are data, not fixed names, so the path names the entry "DE" as a member.
  QTest::newRow("node count with fraction") << "ClientInfo" << edit(kClient, R"({"nodes":{"DE":1.5}})")
                                            << R"(member "nodes": member "DE": expected integer)" << QByteArray();
  // An absent links or banned_nodes gives an empty list, but nodes is required.
  QTest::newRow("nodes missing") << "ClientInfo" << without(kClient, {"nodes"}) << R"(member "nodes": missing)"
                                 << QByteArray();
  QTest::newRow("node_city of another type") << "ClientInfo" << edit(kClient, R"({"node_city":5})")
                                             << R"(member "node_city": expected text)" << QByteArray();
  // Null is accepted for this optional text. The resulting value is not compared.
  QTest::newRow("node_city null") << "ClientInfo" << edit(kClient, R"({"node_city":null})") << "" << QByteArray();
  QTest::newRow("banner missing") << "ClientInfo" << without(kClient, {"banner"}) << R"(member "banner": missing)"
                                  << QByteArray();
  // Skipping applies only to elements that are not objects. Once an element is an object, a member
  // of the wrong type fails the whole record.
  QTest::newRow("banned node hash of another type")
      << "ClientInfo" << edit(kClient, R"({"banned_nodes":[{"hash":1}]})")
      << R"(member "banned_nodes": element 0: member "hash": expected text)" << QByteArray();

  // CoreInfo
  QTest::newRow("hello") << "CoreInfo" << QByteArray(kHello) << ""
                         << QByteArray(R"({"appVersion":"26.11.22","os":"linux","osName":"Debian","osVersion":"12",
                                           "deviceType":"pc"})");
  QTest::newRow("hello without os") << "CoreInfo" << without(kHello, {"os"}) << R"(member "os": missing)"
                                    << QByteArray();

  // RoutingRules
  QTest::newRow("addresses merged and sorted")
      << "RoutingRules" << QByteArray(R"({"return_ips":["10.0.0.1"],"return_cidrs":["10.0.0.0/8"]})") << ""
      << QByteArray(R"({"returnIps":["10.0.0.0/8","10.0.0.1"],"defaultDecision":2})");
  // Every member is optional here, so an empty object is a valid set of rules with defaultDecision
  // 2 and empty lists.
  QTest::newRow("empty object") << "RoutingRules" << QByteArray("{}") << ""
                                << QByteArray(R"({"defaultDecision":2,"returnIps":[],"toTunDomains":[],
                                                  "lockCountries":[],"exitDefaultCountry":"","exitRules":[]})");
  QTest::newRow("domains and countries sorted")
      << "RoutingRules"
      << QByteArray(R"({"default_decision":3,"to_tun_domains":{"b.example":{},"a.example":{}},
                        "lock_countries":["NL","DE"],"lock_ips":["2001:db8::1","10.1.0.0/16","10.0.0.1"]})")
      << ""
      << QByteArray(R"({"defaultDecision":3,"toTunDomains":["a.example","b.example"],"lockCountries":["DE","NL"],
                        "lockIps":["10.0.0.1","10.1.0.0/16","2001:db8::1"]})");
  // The two orders disagree for these names. "𝔸" is U+1D538, stored in UTF-16 as the pair D835
  // DD38, and "ａ" is FF41. By code units D835 comes first; by code points or UTF-8 bytes "ａ"
  // would.
  QTest::newRow("sorted by UTF-16 code units")
      << "RoutingRules" << QByteArray(R"({"return_domains":{"ａ.example":{},"𝔸.example":{}}})") << ""
      << QByteArray(R"({"returnDomains":["𝔸.example","ａ.example"]})");
  QTest::newRow("null members")
      << "RoutingRules"
      << QByteArray(R"({"default_decision":null,"return_ips":null,"return_domains":null,"exit_rules":null,
                        "exit_default_country":null})")
      << "" << QByteArray(R"({"defaultDecision":2,"returnIps":[],"returnDomains":[],"exitRules":[]})");
  QTest::newRow("exit rules") << "RoutingRules"
                              << QByteArray(R"({"exit_default_country":"NL","exit_rules":[
                                   {"match_type":"country","match_value":"DE","exit_country":"NL"}]})")
                              << ""
                              << QByteArray(R"({"exitDefaultCountry":"NL","exitRules":[
                                   {"matchType":"country","matchValue":"DE","exitCountry":"NL"}]})");
  QTest::newRow("cidrs not a list") << "RoutingRules" << QByteArray(R"({"return_cidrs":"10.0.0.0/8"})")
                                    << R"(member "return_cidrs": expected list)" << QByteArray();
  // The bad value stands second, so the expected index 1 shows that the position is counted and
  // not fixed at 0.
  QTest::newRow("address not text") << "RoutingRules" << QByteArray(R"({"lock_ips":["10.0.0.1",1]})")
                                    << R"(member "lock_ips": element 1: expected text)" << QByteArray();
  // The decoded record holds domains as a list, but the JSON form must be an object with the
  // domains as keys.
  QTest::newRow("domains not an object") << "RoutingRules" << QByteArray(R"({"return_domains":["a.example"]})")
                                         << R"(member "return_domains": expected object)" << QByteArray();
  QTest::newRow("exit rule not an object") << "RoutingRules" << QByteArray(R"({"exit_rules":[5]})")
                                           << R"(member "exit_rules": element 0: expected object)" << QByteArray();
  QTest::newRow("exit rule incomplete")
      << "RoutingRules" << QByteArray(R"({"exit_rules":[{"match_type":"country","match_value":"DE"}]})")
      << R"(member "exit_rules": element 0: member "exit_country": missing)" << QByteArray();
  QTest::newRow("default decision as text") << "RoutingRules" << QByteArray(R"({"default_decision":"2"})")
                                            << R"(member "default_decision": expected integer)" << QByteArray();
}

void RecordsTest::decode() {
  QFETCH(QString, type);
  QFETCH(QByteArray, json);
  QFETCH(QString, error);
  QFETCH(QByteArray, expect);

  // The leading :: is needed: inside the class, plain decode names the test slot, which takes no
  // arguments and hides the helper.
  const auto [map, got] = ::decode(type, Json::parse(json.begin(), json.end()));
  // Compared before anything else, so a row that should succeed but does not shows its error text
  // in the test output.
  QCOMPARE(got, error);
  // A row that expects an error has no decoded map to look into.
  if (!error.isEmpty()) return;
  const QJsonObject actual = QJsonObject::fromVariantMap(map);
  const QJsonObject wanted = QJsonDocument::fromJson(expect.isEmpty() ? "{}" : expect).object();
  // Broken JSON in a row gives an empty object, and the loop below would then run zero times and
  // pass. This check makes such a typo fail.
  QVERIFY2(expect.isEmpty() || !wanted.isEmpty(), "bad expectation");
  // Only the members listed in the row are compared, so a row may name just what it is about and
  // other members of the map are ignored.
  for (auto it = wanted.begin(); it != wanted.end(); ++it) {
    // Checked apart from the value so that a member absent from the map is reported by its name.
    QVERIFY2(actual.contains(it.key()), qPrintable(it.key()));
    QCOMPARE(compact(actual.value(it.key())), compact(it.value()));
  }
}

void RecordsTest::rulesToJson_data() {
  QTest::addColumn<QByteArray>("json");
  QTest::addColumn<QByteArray>("written");

  QTest::newRow("addresses split by prefix")
      << QByteArray(R"({"return_ips":["10.0.0.1"],"return_cidrs":["10.0.0.0/8"]})")
      << QByteArray(R"({"default_decision":2,"return_ips":["10.0.0.1"],"return_cidrs":["10.0.0.0/8"],)"
                    R"("return_domains":{},"return_countries":[],"to_tun_ips":[],"to_tun_cidrs":[],)"
                    R"("to_tun_domains":{},"to_tun_countries":[],"lock_ips":[],"lock_cidrs":[],"lock_domains":{},)"
                    R"("lock_countries":[],"exit_default_country":"","exit_rules":[]})");
  // The input members are deliberately out of order, also within the exit rule, while the output
  // must follow the fixed order. The {"x":1} under "ads.example" comes back as {}, because only
  // the domain name is kept.
  QTest::newRow("every list")
      << QByteArray(R"({"exit_rules":[{"exit_country":"NL","match_value":"DE","match_type":"country"}],)"
                    R"("lock_domains":{"ads.example":{"x":1}},"lock_cidrs":["2001:db8::/32"],"to_tun_countries":["US"],)"
                    R"("to_tun_ips":["192.0.2.1"],"return_countries":["RU"],"return_domains":{"b.ru":{},"a.ru":{}},)"
                    R"("default_decision":1,"exit_default_country":"DE"})")
      << QByteArray(R"({"default_decision":1,"return_ips":[],"return_cidrs":[],"return_domains":{"a.ru":{},"b.ru":{}},)"
                    R"("return_countries":["RU"],"to_tun_ips":["192.0.2.1"],"to_tun_cidrs":[],"to_tun_domains":{},)"
                    R"("to_tun_countries":["US"],"lock_ips":[],"lock_cidrs":["2001:db8::/32"],)"
                    R"("lock_domains":{"ads.example":{}},"lock_countries":[],"exit_default_country":"DE",)"
                    R"("exit_rules":[{"match_type":"country","match_value":"DE","exit_country":"NL"}]})");
}

void RecordsTest::rulesToJson() {
  QFETCH(QByteArray, json);
  QFETCH(QByteArray, written);
  const auto rules = RoutingRules::fromJson(Json::parse(json.begin(), json.end()));
  QVERIFY(rules);
  // Compares the exact text, so unlike in decode() the order of the members counts here.
  QCOMPARE(QByteArray::fromStdString(rules->toJson().dump()), written);
}

void RecordsTest::settingsToJsonOrder() {
  // The values are given by position, so reordering the fields of Settings would change what this
  // line means. The port 1081 and the transport "ws" differ from the values used in kSettings.
  const Settings s{QStringLiteral("ws"), QStringLiteral("NL"), QStringLiteral("nfqueue"), true, 1081, true};
  QCOMPARE(QByteArray::fromStdString(s.toJson().dump()),
           QByteArray(R"({"transport":"ws","connect_country":"NL","capture_method":"nfqueue",)"
                      R"("socks5_enabled":true,"socks5_port":1081,"kill_switch":true})"));
}

// Builds records in code and sends them through both forms, JSON and variant map. Equality covers
// the whole record, so a field that one direction forgets shows up if it is set here to something
// other than its default.
void RecordsTest::roundTrips() {
  RoutingRules rules;
  rules.defaultDecision = 3;
  // The lists are written in sorted order because fromJson() sorts; unsorted ones would come back
  // rearranged and compare unequal. Mixing prefixes with a plain address also exercises the split
  // and the merge.
  rules.returnIps = {"10.0.0.0/8", "10.0.0.1", "2001:db8::/32"};
  rules.returnDomains = {"a.example", "b.example"};
  rules.toTunCountries = {"DE", "NL"};
  rules.lockIps = {"192.0.2.7"};
  rules.lockDomains = {"ads.example"};
  rules.exitDefaultCountry = "NL";
  rules.exitRules = {{"country", "DE", "US"}};

  const auto viaJson = RoutingRules::fromJson(rules.toJson());
  QVERIFY(viaJson);
  QVERIFY(*viaJson == rules);
  const auto viaVariant = RoutingRules::fromVariant(rules.toVariant());
  // The message is chosen by a condition so that error() is read only when the conversion failed.
  QVERIFY2(viaVariant, viaVariant ? "" : viaVariant.error().message().c_str());
  QVERIFY(*viaVariant == rules);

  // The empty country has to survive as empty text and not be taken for a missing member.
  // killSwitch is true because false is also the default and would hide its loss.
  const Settings settings{"quic", "", "tun", false, 1080, true};
  const auto settingsJson = Settings::fromJson(settings.toJson());
  // The test for success comes first, so a failed result is never dereferenced.
  QVERIFY(settingsJson && *settingsJson == settings);
  const auto settingsVariant = Settings::fromVariant(settings.toVariant());
  QVERIFY(settingsVariant && *settingsVariant == settings);
}

void RecordsTest::settingsFromVariant_data() {
  QTest::addColumn<QVariantMap>("map");
  QTest::addColumn<QString>("error");
  QTest::addColumn<QByteArray>("json");  // toJson() of the result

  // killSwitch is left out on purpose: the rows built from this map expect it to come out as false
  // unless they add it.
  const QVariantMap full{{"transport", "quic"},
                         {"connectCountry", "DE"},
                         {"captureMethod", "nfqueue"},
                         {"socks5Enabled", true},
                         {"socks5Port", 1080}};
  // An invalid QVariant, which {} produces, means "remove the key"; any valid value replaces or
  // adds it. The map is copied first, so rows do not affect each other.
  auto with = [&](const QString& key, const QVariant& value) {
    QVariantMap m = full;
    if (value.isValid()) m.insert(key, value); else m.remove(key);
    return m;
  };
  QTest::newRow("full") << full << ""
                        << QByteArray(R"({"transport":"quic","connect_country":"DE","capture_method":"nfqueue",)"
                                      R"("socks5_enabled":true,"socks5_port":1080,"kill_switch":false})");
  // A whole number held as a double is accepted and written as the integer 1081, since numbers
  // from QML can arrive as doubles. The next row but one shows that 1080.5 is not.
  QTest::newRow("port as a whole double (from QML)")
      << with("socks5Port", 1081.0) << ""
      << QByteArray(R"({"transport":"quic","connect_country":"DE","capture_method":"nfqueue",)"
                    R"("socks5_enabled":true,"socks5_port":1081,"kill_switch":false})");
  QTest::newRow("capture method absent")
      << with("captureMethod", {}) << ""
      << QByteArray(R"({"transport":"quic","connect_country":"DE","capture_method":"tun",)"
                    R"("socks5_enabled":true,"socks5_port":1080,"kill_switch":false})");
  QTest::newRow("port with fraction") << with("socks5Port", 1080.5) << R"(member "socks5Port": expected integer)"
                                      << QByteArray();
  QTest::newRow("port as text") << with("socks5Port", "1080") << R"(member "socks5Port": expected integer)"
                                << QByteArray();
  // No conversion between types: 1 is not taken as true, even though QVariant itself could convert
  // it.
  QTest::newRow("enabled as number") << with("socks5Enabled", 1) << R"(member "socks5Enabled": expected boolean)"
                                     << QByteArray();
  QTest::newRow("transport missing") << with("transport", {}) << R"(member "transport": missing)" << QByteArray();
  QTest::newRow("kill switch on") << with("killSwitch", true) << ""
                                  << QByteArray(R"({"transport":"quic","connect_country":"DE","capture_method":"nfqueue",)"
                                                R"("socks5_enabled":true,"socks5_port":1080,"kill_switch":true})");
  // QVariant::fromValue(nullptr) is a valid variant, so with() keeps the key in the map and this
  // tests a present null. Passing {} would remove the key and repeat the row for a missing
  // transport.
  QTest::newRow("transport null") << with("transport", QVariant::fromValue(nullptr))
                                  << R"(member "transport": missing)" << QByteArray();
}

void RecordsTest::settingsFromVariant() {
  QFETCH(QVariantMap, map);
  QFETCH(QString, error);
  QFETCH(QByteArray, json);
  const auto s = Settings::fromVariant(map);
  QCOMPARE(s ? QString() : QString::fromStdString(s.error().message()), error);
  // The record exists only on success. Rows that expect an error leave the json column empty, and
  // the comparison above has already settled them.
  if (s) QCOMPARE(QByteArray::fromStdString(s->toJson().dump()), json);
}

void RecordsTest::rulesFromVariant_data() {
  QTest::addColumn<QVariantMap>("map");
  QTest::addColumn<QString>("error");
  QTest::addColumn<QByteArray>("json");  // toJson() of the result, when it matters

  // A QStringList must work as well as the QVariantList used in the following rows, and 1.0 must
  // be taken as the decision 1. Only two keys are set, so the rest of the text shows the defaults.
  QTest::newRow("string list and double decision")
      << QVariantMap{{"defaultDecision", 1.0}, {"lockIps", QStringList{"10.0.0.0/8", "10.0.0.1"}}} << ""
      << QByteArray(R"({"default_decision":1,"return_ips":[],"return_cidrs":[],"return_domains":{},)"
                    R"("return_countries":[],"to_tun_ips":[],"to_tun_cidrs":[],"to_tun_domains":{},)"
                    R"("to_tun_countries":[],"lock_ips":["10.0.0.1"],"lock_cidrs":["10.0.0.0/8"],)"
                    R"("lock_domains":{},"lock_countries":[],"exit_default_country":"","exit_rules":[]})");
  // Errors from a variant map name its own keys, so this says "returnIps" and not "return_ips".
  QTest::newRow("address not text") << QVariantMap{{"returnIps", QVariantList{"10.0.0.1", 5}}}
                                    << R"(member "returnIps": element 1: expected text)" << QByteArray();
  QTest::newRow("list not a list") << QVariantMap{{"toTunDomains", "a.example"}}
                                   << R"(member "toTunDomains": expected list)" << QByteArray();
  QTest::newRow("exit rule incomplete")
      << QVariantMap{{"exitRules", QVariantList{QVariantMap{{"matchType", "country"}, {"exitCountry", "NL"}}}}}
      << R"(member "exitRules": element 0: member "matchValue": missing)" << QByteArray();
  // The message says "object" for a variant map too, the same wording as for JSON.
  QTest::newRow("exit rule not a map") << QVariantMap{{"exitRules", QVariantList{"DE"}}}
                                       << R"(member "exitRules": element 0: expected object)" << QByteArray();
}

void RecordsTest::rulesFromVariant() {
  QFETCH(QVariantMap, map);
  QFETCH(QString, error);
  QFETCH(QByteArray, json);
  const auto r = RoutingRules::fromVariant(map);
  QCOMPARE(r ? QString() : QString::fromStdString(r.error().message()), error);
  if (r && !json.isEmpty()) QCOMPARE(QByteArray::fromStdString(r->toJson().dump()), json);
}

void RecordsTest::labels_data() {
  QTest::addColumn<QString>("hash");
  QTest::addColumn<QString>("country");
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("code");

  // Without a hash the label is empty even though the country is known, while the code is still
  // given.
  QTest::newRow("no hash, known country") << "" << "DE" << "" << "DE";
  // For a code without a known name, the code itself in upper case takes the place of the name in
  // the label.
  QTest::newRow("code not in the list") << "a1b2" << "xx" << "XX-a1b2" << "XX";
  QTest::newRow("no country") << "a1b2" << "" << "a1b2" << "";
  // The expected name comes from countryNameByCode() and not from fixed text, so the row holds
  // whatever name that function returns. The code must be trimmed and put in upper case before the
  // lookup.
  QTest::newRow("padded lower-case code") << "a1b2" << " de " << countryNameByCode(u"DE") + "-a1b2" << "DE";
}

void RecordsTest::labels() {
  QFETCH(QString, hash);
  QFETCH(QString, country);
  QFETCH(QString, label);
  QFETCH(QString, code);

  // The same hash and country go through Status, ClientInfo and BannedNode, which must all build
  // the same label. Status is also checked through toVariant(), where the label must appear as
  // nodeLabel.
  Status s;
  s.nodeHash = hash;
  s.nodeCountry = country;
  QCOMPARE(s.nodeLabel(), label);
  QCOMPARE(s.nodeCountryCode(), code);
  QCOMPARE(s.toVariant().value("nodeLabel").toString(), label);
  ClientInfo c;
  c.nodeHash = hash;
  c.nodeCountry = country;
  QCOMPARE(c.nodeLabel(), label);
  QCOMPARE(c.nodeCountryCode(), code);
  // BannedNode is compared only for rows with a hash. The extra parentheses keep the comma inside
  // the braces from splitting the macro's arguments.
  if (!hash.isEmpty()) QCOMPARE((BannedNode{hash, country}.label()), label);
}

// Runs with a QCoreApplication and no GUI, so the test needs no display. The .moc include after it
// is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(RecordsTest)
#include "records_test.moc"
