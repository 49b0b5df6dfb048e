/*
 * Parses range text into a 16-byte address with a prefix length, prints it back and tests
 * addresses against it. An IPv4 range occupies bytes 12-15 with zeros before them, so printing and
 * matching consult IsV4 to know where the address starts. The JSON functions add only quoting and
 * error style: both decoding paths end in ParseCIDR and both encoding paths in String.
 */
#include "ipcidr/ipcidr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace veyra::ipcidr {
namespace {

Error ParseError(std::string_view text) { return Error::format("invalid CIDR address: {}", text); }

// Decimal digits only; leading zeros allowed. False when empty, not a number, or above `limit`.
bool ParsePrefix(std::string_view text, unsigned limit, unsigned& out) {
  if (text.empty()) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long number cannot overflow: with limit 32, "9999" is refused
    // at its second digit.
    if (value > limit) return false;
  }
  out = value;
  return true;
}

bool IsV4Mapped(const helpers::Addr16& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) && a[10] == 0xFF &&
         a[11] == 0xFF;
}

}  // namespace

Result<IPCIDR> ParseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return ParseError(text);
  const std::string_view addr_text = text.substr(0, slash);
  const std::string_view prefix_text = text.substr(slash + 1);
  // Below 64 characters the text and its terminator fit the buffer; a '%' would introduce an IPv6
  // zone, which a range does not carry.
  if (addr_text.empty() || addr_text.size() >= 64 || addr_text.find('%') != std::string_view::npos) {
    return ParseError(text);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  char buf[64];
  std::copy(addr_text.begin(), addr_text.end(), buf);
  buf[addr_text.size()] = '\0';

  IPCIDR out;
  unsigned prefix = 0;
  std::uint8_t v4[4];
  if (::inet_pton(AF_INET, buf, v4) == 1) {
    if (!ParsePrefix(prefix_text, 32, prefix)) return ParseError(text);
    out.IsV4 = true;
    std::copy(v4, v4 + 4, out.Network.begin() + 12);
  } else if (::inet_pton(AF_INET6, buf, out.Network.data()) == 1) {
    if (!ParsePrefix(prefix_text, 128, prefix)) return ParseError(text);
    if (IsV4Mapped(out.Network)) {
      // A mapped address names an IPv4 range; its prefix still counts the 128-bit form.
      out.IsV4 = true;
      out.Network[10] = out.Network[11] = 0;
    }
  } else {
    return ParseError(text);
  }
  // Both branches limit the prefix to 128 at most, so the narrowing loses nothing.
  out.Prefix = static_cast<std::uint8_t>(prefix);
  return out;
}

std::string IPCIDR::String() const {
  std::string out;
  if (IsV4) {
    for (int i = 12; i < 16; ++i) {
      if (i > 12) out.push_back('.');
      out.append(std::to_string(Network[i]));
    }
  } else {
    out = helpers::FormatIPv6(Network);
  }
  out.push_back('/');
  out.append(std::to_string(Prefix));
  return out;
}

bool IPCIDR::Contains(const helpers::Addr16& addr) const noexcept {
  const std::size_t start = IsV4 ? 12 : 0;
  const std::size_t width_bits = IsV4 ? 32 : 128;
  // A range whose prefix is longer than its family (a mapped IPv4 range with prefix 104, say) matches
  // nothing rather than reading past the address.
  if (Prefix > width_bits) return false;
  const std::size_t whole = Prefix / 8;
  const unsigned rest = Prefix % 8;
  for (std::size_t i = 0; i < whole; ++i) {
    if (addr[start + i] != Network[start + i]) return false;
  }
  // The guard also keeps a full-length prefix in bounds: for /32 or /128, start + whole is 16, one
  // past the last byte.
  if (rest != 0) {
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((addr[start + whole] & mask) != (Network[start + whole] & mask)) return false;
  }
  return true;
}

// Needs no escaping, since String yields only digits, hex letters, dots, colons and a slash.
std::string MarshalJSON(const IPCIDR& cidr) { return "\"" + cidr.String() + "\""; }

Result<IPCIDR> UnmarshalJSON(std::string_view raw) {
  while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
  while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
  // Text without quotes is accepted as well, which lets from_json pass its already decoded string
  // through here.
  return ParseCIDR(raw);
}

void to_json(nlohmann::json& j, const IPCIDR& cidr) { j = cidr.String(); }

void from_json(const nlohmann::json& j, IPCIDR& cidr) {
  if (!j.is_string()) throw std::invalid_argument("invalid CIDR address: not a string");
  auto parsed = UnmarshalJSON(j.get_ref<const std::string&>());
  if (!parsed) throw std::invalid_argument(parsed.error().message());
  // Assigned only after a successful parse, so a throw leaves the caller's range unchanged.
  cidr = *parsed;
}

}  // namespace veyra::ipcidr
