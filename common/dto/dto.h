// Records exchanged with the service's nodes at registration: what the client tells the node about the
// machine ("welcome" request) and what the node answers ("welcome" reply, "status" pushes).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace veyra::dto {

struct ExitRule {
  std::string MatchType;    // "match_type"
  std::string MatchValue;   // "match_value"
  std::string ExitCountry;  // "exit_country"
  friend bool operator==(const ExitRule&, const ExitRule&) = default;
};

struct RegisterClientRequest {
  std::vector<std::string> UsedInterfaces;
  std::string PublicIp;  // always empty
  std::string Os;
  std::string OsVendor;
  std::string OsVersion;
  std::string Locale;
  std::string Arch;
  std::string MachineId;
  std::string DeviceModel;
  std::string DeviceType;
  std::string Version;
  std::string ExitDefaultCountry;
  std::optional<std::vector<ExitRule>> ExitRules;  // null when there are none
  std::string DroppedNode;
  std::vector<std::string> BannedNodes;  // left out when empty
};

// The request's JSON form, keys in the order nodes expect.
nlohmann::ordered_json ToJson(const RegisterClientRequest& request);

struct Link {
  std::string Icon;
  std::string Title;
  std::string Url;
  friend bool operator==(const Link&, const Link&) = default;
};

struct RegisterClientResponse {
  std::string ServerTime;  // RFC 3339, kept as sent
  std::int64_t ConnectId = 0;
  std::string InterfaceIp;
  std::string NodeName;
  std::string NodeIp;
  std::string NodeCountry;
  std::string NodeCity;
  std::string ClientId;
  std::string ClientIp;
  std::string ClientLocation;
  std::map<std::string, std::vector<std::string>> Nodes;  // country -> "domain:ip" texts
  std::vector<std::string> Cdns;                          // reserve lines
  std::string NotificationBanner;
  std::vector<Link> Links;
  std::string ClientCountry;
  std::map<std::string, std::string> Countries;
  std::vector<std::uint16_t> StpPorts;
};

// Decodes one reply or status message over `into`: a key the message lacks keeps the stored value, a list
// replaces the stored list, a map adds to (or overwrites entries of) the stored map, unknown keys are
// ignored. A message that is not an object of this shape changes nothing and gives an error.
Status MergeResponse(std::string_view raw, RegisterClientResponse& into);

}  // namespace veyra::dto
