// Who may drive the core. A desktop core serves its own machine; a core on a router serves its LAN. The peer
// is checked as its connection is accepted, and every request before its command runs: it must not come
// from a browser. A web page can make a browser send requests to
// any address; such requests either carry the page's own domain in Host (DNS rebinding) or carry Origin,
// Referer or Sec-Fetch-Site, which browsers add and the GUI never sends.
#include <algorithm>
#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "cmdapi/ascii.h"
#include "cmdapi/cmdapi.h"

namespace veyra::cmdapi {
namespace {

namespace http = boost::beast::http;

bool allowedV4(const boost::asio::ip::address_v4& a) {
  const std::uint32_t v = a.to_uint();
  return (v >> 24) == 127 ||         // 127.0.0.0/8
         (v >> 24) == 10 ||          // 10.0.0.0/8
         (v >> 20) == 0xAC1 ||       // 172.16.0.0/12
         (v >> 16) == 0xC0A8;        // 192.168.0.0/16
}

bool allowedV6(const boost::asio::ip::address_v6& a) {
  if (a.is_v4_mapped()) return allowedV4(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a));
  return a.is_loopback() || a.is_link_local();  // ::1, fe80::/10
}

bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty, or ":" and one to five digits.
bool isPortSuffix(std::string_view s) {
  if (s.empty()) return true;
  if (s.front() != ':') return false;
  s.remove_prefix(1);
  return !s.empty() && s.size() <= 5 && isDigits(s);
}

// The character checks keep embedded NULs and zone names away from the address parsers.
bool isIPv4Literal(std::string_view s) {
  if (!std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) return false;
  boost::system::error_code ec;
  boost::asio::ip::make_address_v4(std::string(s), ec);
  return !ec;
}

bool isIPv6Literal(std::string_view s) {
  if (!std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
      })) {
    return false;
  }
  boost::system::error_code ec;
  boost::asio::ip::make_address_v6(std::string(s), ec);
  return !ec;
}

}  // namespace

bool isAllowedClient(const boost::asio::ip::address& address) {
  return address.is_v4() ? allowedV4(address.to_v4()) : allowedV6(address.to_v6());
}

bool isAllowedPeer(Audience audience, const boost::asio::ip::address& peer, bool arrivedOnWanSide) {
  const bool loopback = peer.is_v4() ? peer.to_v4().is_loopback()
                                     : peer.to_v6().is_loopback() ||
                                           (peer.to_v6().is_v4_mapped() &&
                                            boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6())
                                                .is_loopback());
  if (loopback) return true;
  if (audience != Audience::lan || arrivedOnWanSide) return false;
  return isAllowedClient(peer);
}

bool isAllowedHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    return isIPv6Literal(host.substr(1, close - 1)) && isPortSuffix(host.substr(close + 1));
  }
  const auto colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  const std::string_view port = colon == std::string_view::npos ? std::string_view{} : host.substr(colon);
  if (!isPortSuffix(port)) return false;
  return detail::asciiIEquals(name, "localhost") || isIPv4Literal(name);
}

std::optional<std::string_view> refuseReason(const http::fields& headers) {
  // Checked in this order so that a browser's request names the browser header, not its Host.
  if (headers.count(http::field::origin) != 0) return "origin header";
  if (headers.count(http::field::referer) != 0) return "referer header";
  if (headers.count("Sec-Fetch-Site") != 0) return "sec-fetch-site header";
  const auto hosts = headers.equal_range(http::field::host);
  for (auto it = hosts.first; it != hosts.second; ++it) {
    const auto value = it->value();
    if (!isAllowedHost(std::string_view(value.data(), value.size()))) return "host not allowed";
  }
  return std::nullopt;
}

}  // namespace veyra::cmdapi
