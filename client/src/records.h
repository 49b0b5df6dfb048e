// The GUI's records: immutable values decoded from the replies of the core's command API, and the two that
// are sent back (Settings, RoutingRules). Decoding is strict: a required member that is missing, or any
// member of the wrong JSON type, fails with a text naming the member (`member "input": expected integer`);
// optional members take their default when absent or null. toVariant() gives QML a map whose keys are the
// field names below.
#pragma once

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

}  // namespace veyra::client
