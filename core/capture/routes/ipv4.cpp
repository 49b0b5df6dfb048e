/*
 * Turns IPv4 text into host-order integers and back, and does the mask arithmetic on prefixes.
 * Address text is first copied into a bounded, terminated buffer and then judged by inet_pton, so
 * the system's strict syntax decides what an address is. Text that fails gives an empty optional
 * or false.
 */
#include "routes/ipv4.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include <fmt/format.h>

namespace veyra::routes {

namespace {

// inet_pton needs a terminated string; anything longer than an IPv6 text with a zone is not an address.
bool Terminated(std::string_view text, char (&buf)[64]) {
  // The size test keeps one byte for the terminator, so at most 63 characters fit.
  if (text.empty() || text.size() >= sizeof buf) return false;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return true;
}

bool ParseIpv6(std::string_view text, in6_addr& out) {
  char buf[64];
  return Terminated(text, buf) && inet_pton(AF_INET6, buf, &out) == 1;
}

}  // namespace

Ipv4Prefix Ipv4Prefix::Masked() const noexcept { return {addr & Ipv4Mask(len), len}; }

bool Ipv4Prefix::Contains(std::uint32_t address) const noexcept {
  const auto mask = Ipv4Mask(len);
  return (address & mask) == (addr & mask);
}

std::string Ipv4Prefix::ToString() const { return fmt::format("{}/{}", FormatIpv4(addr), len); }

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
  char buf[64];
  in_addr a{};
  if (!Terminated(text, buf) || inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::optional<std::uint32_t> ParseIpv4OrMapped(std::string_view text) {
  if (auto v4 = ParseIpv4(text)) return v4;
  in6_addr a{};
  if (!ParseIpv6(text, a) || !IN6_IS_ADDR_V4MAPPED(&a)) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, &a.s6_addr[12], 4);
  return ntohl(v);
}

bool IsIpv6Text(std::string_view text) {
  in6_addr a{};
  return ParseIpv6(text, a);
}

std::optional<Ipv4Prefix> ParseIpv4Prefix(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto addr = ParseIpv4(text.substr(0, slash));
  const auto bits = text.substr(slash + 1);
  // "0" passes but "08" does not. Two digits at most also keep the sum below at 99 or less, so it
  // cannot overflow.
  if (!addr || bits.empty() || bits.size() > 2 || (bits.size() == 2 && bits[0] == '0')) return std::nullopt;
  unsigned len = 0;
  for (const char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  if (len > 32) return std::nullopt;
  return Ipv4Prefix{*addr, static_cast<std::uint8_t>(len)};
}

std::string FormatIpv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
}

}  // namespace veyra::routes
