// The GUI's records: immutable values decoded from the replies of the core's command API, and the two that
// are sent back (Settings, RoutingRules). Decoding is strict: a required member that is missing, or any
// member of the wrong JSON type, fails with a text naming the member (`member "input": expected integer`);
// optional members take their default when absent or null. toVariant() gives QML a map whose keys are the
// field names below.
#pragma once

#include <optional>

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace veyra::client {

using Json = nlohmann::ordered_json;

// One entry of the "links" list of the client information.
struct Link {
  QString icon;
  QString title;
  QString url;

  static veyra::Result<Link> fromJson(const Json& obj);
  QVariantMap toVariant() const;
  friend bool operator==(const Link&, const Link&) = default;
};

struct BannedNode {
  QString hash;
  QString country;  // two-letter country code

  static veyra::Result<BannedNode> fromJson(const Json& obj);
  // Country name, "-" and the hash; the hash alone when the name is empty.
  QString label() const;
  QVariantMap toVariant() const;  // also carries "label"
  friend bool operator==(const BannedNode&, const BannedNode&) = default;
};

// Reply of "hello".
struct CoreInfo {
  QString appVersion;
  QString osVersion;
  QString osName;
  QString os;
  QString deviceType;

  static veyra::Result<CoreInfo> fromJson(const Json& obj);
  QVariantMap toVariant() const;
  friend bool operator==(const CoreInfo&, const CoreInfo&) = default;
};

// Reply of "settings", and what is sent to change them.
struct Settings {
  QString transport;
  QString connectCountry;  // "" lets the core choose
  QString captureMethod = QStringLiteral("tun");
  bool socks5Enabled = false;
  qint64 socks5Port = 0;
  bool killSwitch = false;  // block traffic outside the tunnel while it is started

  static veyra::Result<Settings> fromJson(const Json& obj);
  // "transport", "connect_country", "capture_method", "socks5_enabled", "socks5_port", "kill_switch", in
  // this order; "capture_method" only when it is not empty.
  Json toJson() const;
  QVariantMap toVariant() const;
  // Inverse of toVariant, for the maps QML hands back; integral doubles count as integers.
  static veyra::Result<Settings> fromVariant(const QVariantMap& map);
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Reply of "status".
struct Status {
  qint64 connected = 0;  // seconds since the core's counters were last reset
  qint64 input = 0;      // bytes received from the node
  qint64 output = 0;     // bytes sent to the node
  qint64 dnsQueries = 0;
  qint64 dnsLocked = 0;
  bool paused = false;
  bool tunnelUp = false;
  QString nodeHash;
  QString nodeCountry;
  bool allBanned = false;
  bool killSwitch = false;  // the kill switch's rules are in force

  static veyra::Result<Status> fromJson(const Json& obj);
  QString nodeCountryCode() const;  // trimmed, upper case
  QString nodeLabel() const;        // "" without a node hash
  QVariantMap toVariant() const;    // also carries "nodeCountryCode" and "nodeLabel"
  friend bool operator==(const Status&, const Status&) = default;
};

// Reply of "client_info".
struct ClientInfo {
  QString location;
  QString interfaceIp;  // empty until the node has given the client its tunnel address
  QString ip;           // the client's public address as the node sees it
  QString clientId;
  QMap<QString, qint64> nodes;  // number of nodes per country code
  QString nodeHash;
  QString nodeCountry;
  QList<BannedNode> bannedNodes;
  bool allBanned = false;
  QString banner;  // "" for none
  QList<Link> links;

  static veyra::Result<ClientInfo> fromJson(const Json& obj);
  QString nodeCountryCode() const;
  QString nodeLabel() const;
  QString debugText() const;
  QVariantMap toVariant() const;  // also carries "nodeCountryCode" and "nodeLabel"
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// One exit-country choice; the GUI uses the match type "country".
struct ExitRoutingRule {
  QString matchType;
  QString matchValue;
  QString exitCountry;

  static veyra::Result<ExitRoutingRule> fromJson(const Json& obj);
  Json toJson() const;  // "match_type", "match_value", "exit_country"
  QVariantMap toVariant() const;
  static veyra::Result<ExitRoutingRule> fromVariant(const QVariantMap& map);
  friend bool operator==(const ExitRoutingRule&, const ExitRoutingRule&) = default;
};

// Reply of "routing_rules", and what is sent to change them. Each outcome keeps three lists: addresses and
// prefixes together, domains, countries; decoding sorts each list by UTF-16 code units.
struct RoutingRules {
  qint64 defaultDecision = 2;  // 1 return, 2 through the tunnel, 3 lock
  QStringList returnIps;
  QStringList returnDomains;
  QStringList returnCountries;
  QStringList toTunIps;
  QStringList toTunDomains;
  QStringList toTunCountries;
  QStringList lockIps;
  QStringList lockDomains;
  QStringList lockCountries;
  QString exitDefaultCountry;
  QList<ExitRoutingRule> exitRules;

  static veyra::Result<RoutingRules> fromJson(const Json& obj);
  // All 15 members in the core's order; addresses with "/" go to the *_cidrs lists, domains become an
  // object of empty objects.
  Json toJson() const;
  QVariantMap toVariant() const;
  static veyra::Result<RoutingRules> fromVariant(const QVariantMap& map);
  friend bool operator==(const RoutingRules&, const RoutingRules&) = default;
};

// ---- What the core tells about its own decisions

// The rule that decided a destination: `list` is the rules' list key ("return_domains", "lock_cidrs", ...)
// with `entry` as written there, or one of "default" (no rule matched), "private" (a local destination,
// always direct), "dns" (a name lookup) with an empty entry, or "check_host" with the host as entry.
struct RuleRef {
  QString list;
  QString entry;

  static veyra::Result<RuleRef> fromJson(const Json& obj);
  friend bool operator==(const RuleRef&, const RuleRef&) = default;
};

// The DNS answer that taught the core an address: the name asked for and the country of the answer.
struct LearnedFrom {
  QString name;
  QString country;

  static veyra::Result<LearnedFrom> fromJson(const Json& obj);
  friend bool operator==(const LearnedFrom&, const LearnedFrom&) = default;
};

// One address a name taught the core, with what its next packet gets.
struct AddressVerdict {
  QString address;
  qint64 decision = 0;  // 0 none, 1 direct, 2 through the tunnel, 3 blocked
  RuleRef rule;
  std::optional<LearnedFrom> learnedFrom;

  static veyra::Result<AddressVerdict> fromJson(const Json& obj);
  friend bool operator==(const AddressVerdict&, const AddressVerdict&) = default;
};

// Reply of "explain": the decision for a name or an address and the rule behind it.
struct Explanation {
  QString target;
  bool isAddress = false;
  qint64 decision = 0;
  RuleRef rule;
  std::optional<LearnedFrom> learnedFrom;
  bool seenInDns = false;  // an answer for the name went by
  bool resolved = false;   // the core looked the name up for this question
  QList<AddressVerdict> addresses;  // for a name: the addresses it taught

  static veyra::Result<Explanation> fromJson(const Json& obj);
  friend bool operator==(const Explanation&, const Explanation&) = default;
};

// One flow of the "connections" reply.
struct Flow {
  QString proto;  // "tcp", "udp", "icmp", "other"
  QString address;
  qint64 port = 0;
  QString name;  // "" when no name is known for the address
  qint64 decision = 0;
  RuleRef rule;
  qint64 bytesOut = 0;
  qint64 bytesIn = 0;
  qint64 firstSeenMs = 0;  // unix ms
  qint64 lastSeenMs = 0;

  static veyra::Result<Flow> fromJson(const Json& obj);
  friend bool operator==(const Flow&, const Flow&) = default;
};

// Reply of "connections": the core's clock and its flows, newest first.
struct Connections {
  qint64 nowMs = 0;
  QList<Flow> flows;

  static veyra::Result<Connections> fromJson(const Json& obj);
  friend bool operator==(const Connections&, const Connections&) = default;
};

// Reply of "rule_hits": how many new flows each rule decided since the rules last changed.
struct RuleHits {
  qint64 sinceMs = 0;
  // list key -> entry -> count; the lists without entries ("default", "private", "dns") under the entry "".
  QMap<QString, QMap<QString, qint64>> hits;

  static veyra::Result<RuleHits> fromJson(const Json& obj);
  qint64 count(const QString& list, const QString& entry = QString()) const;
  friend bool operator==(const RuleHits&, const RuleHits&) = default;
};

// One node the last selection looked at, named by its hash and country only.
struct SelectionCandidate {
  QString hash;
  QString country;
  QString source;  // "stored", "bootstrap", "builtin", "reserve"
  QList<double> connectMs;  // one per successful try; empty: it never answered
  bool banned = false;
  qint64 quarantineS = 0;  // seconds it is still held back
  bool chosen = false;
  QString note;  // the core's own short English text

  static veyra::Result<SelectionCandidate> fromJson(const Json& obj);
  friend bool operator==(const SelectionCandidate&, const SelectionCandidate&) = default;
};

// Reply of "selection": the last node selection; no time before the first.
struct Selection {
  std::optional<qint64> timeMs;
  QString preferredCountry;
  QString chosen;
  QString reason;  // the core's own short English text
  bool fallback = false;
  QList<SelectionCandidate> candidates;

  static veyra::Result<Selection> fromJson(const Json& obj);
  friend bool operator==(const Selection&, const Selection&) = default;
};

}  // namespace veyra::client
