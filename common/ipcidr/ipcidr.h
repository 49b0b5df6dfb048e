// An address range as the routing rules write it ("10.0.0.0/8"). The address is kept as written (host bits
// are not cleared) in the 16-byte form, so a range prints back exactly as it was parsed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"
#include "helpers/addr.h"

namespace veyra::ipcidr {

struct IPCIDR {
  bool IsV4 = false;
  helpers::Addr16 Network{};
  std::uint8_t Prefix = 0;

  // "a.b.c.d/p" for IPv4, RFC 5952 IPv6 text otherwise.
  std::string String() const;
  // Whether the first Prefix bits of `addr` equal those of Network (IPv4 ranges compare bytes 12-15).
  bool Contains(const helpers::Addr16& addr) const noexcept;

  friend bool operator==(const IPCIDR&, const IPCIDR&) = default;
};

Result<IPCIDR> ParseCIDR(std::string_view text);

// JSON form: the String text as a JSON string.
std::string MarshalJSON(const IPCIDR& cidr);
// Strips every '"' at both ends of the raw JSON value and parses the rest.
Result<IPCIDR> UnmarshalJSON(std::string_view raw);

// nlohmann::json conversions (a range is a JSON string); from_json throws on a bad range, which the
// callers' JSON decoding turns into an error value.
void to_json(nlohmann::json& j, const IPCIDR& cidr);
void from_json(const nlohmann::json& j, IPCIDR& cidr);

}  // namespace veyra::ipcidr
