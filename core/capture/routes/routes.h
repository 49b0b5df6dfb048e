// Route management around the TUN adapter: finding the WAN default route, making the adapter the route for
// all IPv4 traffic, keeping the node and learned "return" destinations on bypass routes through the WAN,
// and removing all of it again. Everything lives in the kernel's main tables.
//
// The adapter takes over with the two halves 0.0.0.0/1 and 128.0.0.0/1 (metric 5): longer than the WAN
// default, so they win whatever its metric. Every bypass route carries the marker metric 42420, which alone
// identifies it for removal, also after a crash. IPv6 never goes around the tunnel: while the tunnel is up,
// unreachable routes with the same marker cover every IPv6 address but link-local, unique-local and
// multicast ones, so programs fail at once and fall back to IPv4. The operations keep no state of their own and take no
// lock; each call opens its own netlink socket, so calls from different threads do not interfere.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "routes/ipv4.h"
#include "routes/netlink.h"

namespace veyra::routes {

inline constexpr std::uint32_t kMarkerMetric = 42420;  // every bypass route
inline constexpr std::uint32_t kTunMetric = 5;         // every route on the adapter
inline constexpr std::uint32_t kTunMtu = 1472;
inline constexpr std::uint32_t kDnsTable = 42420;        // where name lookups find the adapter (CaptureDns)
inline constexpr std::uint32_t kDnsRulePriority = 32700;  // before the main table's rule (32766)
inline constexpr std::string_view kTunName = "veyra0";
inline constexpr std::string_view kLanTable = "veyra_lan";  // shareTunnelWithLan

// The nftables script of shareTunnelWithLan (exposed for the tests).
std::string LanShareScript(std::string_view tunName);

struct Options {
  // The adapter whose routes these are.
  std::string tun_name{kTunName};
  // Where the WAN's DNS servers are read: the first file that exists. The systemd-resolved upstream list
  // comes first because /etc/resolv.conf then only names the local stub.
  std::vector<std::string> resolv_conf{"/run/systemd/resolve/resolv.conf", "/etc/resolv.conf"};
};

// The interface of the machine's default IPv4 route.
struct Wan {
  int ifindex = 0;
  std::string name;
  std::uint32_t gateway = 0;  // host byte order, 0 for an on-link default
  std::uint32_t metric = 0;
};

// An address (made /32) or a prefix (host bits cleared) as canonical IPv4 prefix text; nothing for IPv6,
// unparsable text, or an address that is 0.0.0.0, loopback or multicast.
std::optional<std::string> normalizeRoute(std::string_view text);

class Routes {
 public:
  explicit Routes(Options options = {});

  const Options& options() const noexcept { return options_; }

  // The default IPv4 route with the smallest metric that is not on the adapter (any letter case of its
  // name); "default WAN route not found" when there is none.
  Result<Wan> getWanLUID() const;

  // Sets the adapter's MTU to 1472 and brings it up.
  Status tunUp() const;

  // Gives the adapter `tunIP`/32 as its only address (an address already in place stays: no route through
  // the adapter ever goes), keeps every IPv4 address of `nodeIp` on a bypass route, puts the adapter's
  // default halves in place and sends every name lookup (port 53) into it by a policy rule, whatever its
  // server. Then blocks IPv6 (blockIpv6). Idempotent. Stops at the first failure;
  // what was added before stays until the next flushTunnelRoutes.
  Status redirectNetworkToTunnel(std::string_view tunIP, std::string_view nodeIp) const;

  // Makes the adapter the machine's DNS link in systemd-resolved (resolved.h) with the WAN's usable IPv4
  // DNS servers; nothing when systemd-resolved does not run, or no server is usable or known.
  Status useTunnelDns() const;

  // Adds the bypass route of one learned destination (address or prefix text); a text normalizeRoute
  // refuses succeeds without a route.
  Status addExclude(std::string_view text) const;

  // Removes the bypass routes of learned destinations (the texts taken out of the exclusion set). A failed
  // removal does not stop the others; all failures come back joined by line feeds.
  Status ClearRoutingRules(std::span<const std::string> addresses) const;

  // The route commands of the shared route code ("ip route del <prefix> ...", "ip route flush ...",
  // "ip rule ..."), carried out over netlink; no program is started and the time limit is not used. The
  // output is always empty.
  Result<std::string> runCmd(std::chrono::milliseconds limit, std::string_view program,
                             std::span<const std::string> args) const;

  // Deletes every route with the marker metric and exactly this destination, on any interface.
  Status deleteMarkedRoute(std::string_view prefix) const;

  // Adds the unreachable IPv6 routes (idempotent); nothing when the kernel has no IPv6.
  Status blockIpv6() const;

  // Deletes every route on the adapter and every route with the marker metric, IPv4 and IPv6, and the
  // name-lookup rules with their table.
  Status flushTunnelRoutes() const;

  // On a router: the LAN reaches the internet through the tunnel too. What the router forwards into the
  // adapter leaves with the tunnel's address (the node accepts no other source), and TCP connections across
  // it agree on segments that fit the adapter's MTU. An nftables table of the core's own, "ip veyra_lan",
  // put in place (or replaced) in one transaction.
  Status shareTunnelWithLan() const;
  // Removes that table, also one a crashed run left; nothing when there is none.
  Status stopSharingTunnel() const;

  // Idempotent: a route with the same interface, destination and next hop gets the requested metric
  // instead of a twin. `next_hop` 0 means on-link.
  Status addRoute(int ifindex, Ipv4Prefix dst, std::uint32_t next_hop, std::uint32_t metric) const;

  // The best unicast route to `address` that is not on interface `avoid`: longest prefix, then smallest
  // metric, then first in table order; "no non-TUN route to %s" when there is none.
  Result<Route> routeFor(std::uint32_t address, int avoid) const;

  // The DNS servers of the WAN: every nameserver entry of the first configured resolv.conf that exists
  // (the last one when none does), in file order and unfiltered (resolver::NameServers).
  Result<std::vector<std::string>> wanDnsServers() const;

 private:
  Options options_;
};

}  // namespace veyra::routes
