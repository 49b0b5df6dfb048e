/*
 * Turns the core's JSON answers into record structs and back into JSON, and exchanges the same
 * structs with QML as variant maps. Each fromJson() refuses anything but an object, reads its
 * members through a JsonReader and ends in finish(), which hands out either the filled record or
 * the first error; fromVariant() goes the same way with a VariantReader. After a failure the
 * accessors return defaults, so a half-read record must leave through finish() and no other way.
 * Nested records take the same path, and their errors gain the member name, and in lists the
 * index, on the way up. JSON names are snake_case and variant names camelCase, so a new field has
 * to be added in each direction its record supports.
 */
#include "records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "lang.h"

namespace veyra::client {
namespace {

// Both directions go through UTF-8, which is what std::string holds on the JSON side.
QString qs(const std::string& s) { return QString::fromStdString(s); }
std::string ss(const QString& s) { return s.toStdString(); }

// Gives the readers one wording, such as: member "port": expected integer.
Error memberError(std::string_view key, std::string_view what) {
  return Error::format("member \"{}\": {}", key, what);
}

// Reads the members of one JSON object, keeping the first failure. Every accessor returns a default once
// something failed, so a decoder reads all its fields and checks failed() once at the end.
class JsonReader {
 public:
  // Only a reference is kept, so the JSON object must outlive the reader.
  explicit JsonReader(const Json& obj) : obj_(obj) {}

  bool failed() const { return error_.has_value(); }
  // Dereferences the optional, so it may be called only once failed() is true.
  const Error& error() const { return *error_; }
  void fail(Error e) {
    // Later failures are dropped, so the reported error is the first one in reading order.
    if (!error_) error_ = std::move(e);
  }

  // The member, or nullptr when it is absent or null (a failure when `required`).
  const Json* member(const char* key, bool required) {
    // This one check makes every accessor built on member() fall back to its default once
    // something went wrong.
    if (failed()) return nullptr;
    const auto it = obj_.find(key);
    // A null member counts as absent: it takes the default when optional and is reported as
    // "missing" when required.
    if (it == obj_.end() || it->is_null()) {
      if (required) fail(memberError(key, "missing"));
      return nullptr;
    }
    // The pointer leads into the parsed object itself; nothing is copied, and it is valid only as
    // long as that object is.
    return &*it;
  }

  // Adds a type check, given as a pointer to one of Json's is_...() methods. A null result means
  // absent, null, wrong type or an earlier failure; only failed() tells the harmless cases from
  // the others.
  const Json* typed(const char* key, bool required, bool (Json::*is)() const noexcept, const char* what) {
    const Json* v = member(key, required);
    if (v && !((*v).*is)()) {
      fail(memberError(key, what));
      return nullptr;
    }
    return v;
  }

  // Without a default the member is required; the overload that takes a default makes it optional
  // unless told otherwise. The same pairing applies to integer().
  QString text(const char* key) { return text(key, QString(), true); }
  QString text(const char* key, QString def, bool required = false) {
    const Json* v = typed(key, required, &Json::is_string, "expected text");
    return v ? qs(v->get_ref<const std::string&>()) : def;
  }

  qint64 integer(const char* key) { return integer(key, 0, true); }
  qint64 integer(const char* key, qint64 def, bool required = false) {
    // A JSON number written with a fraction is refused even if it is whole, so 5 passes and 5.0
    // does not.
    const Json* v = typed(key, required, &Json::is_number_integer, "expected integer");
    if (!v) return def;
    if (!fitsInt64(*v)) {
      fail(memberError(key, "integer out of range"));
      return def;
    }
    return v->get<qint64>();
  }

  // The JSON library keeps non-negative parsed integers as unsigned 64-bit values. One above
  // 9223372036854775807 would turn negative when read as qint64, so 9223372036854775808 is refused
  // here. It is static so that map values, which have no fixed member name, can be checked too.
  static bool fitsInt64(const Json& v) {
    return v.is_number_integer() &&
           !(v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<qint64>::max()));
  }

  bool flag(const char* key) { return optFlag(key, true).value_or(false); }
  std::optional<bool> optFlag(const char* key, bool required = false) {
    const Json* v = typed(key, required, &Json::is_boolean, "expected boolean");
    // An empty optional means absent, null or failed. Callers can thus supply a fallback that
    // depends on other members, as Status::fromJson() does for the tunnel state.
    return v ? std::optional<bool>(v->get<bool>()) : std::nullopt;
  }

  // An optional list of texts; absent or null gives nothing.
  void appendTexts(const char* key, QStringList& out) {
    // Appends to what `out` already holds, which lets readIps() join two members in one list.
    // After a bad element the earlier ones stay in `out`, but finish() then discards the whole
    // record.
    const Json* v = typed(key, false, &Json::is_array, "expected list");
    if (!v) return;
    for (std::size_t i = 0; i < v->size(); ++i) {
      const Json& e = (*v)[i];
      if (!e.is_string()) {
        fail(Error::format("member \"{}\": element {}: expected text", key, i));
        return;
      }
      out.append(qs(e.get_ref<const std::string&>()));
    }
  }

  // Keys of an optional object (a domain set); the values are not looked at.
  QStringList keys(const char* key) {
    QStringList out;
    if (const Json* v = typed(key, false, &Json::is_object, "expected object")) {
      for (const auto& item : v->items()) out.append(qs(item.key()));
    }
    return out;
  }

  // An optional list whose elements are decoded by `read` (elements that are not objects fail when
  // `skipOthers` is false and are skipped otherwise).
  template <class T, class Read>
  QList<T> records(const char* key, Read read, bool skipOthers) {
    // Each element goes to `read`, which returns a Result. An empty list comes back for an absent
    // member too, so a caller that requires the list has to check for it first, as
    // Connections::fromJson() does.
    QList<T> out;
    const Json* v = typed(key, false, &Json::is_array, "expected list");
    if (!v) return out;
    for (std::size_t i = 0; i < v->size() && !failed(); ++i) {
      const Json& e = (*v)[i];
      if (!e.is_object()) {
        // `skipOthers` forgives only elements of the wrong kind. An object that `read` cannot
        // decode fails the whole list either way.
        if (!skipOthers) fail(Error::format("member \"{}\": element {}: expected object", key, i));
        continue;
      }
      auto r = read(e);
      if (!r) {
        fail(Error::wrap(fmt::format("member \"{}\": element {}", key, i), r.error()));
        // Nothing is appended for the failed element, and the loop condition ends the loop after
        // this.
        continue;
      }
      out.append(std::move(*r));
    }
    return out;
  }

 private:
  const Json& obj_;
  std::optional<Error> error_;
};

// The same for the maps QML hands back: keys are field names, integers may arrive as integral doubles,
// lists as QVariantList or QStringList.
class VariantReader {
 public:
  // Holds a reference like JsonReader, so the map must outlive the reader.
  explicit VariantReader(const QVariantMap& map) : map_(map) {}

  bool failed() const { return error_.has_value(); }
  const Error& error() const { return *error_; }
  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }

  std::optional<QVariant> member(const char* key, bool required) {
    if (failed()) return std::nullopt;
    // The member names are plain ASCII literals, so Latin-1 converts them without loss.
    const auto it = map_.find(QString::fromLatin1(key));
    if (it == map_.end() || isNull(*it)) {
      if (required) fail(memberError(key, "missing"));
      return std::nullopt;
    }
    return *it;
  }

  // Unlike in JsonReader, passing a default does not make the member optional here: `required` is
  // true unless the caller passes false as well. The same goes for integer() and flag().
  QString text(const char* key, QString def = {}, bool required = true) {
    const auto v = member(key, required);
    if (!v) return def;
    if (v->typeId() != QMetaType::QString) {
      fail(memberError(key, "expected text"));
      return def;
    }
    return v->toString();
  }

  qint64 integer(const char* key, qint64 def = 0, bool required = true) {
    const auto v = member(key, required);
    if (!v) return def;
    // The stored type decides, not whether a conversion would work: a text such as "5" or a
    // boolean is refused, although QVariant could convert both.
    switch (v->typeId()) {
      case QMetaType::Int:
      case QMetaType::Long:
      case QMetaType::LongLong:
      case QMetaType::Short:
      case QMetaType::UInt:
      case QMetaType::UShort:
        return v->toLongLong();
      case QMetaType::ULong:
      case QMetaType::ULongLong:
        // Values above the qint64 range leave the switch and end in the error below instead of
        // wrapping to a negative number.
        if (v->toULongLong() <= quint64(std::numeric_limits<qint64>::max())) return v->toLongLong();
        break;
      case QMetaType::Double:
      case QMetaType::Float: {
        // Only whole numbers in range pass: 3.0 gives 3, while 3.5 differs from its truncated
        // value. NaN fails that comparison too, and an infinity, which equals its own truncation,
        // is stopped by the range check.
        const double d = v->toDouble();
        // 2^63 is the first double past the qint64 range.
        if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) return qint64(d);
        break;
      }
      default:
        break;
    }
    fail(memberError(key, "expected integer"));
    return def;
  }

  bool flag(const char* key, bool required = true) {
    const auto v = member(key, required);
    if (!v) return false;
    // Numbers are not taken as booleans, so 0 and 1 are errors here.
    if (v->typeId() != QMetaType::Bool) {
      fail(memberError(key, "expected boolean"));
      return false;
    }
    return v->toBool();
  }

  QStringList texts(const char* key) {
    // The lists are optional throughout: a missing one reads as empty and is no failure.
    const auto v = member(key, false);
    if (!v) return {};
    // A QStringList holds nothing but texts, so it needs no check of its elements.
    if (v->typeId() == QMetaType::QStringList) return v->toStringList();
    if (v->typeId() != QMetaType::QVariantList) {
      fail(memberError(key, "expected list"));
      return {};
    }
    QStringList out;
    const QVariantList list = v->toList();
    for (qsizetype i = 0; i < list.size(); ++i) {
      if (list[i].typeId() != QMetaType::QString) {
        fail(Error::format("member \"{}\": element {}: expected text", key, i));
        // A bad element yields an empty list rather than the texts collected so far.
        return {};
      }
      out.append(list[i].toString());
    }
    return out;
  }

  // Checks only that the list holds maps; the members of each map are decoded by the caller, which
  // also adds the element's index to their errors.
  QList<QVariantMap> maps(const char* key) {
    const auto v = member(key, false);
    if (!v) return {};
    if (v->typeId() != QMetaType::QVariantList) {
      fail(memberError(key, "expected list"));
      return {};
    }
    QList<QVariantMap> out;
    const QVariantList list = v->toList();
    for (qsizetype i = 0; i < list.size(); ++i) {
      if (list[i].typeId() != QMetaType::QVariantMap) {
        fail(Error::format("member \"{}\": element {}: expected object", key, i));
        return {};
      }
      out.append(list[i].toMap());
    }
    return out;
  }

 private:
  // JavaScript's undefined arrives as an invalid QVariant and its null as a nullptr one. Both
  // count as a missing member, matching how JsonReader treats null.
  static bool isNull(const QVariant& v) { return !v.isValid() || v.typeId() == QMetaType::Nullptr; }

  const QVariantMap& map_;
  std::optional<Error> error_;
};

Error notAnObject() { return Error("expected object"); }

// Closes every decoder: with a failure noted, the value is thrown away and the error returned, so
// defaults handed out after a failure never reach a caller.
template <class T>
veyra::Result<T> finish(const auto& reader, T value) {
  if (reader.failed()) return reader.error();
  return value;
}

// Takes the list by value so that callers can move theirs in. Comparing code units puts upper case
// before lower case: "B" sorts before "a".
QStringList sorted(QStringList list) {
  std::sort(list.begin(), list.end());  // QString's operator<: UTF-16 code units
  return list;
}

// In Qt 6 QStringList is QList<QString>, so the template below would match it as well; this exact,
// non-template overload wins and is needed because QString has no toVariant().
QVariantList variantList(const QStringList& list) {
  QVariantList out;
  out.reserve(list.size());
  for (const auto& s : list) out.append(s);
  return out;
}

template <class T>
QVariantList variantList(const QList<T>& list) {
  QVariantList out;
  out.reserve(list.size());
  for (const auto& r : list) out.append(r.toVariant());
  return out;
}

Json jsonTexts(const QStringList& list) {
  // Starts as an explicit array so that an empty list is written as [] and not as null.
  Json out = Json::array();
  for (const auto& s : list) out.push_back(ss(s));
  return out;
}

// "hash" alone without a country name, else "Name-hash".
QString labelOf(const QString& country, const QString& hash) {
  // With the hash "ab12" the result is "ab12" for a code without a name, and otherwise the name, a
  // dash and "ab12".
  const QString name = countryNameByCode(country);
  return name.isEmpty() ? hash : name + QLatin1Char('-') + hash;
}

QString nodeLabelOf(const QString& country, const QString& hash) {
  // Without a hash there is no node to name, so the label stays empty even if a country is set.
  return hash.isEmpty() ? QString() : labelOf(country, hash);
}

// The rules' address list of one outcome: "<prefix>_ips" then "<prefix>_cidrs".
QStringList readIps(JsonReader& r, const std::string& prefix) {
  // For the prefix "lock" this reads "lock_ips" and "lock_cidrs", either of which may be absent.
  // The result mixes both kinds in one sorted list, and writeIps() separates them again.
  QStringList out;
  r.appendTexts((prefix + "_ips").c_str(), out);
  r.appendTexts((prefix + "_cidrs").c_str(), out);
  return sorted(std::move(out));
}

void writeIps(Json& out, const std::string& prefix, const QStringList& list) {
  Json ips = Json::array();
  Json cidrs = Json::array();
  for (const auto& s : list) (s.contains(QLatin1Char('/')) ? cidrs : ips).push_back(ss(s));
  out[prefix + "_ips"] = std::move(ips);
  out[prefix + "_cidrs"] = std::move(cidrs);
}

Json domainSet(const QStringList& list) {
  Json out = Json::object();
  // The domains become the keys, each with an empty object as its value, so a duplicate in the
  // list collapses into one. JsonReader::keys() reads this form back.
  for (const auto& s : list) out[ss(s)] = Json::object();
  return out;
}

}  // namespace

// ---- Link, BannedNode, CoreInfo

veyra::Result<Link> Link::fromJson(const Json& obj) {
  // Comes before any lookup: find() on a value that is not an object finds nothing, and the error
  // would then blame a missing member instead of the wrong kind of value.
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  Link l;
  l.icon = r.text("icon");
  l.title = r.text("title");
  l.url = r.text("url");
  return finish(r, std::move(l));
}

QVariantMap Link::toVariant() const {
  return {{QStringLiteral("icon"), icon}, {QStringLiteral("title"), title}, {QStringLiteral("url"), url}};
}

veyra::Result<BannedNode> BannedNode::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  BannedNode b;
  // Both members are optional here, so an entry without a hash or a country is still accepted.
  b.hash = r.text("hash", QString());
  b.country = r.text("country", QString());
  return finish(r, std::move(b));
}

QString BannedNode::label() const { return labelOf(country, hash); }

QVariantMap BannedNode::toVariant() const {
  return {{QStringLiteral("hash"), hash}, {QStringLiteral("country"), country}, {QStringLiteral("label"), label()}};
}

veyra::Result<CoreInfo> CoreInfo::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  CoreInfo c;
  c.appVersion = r.text("app_version");
  c.osVersion = r.text("os_version");
  c.osName = r.text("os_name");
  c.os = r.text("os");
  c.deviceType = r.text("device_type");
  return finish(r, std::move(c));
}

QVariantMap CoreInfo::toVariant() const {
  return {{QStringLiteral("appVersion"), appVersion}, {QStringLiteral("osVersion"), osVersion},
          {QStringLiteral("osName"), osName},         {QStringLiteral("os"), os},
          {QStringLiteral("deviceType"), deviceType}};
}

// ---- Settings

veyra::Result<Settings> Settings::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  Settings s;
  s.transport = r.text("transport");
  s.connectCountry = r.text("connect_country");
  // The default stands in only for an absent or null member; an empty text sent by the core stays
  // empty.
  s.captureMethod = r.text("capture_method", QStringLiteral("tun"));
  s.socks5Enabled = r.flag("socks5_enabled");
  s.socks5Port = r.integer("socks5_port");
  s.killSwitch = r.optFlag("kill_switch").value_or(false);  // an older core has none
  return finish(r, std::move(s));
}

Json Settings::toJson() const {
  Json out = Json::object();
  out["transport"] = ss(transport);
  out["connect_country"] = ss(connectCountry);
  // No method is sent rather than one the sender does not know: the core keeps the method it has.
  if (!captureMethod.isEmpty()) out["capture_method"] = ss(captureMethod);
  out["socks5_enabled"] = socks5Enabled;
  out["socks5_port"] = socks5Port;
  out["kill_switch"] = killSwitch;
  return out;
}

QVariantMap Settings::toVariant() const {
  return {{QStringLiteral("transport"), transport},
          {QStringLiteral("connectCountry"), connectCountry},
          {QStringLiteral("captureMethod"), captureMethod},
          {QStringLiteral("socks5Enabled"), socks5Enabled},
          {QStringLiteral("socks5Port"), socks5Port},
          {QStringLiteral("killSwitch"), killSwitch}};
}

// Reads the names that toVariant() writes, so a map taken from there and edited in QML can be
// handed back. The capture method and the kill switch may be missing; the other members are
// required.
veyra::Result<Settings> Settings::fromVariant(const QVariantMap& map) {
  VariantReader r(map);
  Settings s;
  s.transport = r.text("transport");
  s.connectCountry = r.text("connectCountry");
  // An empty text is kept as it is and does not become "tun"; toJson() then leaves the method out
  // of what it sends.
  s.captureMethod = r.text("captureMethod", QStringLiteral("tun"), false);
  s.socks5Enabled = r.flag("socks5Enabled");
  s.socks5Port = r.integer("socks5Port");
  s.killSwitch = r.flag("killSwitch", false);
  return finish(r, std::move(s));
}

// ---- Status

veyra::Result<Status> Status::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  Status s;
  s.connected = r.integer("connected");
  s.input = r.integer("input");
  s.output = r.integer("output");
  s.dnsQueries = r.integer("dns_queries");
  s.dnsLocked = r.integer("dns_locked");
  s.paused = r.flag("paused");
  // An older core reports only "link_up"; one older still neither.
  const std::optional<bool> linkUp = r.optFlag("link_up");
  // The first one present wins: "tunnel_up", then "link_up", then the opposite of "paused". With
  // only "paused": false the tunnel counts as up. The pause flag therefore has to be read before
  // this line.
  s.tunnelUp = r.optFlag("tunnel_up").value_or(linkUp.value_or(!s.paused));
  s.nodeHash = r.text("node_hash", QString());
  s.nodeCountry = r.text("node_country", QString());
  s.allBanned = r.optFlag("all_banned").value_or(false);
  s.killSwitch = r.optFlag("kill_switch").value_or(false);
  return finish(r, std::move(s));
}

// A code such as " de " comes out as "DE"; the stored nodeCountry keeps the text as received.
QString Status::nodeCountryCode() const { return nodeCountry.trimmed().toUpper(); }
QString Status::nodeLabel() const { return nodeLabelOf(nodeCountry, nodeHash); }

QVariantMap Status::toVariant() const {
  // The last two members are computed while the map is built. The map is a snapshot and does not
  // follow later changes of the record.
  return {{QStringLiteral("connected"), connected},
          {QStringLiteral("input"), input},
          {QStringLiteral("output"), output},
          {QStringLiteral("dnsQueries"), dnsQueries},
          {QStringLiteral("dnsLocked"), dnsLocked},
          {QStringLiteral("paused"), paused},
          {QStringLiteral("tunnelUp"), tunnelUp},
          {QStringLiteral("nodeHash"), nodeHash},
          {QStringLiteral("nodeCountry"), nodeCountry},
          {QStringLiteral("allBanned"), allBanned},
          {QStringLiteral("killSwitch"), killSwitch},
          {QStringLiteral("nodeCountryCode"), nodeCountryCode()},
          {QStringLiteral("nodeLabel"), nodeLabel()}};
}

// ---- ClientInfo

veyra::Result<ClientInfo> ClientInfo::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  ClientInfo c;
  c.location = r.text("location");
  c.interfaceIp = r.text("interface_ip");
  c.ip = r.text("ip");
  c.clientId = r.text("client_id");
  // The object is required but may be empty. Its keys are data rather than fixed names, so the
  // values are checked one by one here instead of through integer().
  if (const Json* nodes = r.typed("nodes", true, &Json::is_object, "expected object")) {
    for (const auto& item : nodes->items()) {
      if (!JsonReader::fitsInt64(item.value())) {
        r.fail(Error::format("member \"nodes\": member \"{}\": expected integer", item.key()));
        break;
      }
      c.nodes.insert(qs(item.key()), item.value().get<qint64>());
    }
  }
  c.nodeHash = r.text("node_hash", QString());
  c.nodeCountry = r.text("node_country", QString());
  r.text("node_city", QString());  // checked, not kept
  // Here elements that are not objects are skipped, while "links" below fails on them. A banned
  // node that is an object with a wrongly typed member still fails the whole answer.
  c.bannedNodes = r.records<BannedNode>("banned_nodes", &BannedNode::fromJson, true);
  c.allBanned = r.optFlag("all_banned").value_or(false);
  c.banner = r.text("banner");
  c.links = r.records<Link>("links", &Link::fromJson, false);
  return finish(r, std::move(c));
}

QString ClientInfo::nodeCountryCode() const { return nodeCountry.trimmed().toUpper(); }
QString ClientInfo::nodeLabel() const { return nodeLabelOf(nodeCountry, nodeHash); }

QString ClientInfo::debugText() const {
  return QStringLiteral("ClientInfo(location: %1, ip: %2, clientId: %3, links: %4)")
      .arg(location, ip, clientId)
      .arg(links.size());
}

QVariantMap ClientInfo::toVariant() const {
  // The counts are copied into a QVariantMap, a form in which QML can look them up by key.
  QVariantMap nodeCounts;
  for (auto it = nodes.cbegin(); it != nodes.cend(); ++it) nodeCounts.insert(it.key(), it.value());
  return {{QStringLiteral("location"), location},
          {QStringLiteral("interfaceIp"), interfaceIp},
          {QStringLiteral("ip"), ip},
          {QStringLiteral("clientId"), clientId},
          {QStringLiteral("nodes"), nodeCounts},
          {QStringLiteral("nodeHash"), nodeHash},
          {QStringLiteral("nodeCountry"), nodeCountry},
          {QStringLiteral("bannedNodes"), variantList(bannedNodes)},
          {QStringLiteral("allBanned"), allBanned},
          {QStringLiteral("banner"), banner},
          {QStringLiteral("links"), variantList(links)},
          {QStringLiteral("nodeCountryCode"), nodeCountryCode()},
          {QStringLiteral("nodeLabel"), nodeLabel()}};
}

// ---- ExitRoutingRule

veyra::Result<ExitRoutingRule> ExitRoutingRule::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  ExitRoutingRule e;
  e.matchType = r.text("match_type");
  e.matchValue = r.text("match_value");
  e.exitCountry = r.text("exit_country");
  return finish(r, std::move(e));
}

Json ExitRoutingRule::toJson() const {
  Json out = Json::object();
  out["match_type"] = ss(matchType);
  out["match_value"] = ss(matchValue);
  out["exit_country"] = ss(exitCountry);
  return out;
}

QVariantMap ExitRoutingRule::toVariant() const {
  return {{QStringLiteral("matchType"), matchType},
          {QStringLiteral("matchValue"), matchValue},
          {QStringLiteral("exitCountry"), exitCountry}};
}

// Also decodes the elements of "exitRules" for RoutingRules::fromVariant(); all three members are
// required.
veyra::Result<ExitRoutingRule> ExitRoutingRule::fromVariant(const QVariantMap& map) {
  VariantReader r(map);
  ExitRoutingRule e;
  e.matchType = r.text("matchType");
  e.matchValue = r.text("matchValue");
  e.exitCountry = r.text("exitCountry");
  return finish(r, std::move(e));
}

// ---- RoutingRules

veyra::Result<RoutingRules> RoutingRules::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  RoutingRules rules;
  // An absent decision reads as 2, and fromVariant() uses the same fallback; the two have to stay
  // in step.
  rules.defaultDecision = r.integer("default_decision", 2);
  rules.returnIps = readIps(r, "return");
  // Address, domain and country lists are sorted, so the order in which the core sent them is not
  // kept. The exit rules further down are not sorted and keep their order.
  rules.returnDomains = sorted(r.keys("return_domains"));
  r.appendTexts("return_countries", rules.returnCountries);
  rules.toTunIps = readIps(r, "to_tun");
  rules.toTunDomains = sorted(r.keys("to_tun_domains"));
  r.appendTexts("to_tun_countries", rules.toTunCountries);
  rules.lockIps = readIps(r, "lock");
  rules.lockDomains = sorted(r.keys("lock_domains"));
  r.appendTexts("lock_countries", rules.lockCountries);
  // Sorted in place only now, because appendTexts() fills these lists directly instead of
  // returning them.
  for (QStringList* countries : {&rules.returnCountries, &rules.toTunCountries, &rules.lockCountries}) {
    *countries = sorted(std::move(*countries));
  }
  rules.exitDefaultCountry = r.text("exit_default_country", QString());
  rules.exitRules = r.records<ExitRoutingRule>("exit_rules", &ExitRoutingRule::fromJson, false);
  return finish(r, std::move(rules));
}

Json RoutingRules::toJson() const {
  // Every member is written, including empty lists, so the result describes the complete rule set
  // and not a change to it.
  Json out = Json::object();
  out["default_decision"] = defaultDecision;
  writeIps(out, "return", returnIps);
  out["return_domains"] = domainSet(returnDomains);
  out["return_countries"] = jsonTexts(returnCountries);
  writeIps(out, "to_tun", toTunIps);
  out["to_tun_domains"] = domainSet(toTunDomains);
  out["to_tun_countries"] = jsonTexts(toTunCountries);
  writeIps(out, "lock", lockIps);
  out["lock_domains"] = domainSet(lockDomains);
  out["lock_countries"] = jsonTexts(lockCountries);
  out["exit_default_country"] = ss(exitDefaultCountry);
  Json exits = Json::array();
  for (const auto& e : exitRules) exits.push_back(e.toJson());
  out["exit_rules"] = std::move(exits);
  return out;
}

QVariantMap RoutingRules::toVariant() const {
  return {{QStringLiteral("defaultDecision"), defaultDecision},
          {QStringLiteral("returnIps"), variantList(returnIps)},
          {QStringLiteral("returnDomains"), variantList(returnDomains)},
          {QStringLiteral("returnCountries"), variantList(returnCountries)},
          {QStringLiteral("toTunIps"), variantList(toTunIps)},
          {QStringLiteral("toTunDomains"), variantList(toTunDomains)},
          {QStringLiteral("toTunCountries"), variantList(toTunCountries)},
          {QStringLiteral("lockIps"), variantList(lockIps)},
          {QStringLiteral("lockDomains"), variantList(lockDomains)},
          {QStringLiteral("lockCountries"), variantList(lockCountries)},
          {QStringLiteral("exitDefaultCountry"), exitDefaultCountry},
          {QStringLiteral("exitRules"), variantList(exitRules)}};
}

veyra::Result<RoutingRules> RoutingRules::fromVariant(const QVariantMap& map) {
  VariantReader r(map);
  RoutingRules rules;
  // No top-level member is required here. An empty map decodes without error to the decision 2 and
  // empty lists, so a list left out by QML reads as emptied, not as unchanged.
  rules.defaultDecision = r.integer("defaultDecision", 2, false);
  // Unlike in fromJson(), the lists are not sorted: they keep the order in which QML passed them.
  rules.returnIps = r.texts("returnIps");
  rules.returnDomains = r.texts("returnDomains");
  rules.returnCountries = r.texts("returnCountries");
  rules.toTunIps = r.texts("toTunIps");
  rules.toTunDomains = r.texts("toTunDomains");
  rules.toTunCountries = r.texts("toTunCountries");
  rules.lockIps = r.texts("lockIps");
  rules.lockDomains = r.texts("lockDomains");
  rules.lockCountries = r.texts("lockCountries");
  rules.exitDefaultCountry = r.text("exitDefaultCountry", QString(), false);
  const QList<QVariantMap> exits = r.maps("exitRules");
  // maps() returns an empty list after a failure, so the loop then does nothing and the first
  // error is kept.
  for (qsizetype i = 0; i < exits.size() && !r.failed(); ++i) {
    auto e = ExitRoutingRule::fromVariant(exits[i]);
    if (!e) {
      r.fail(Error::wrap(fmt::format("member \"exitRules\": element {}", i), e.error()));
      break;
    }
    rules.exitRules.append(std::move(*e));
  }
  return finish(r, std::move(rules));
}

// ---- What the core tells about its own decisions

namespace {

// An optional object member read with `read`; absent or null gives nothing.
template <class T, class Read>
std::optional<T> optionalRecord(JsonReader& r, const char* key, Read read) {
  // An empty result stands for both an absent member and a failed one; the failure is recorded in
  // the reader, where finish() picks it up.
  const Json* v = r.typed(key, false, &Json::is_object, "expected object");
  if (!v) return std::nullopt;
  auto value = read(*v);
  if (!value) {
    r.fail(Error::wrap(fmt::format("member \"{}\"", key), value.error()));
    return std::nullopt;
  }
  return std::move(*value);
}

RuleRef requiredRule(JsonReader& r) {
  // This call is made only for its check: optionalRecord() accepts an absent member, so a missing
  // rule has to be refused first. The empty rule returned on failure is dropped with the record by
  // finish().
  if (!r.typed("rule", true, &Json::is_object, "expected object")) return {};
  auto rule = optionalRecord<RuleRef>(r, "rule", [](const Json& o) { return RuleRef::fromJson(o); });
  // The fallback is used only when decoding the rule failed, since its absence was ruled out
  // above.
  return rule.value_or(RuleRef{});
}

std::optional<LearnedFrom> learned(JsonReader& r) {
  return optionalRecord<LearnedFrom>(r, "learned_from", [](const Json& o) { return LearnedFrom::fromJson(o); });
}

}  // namespace

veyra::Result<RuleRef> RuleRef::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  RuleRef rule;
  rule.list = r.text("list");
  rule.entry = r.text("entry", QString());
  // text() accepts an empty string, so a list name that is present but empty has to be refused
  // separately. The entry may be empty or absent.
  if (!r.failed() && rule.list.isEmpty()) r.fail(memberError("list", "empty"));
  return finish(r, std::move(rule));
}

veyra::Result<LearnedFrom> LearnedFrom::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  LearnedFrom from;
  from.name = r.text("name");
  from.country = r.text("country", QString());
  return finish(r, std::move(from));
}

veyra::Result<AddressVerdict> AddressVerdict::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  AddressVerdict v;
  v.address = r.text("address");
  v.decision = r.integer("decision");
  v.rule = requiredRule(r);
  v.learnedFrom = learned(r);
  return finish(r, std::move(v));
}

veyra::Result<Explanation> Explanation::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  Explanation e;
  e.target = r.text("target");
  // The three flags of this record are optional and read as false when absent, whereas the target,
  // the decision and the rule must be there.
  e.isAddress = r.optFlag("is_address").value_or(false);
  e.decision = r.integer("decision");
  e.rule = requiredRule(r);
  e.learnedFrom = learned(r);
  e.seenInDns = r.optFlag("seen_in_dns").value_or(false);
  e.resolved = r.optFlag("resolved").value_or(false);
  e.addresses = r.records<AddressVerdict>("addresses", [](const Json& o) { return AddressVerdict::fromJson(o); }, false);
  return finish(r, std::move(e));
}

veyra::Result<Flow> Flow::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  Flow f;
  f.proto = r.text("proto");
  f.address = r.text("address");
  f.port = r.integer("port", 0);
  f.name = r.text("name", QString());
  f.decision = r.integer("decision");
  f.rule = requiredRule(r);
  f.bytesOut = r.integer("bytes_out", 0);
  f.bytesIn = r.integer("bytes_in", 0);
  f.firstSeenMs = r.integer("first_seen");
  // Falls back to the first sighting, so "first_seen" must be read before it: with only
  // "first_seen": 5000, both times are 5000.
  f.lastSeenMs = r.integer("last_seen", f.firstSeenMs);
  return finish(r, std::move(f));
}

veyra::Result<Connections> Connections::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  Connections c;
  c.nowMs = r.integer("now");
  // records() would take a missing list for an empty one, so its presence is checked here. An
  // empty array passes and gives no flows.
  if (!r.typed("connections", true, &Json::is_array, "expected list")) return finish(r, std::move(c));
  c.flows = r.records<Flow>("connections", [](const Json& o) { return Flow::fromJson(o); }, false);
  return finish(r, std::move(c));
}

veyra::Result<RuleHits> RuleHits::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  RuleHits h;
  h.sinceMs = r.integer("since", 0);
  const Json* hits = r.typed("hits", true, &Json::is_object, "expected object");
  // The member is required, so a null pointer here means a noted failure, and finish() returns
  // that error.
  if (!hits) return finish(r, std::move(h));
  for (const auto& list : hits->items()) {
    const QString key = qs(list.key());
    const Json& value = list.value();
    // A list with entries maps each entry to its count; one without entries is a count itself.
    if (JsonReader::fitsInt64(value)) {
      // A bare count is stored with QString() as its entry. From {"a": 7} count("a", QString())
      // gives 7, and from {"b": {"x": 3}} count("b", "x") gives 3.
      h.hits[key].insert(QString(), value.get<qint64>());
      continue;
    }
    if (!value.is_object()) {
      r.fail(Error::format("member \"hits\": member \"{}\": expected object or integer", list.key()));
      break;
    }
    // An empty object inserts nothing, so its list does not appear in `hits` and count() answers 0
    // for it.
    for (const auto& entry : value.items()) {
      if (!JsonReader::fitsInt64(entry.value())) {
        r.fail(Error::format("member \"hits\": member \"{}\": member \"{}\": expected integer", list.key(),
                             entry.key()));
        // Leaves only the inner loop. The remaining lists are still walked, but the first error
        // stands and finish() discards whatever they add.
        break;
      }
      h.hits[key].insert(qs(entry.key()), entry.value().get<qint64>());
    }
  }
  return finish(r, std::move(h));
}

qint64 RuleHits::count(const QString& list, const QString& entry) const {
  // An unknown list and an unknown entry both count as 0. constFind() does not insert a list that
  // is merely asked about.
  const auto it = hits.constFind(list);
  return it == hits.cend() ? 0 : it->value(entry, 0);
}

veyra::Result<SelectionCandidate> SelectionCandidate::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  SelectionCandidate c;
  c.hash = r.text("hash");
  c.country = r.text("country", QString());
  c.source = r.text("source", QString());
  if (const Json* ms = r.typed("connect_ms", false, &Json::is_array, "expected list")) {
    for (std::size_t i = 0; i < ms->size(); ++i) {
      const Json& e = (*ms)[i];
      // Whole and fractional numbers both pass, unlike in integer(). A null element is not a
      // number and fails the record.
      if (!e.is_number()) {
        r.fail(Error::format("member \"connect_ms\": element {}: expected number", i));
        break;
      }
      c.connectMs.append(e.get<double>());
    }
  }
  c.banned = r.optFlag("banned").value_or(false);
  // An absent or null quarantine reads as 0.
  c.quarantineS = r.integer("quarantine_s", 0);
  c.chosen = r.optFlag("chosen").value_or(false);
  c.note = r.text("note", QString());
  return finish(r, std::move(c));
}

veyra::Result<Selection> Selection::fromJson(const Json& obj) {
  if (!obj.is_object()) return notAnObject();
  JsonReader r(obj);
  Selection s;
  // Asks for the member first, so that without a time timeMs keeps its initial value instead of
  // being set to 0. A time that is present but not an integer still fails the record.
  if (r.member("time", false)) s.timeMs = r.integer("time");
  s.preferredCountry = r.text("preferred_country", QString());
  s.chosen = r.text("chosen", QString());
  s.reason = r.text("reason", QString());
  s.fallback = r.optFlag("fallback").value_or(false);
  // The candidates may be absent, which gives an empty list, but one malformed candidate fails the
  // whole selection.
  s.candidates =
      r.records<SelectionCandidate>("candidates", [](const Json& o) { return SelectionCandidate::fromJson(o); }, false);
  return finish(r, std::move(s));
}

}  // namespace veyra::client
