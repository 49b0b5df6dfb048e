// The client's side of the exchange, byte by byte, and the address checks.
#include <algorithm>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "socks5/socks5.h"

namespace veyra::socks5 {

namespace ip = boost::asio::ip;

namespace {

// The address itself, or the IPv4 address an IPv4-mapped IPv6 address carries.
ip::address unmapped(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

bool inV4(const ip::address_v4& a, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == network;
}

// fe80::/10.
bool isLinkLocalV6(const ip::address_v6& a) { return a.to_bytes()[0] == 0xFE && (a.to_bytes()[1] & 0xC0) == 0x80; }

}  // namespace

// A list of what is let in: loopback, the three private IPv4 networks and link-local IPv6.
// Everything else is refused, IPv4 link-local and unique-local IPv6 included.
bool isAllowedIP(const ip::address& client) {
  const ip::address a = unmapped(client);
  if (a.is_v4()) {
    const ip::address_v4 v4 = a.to_v4();
    return inV4(v4, 0x7F000000, 8) || inV4(v4, 0x0A000000, 8) || inV4(v4, 0xAC100000, 12) ||
           inV4(v4, 0xC0A80000, 16);
  }
  const ip::address_v6 v6 = a.to_v6();
  return v6.is_loopback() || isLinkLocalV6(v6);
}

// The reverse of the client check, a list of what is kept out: loopback, the unspecified address
// and link-local. Private networks stay reachable.
bool isAllowedTarget(const ip::address& target) {
  const ip::address a = unmapped(target);
  if (a.is_v4()) {
    const ip::address_v4 v4 = a.to_v4();
    return !(inV4(v4, 0x7F000000, 8) || v4.to_uint() == 0 || inV4(v4, 0xA9FE0000, 16));
  }
  const ip::address_v6 v6 = a.to_v6();
  return !(v6.is_loopback() || v6.is_unspecified() || isLinkLocalV6(v6));
}

bool isOwnAddress(const ip::address& target, std::span<const ip::address> own) {
  const ip::address a = unmapped(target);
  // Compares raw bytes for IPv6 because the address's own comparison includes the scope id.
  // Different families never match once both sides are unmapped.
  const auto same = [&](const ip::address& mine) {
    const ip::address m = unmapped(mine);
    if (m.is_v4() != a.is_v4()) return false;
    return a.is_v4() ? m.to_v4() == a.to_v4() : m.to_v6().to_bytes() == a.to_v6().to_bytes();  // any scope
  };
  return std::any_of(own.begin(), own.end(), same);
}

// `size` is the length of the whole greeting so far known, not the bytes still lacking; the caller
// reads up to it and parses again from the start. {5, 2, 0} gives incomplete with 4.
GreetingParse parseGreeting(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return {ParseState::incomplete, 2};
  if (bytes[0] != kVersion) return {ParseState::rejected};
  const std::size_t size = 2 + std::size_t{bytes[1]};
  if (bytes.size() < size) return {ParseState::incomplete, size};
  return {ParseState::complete, size};
}

// Asks only for bytes the request is certain to have, so a caller reading up to `size` takes
// nothing that follows it. The version and reserved bytes are not checked.
RequestParse parseRequest(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kHead = 4;  // version, command, reserved, address type
  if (bytes.size() < kHead) return {ParseState::incomplete, kHead};
  if (bytes[1] != kCommandConnect) return {ParseState::rejected};

  std::size_t address_size = 0;
  std::size_t address_at = kHead;
  switch (bytes[3]) {
    case kAddressIPv4: address_size = 4; break;
    case kAddressIPv6: address_size = 16; break;
    case kAddressDomain:
      // The length byte must be there before the total can be known: 5 first, then 5 + 11 + 2 = 18
      // for "example.com".
      if (bytes.size() < kHead + 1) return {ParseState::incomplete, kHead + 1};
      address_size = bytes[kHead];
      address_at = kHead + 1;
      break;
    default: return {ParseState::rejected};
  }
  const std::size_t size = address_at + address_size + 2;
  if (bytes.size() < size) return {ParseState::incomplete, size};

  RequestParse out{ParseState::complete, size};
  out.request.address_type = bytes[3];
  const auto address = bytes.subspan(address_at, address_size);
  switch (bytes[3]) {
    case kAddressIPv4: {
      ip::address_v4::bytes_type b;
      std::copy(address.begin(), address.end(), b.begin());
      out.request.host = ip::address_v4(b).to_string();
      break;
    }
    case kAddressIPv6: {
      ip::address_v6::bytes_type b;
      std::copy(address.begin(), address.end(), b.begin());
      out.request.host = unmapped(ip::address_v6(b)).to_string();
      break;
    }
    // Only domain names get here. They are copied unchecked and may be empty or hold a zero byte,
    // which the session's `resolve` turns away.
    default: out.request.host.assign(address.begin(), address.end()); break;
  }
  // Most significant byte first: 0x01 0xBB is 443.
  out.request.port = static_cast<std::uint16_t>(bytes[size - 2] << 8 | bytes[size - 1]);
  return out;
}

// The bound address and port are sent as zeros, for success and failure alike.
std::array<std::uint8_t, 10> replyBytes(std::uint8_t code) {
  return {kVersion, code, 0x00, kAddressIPv4, 0, 0, 0, 0, 0, 0};
}

}  // namespace veyra::socks5
