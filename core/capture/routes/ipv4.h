// IPv4 addresses and prefixes as the route code handles them: addresses in host byte order, prefixes as an
// address and a length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::routes {

struct Ipv4Prefix {
  std::uint32_t addr = 0;  // host byte order
  std::uint8_t len = 0;    // 0..32

  // The prefix with its host bits cleared.
  Ipv4Prefix Masked() const noexcept;
  bool Contains(std::uint32_t address) const noexcept;
  // "10.0.0.0/8".
  std::string ToString() const;

  friend bool operator==(const Ipv4Prefix&, const Ipv4Prefix&) = default;
};

// The network mask of a prefix length (0..32) in host byte order.
constexpr std::uint32_t Ipv4Mask(unsigned len) noexcept {
  return len == 0 ? 0u : (len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1u));
}

// A dotted quad ("192.0.2.1"); nothing else.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);
// A dotted quad, or an IPv4-mapped IPv6 address ("::ffff:192.0.2.1") taken as its IPv4 address.
std::optional<std::uint32_t> ParseIpv4OrMapped(std::string_view text);
// True for any IPv6 address text (mapped or not).
bool IsIpv6Text(std::string_view text);
// "a.b.c.d/n" with n in 0..32, written without leading zeros; the host bits are kept as given.
std::optional<Ipv4Prefix> ParseIpv4Prefix(std::string_view text);

std::string FormatIpv4(std::uint32_t address);

// 0.0.0.0, 127.0.0.0/8 and 224.0.0.0/4 are never useful as a route target or a DNS server.
constexpr bool IsUnusableIpv4(std::uint32_t a) noexcept {
  return a == 0 || (a >> 24) == 127 || (a >> 28) == 0xe;
}

}  // namespace veyra::routes
