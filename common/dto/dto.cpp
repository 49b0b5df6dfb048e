/*
 * Writes a registration request as JSON and merges a JSON reply into a response that already holds
 * values. MergeResponse looks up each known key and hands its value to the take overload for the
 * field's type; a missing key leaves the field as it was, and unknown keys are ignored. The take
 * overloads convert nothing from one JSON type to another: a value of the wrong type is an error.
 */
#include "dto/dto.h"

#include <limits>

namespace veyra::dto {

namespace {

using json = nlohmann::json;

// A null value keeps a stored text or number and clears a stored list or map.
Error typeError(std::string_view key, std::string_view want) {
  return Error::format("cannot decode {:?}: want {}", key, want);
}

Status take(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(key, "text");
  out = v.get<std::string>();
  return {};
}

Status take(const json& v, std::string_view key, std::int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    // is_number_integer also holds for unsigned values, and the conversion above would wrap one
    // past the signed maximum: 9223372036854775808 is refused here. out has been overwritten by
    // then, which MergeResponse tolerates because it decodes into a copy.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return typeError(key, "a signed 64-bit integer");
    return {};
  }
  return typeError(key, "integer");
}

Status take(const json& v, std::string_view key, std::vector<std::string>& out) {
  if (v.is_null()) { out.clear(); return {}; }
  if (!v.is_array()) return typeError(key, "list of texts");
  // Collected apart so that a bad item late in the list leaves out untouched; a good list replaces
  // the old one rather than adding to it.
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return typeError(key, "list of texts");
    list.push_back(item.get<std::string>());
  }
  out = std::move(list);
  return {};
}

Status take(const json& v, std::string_view key, std::vector<std::uint16_t>& out) {
  if (v.is_null()) { out.clear(); return {}; }
  if (!v.is_array()) return typeError(key, "list of ports");
  std::vector<std::uint16_t> list;
  for (const auto& item : v) {
    // The parser stores a negative number as signed, so -1 fails the first test and 65536 the
    // second; 0 passes.
    if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 65535) return typeError(key, "list of ports");
    list.push_back(static_cast<std::uint16_t>(item.get<std::uint64_t>()));
  }
  out = std::move(list);
  return {};
}

Status take(const json& v, std::string_view key, std::vector<Link>& out) {
  if (v.is_null()) { out.clear(); return {}; }
  if (!v.is_array()) return typeError(key, "list of links");
  std::vector<Link> list;
  for (const auto& item : v) {
    if (item.is_null()) { list.emplace_back(); continue; }
    if (!item.is_object()) return typeError(key, "list of links");
    Link link;
    // A link starts from defaults, not from a stored one, so a key it lacks stays at its default.
    // Errors name the list's key, not icon, title or url.
    for (auto [k, f] : {std::pair{"icon", &link.Icon}, {"title", &link.Title}, {"url", &link.Url}}) {
      if (auto it = item.find(k); it != item.end())
        if (auto st = take(*it, key, *f); !st) return st;
    }
    list.push_back(std::move(link));
  }
  out = std::move(list);
  return {};
}

Status take(const json& v, std::string_view key, std::map<std::string, std::string>& out) {
  if (v.is_null()) { out.clear(); return {}; }
  if (!v.is_object()) return typeError(key, "map of texts");
  // Stored entries survive unless the reply names them: {"a":"1","b":"2"} merged with {"b":"3"}
  // gives {"a":"1","b":"3"}. A null entry becomes empty text and is not removed.
  auto merged = out;
  for (const auto& [k, item] : v.items()) {
    if (!item.is_string() && !item.is_null()) return typeError(key, "map of texts");
    merged[k] = item.is_string() ? item.get<std::string>() : std::string();
  }
  out = std::move(merged);
  return {};
}

Status take(const json& v, std::string_view key, std::map<std::string, std::vector<std::string>>& out) {
  if (v.is_null()) { out.clear(); return {}; }
  if (!v.is_object()) return typeError(key, "map of text lists");
  auto merged = out;
  for (const auto& [k, item] : v.items()) {
    // Fresh for each entry, so a key's list is replaced whole and a null entry leaves an empty
    // list.
    std::vector<std::string> list;
    if (auto st = take(item, key, list); !st) return st;
    merged[k] = std::move(list);
  }
  out = std::move(merged);
  return {};
}

}  // namespace

nlohmann::ordered_json ToJson(const RegisterClientRequest& r) {
  nlohmann::ordered_json j;
  // ordered_json keeps insertion order, so the order of these statements is the order of the keys
  // in the output.
  j["used_interfaces"] = r.UsedInterfaces;
  j["public_ip"] = r.PublicIp;
  j["os"] = r.Os;
  j["os_vendor"] = r.OsVendor;
  j["os_version"] = r.OsVersion;
  j["locale"] = r.Locale;
  j["arch"] = r.Arch;
  j["machine_id"] = r.MachineId;
  j["device_model"] = r.DeviceModel;
  j["device_type"] = r.DeviceType;
  j["version"] = r.Version;
  j["exit_default_country"] = r.ExitDefaultCountry;
  // Unset rules are written as null and a set but empty list as [], so the two stay distinct.
  if (r.ExitRules) {
    auto& rules = j["exit_rules"] = nlohmann::ordered_json::array();
    for (const auto& rule : *r.ExitRules) {
      nlohmann::ordered_json e;
      e["match_type"] = rule.MatchType;
      e["match_value"] = rule.MatchValue;
      e["exit_country"] = rule.ExitCountry;
      rules.push_back(std::move(e));
    }
  } else {
    j["exit_rules"] = nullptr;
  }
  j["dropped_node"] = r.DroppedNode;
  // Unlike the other keys, this one is left out when there is nothing to list.
  if (!r.BannedNodes.empty()) j["banned_nodes"] = r.BannedNodes;
  return j;
}

Status MergeResponse(std::string_view raw, RegisterClientResponse& into) {
  json v = json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Error("invalid JSON");
  if (v.is_null()) return {};
  if (!v.is_object()) return Error("cannot decode a reply from a non-object");

  // Decoded into a copy and committed whole, so that a message that fails half-way changes nothing.
  RegisterClientResponse r = into;
  auto field = [&](std::string_view key, auto& out) -> Status {
    auto it = v.find(key);
    if (it == v.end()) return {};
    return take(*it, key, out);
  };
  // The braced list decodes every field, left to right, before the loop's first check, so with
  // several bad fields the one listed first is reported.
  for (Status st : {field("server_time", r.ServerTime), field("connect_id", r.ConnectId),
                    field("interface_ip", r.InterfaceIp), field("node_name", r.NodeName),
                    field("node_ip", r.NodeIp), field("node_country", r.NodeCountry),
                    field("node_city", r.NodeCity), field("client_id", r.ClientId),
                    field("client_ip", r.ClientIp), field("client_location", r.ClientLocation),
                    field("nodes", r.Nodes), field("cdns", r.Cdns),
                    field("notification_banner", r.NotificationBanner), field("links", r.Links),
                    field("client_country", r.ClientCountry), field("countries", r.Countries),
                    field("stp_ports", r.StpPorts)}) {
    if (!st) return st;
  }
  into = std::move(r);
  return {};
}

}  // namespace veyra::dto
