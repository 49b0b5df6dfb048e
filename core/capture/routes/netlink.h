// A route-netlink handle: one netlink socket with the reads and changes the route code needs (interfaces,
// the IPv4 main table, IPv4 addresses, MTU). One handle serves one thread at a time; the route operations
// open one per call. Kernel refusals come back as the system's error text ("File exists").
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "routes/ipv4.h"

struct rtnl_route;
struct rtnl_addr;
struct rtnl_rule;

namespace veyra::routes {

struct Link {
  int index = 0;
  std::string name;
  std::uint32_t mtu = 0;
  bool up = false;
};

// One route of the IPv4 main table as the kernel reports it.
struct Route {
  Ipv4Prefix dst;
  int ifindex = 0;             // interface of the first next hop; 0 when the route has none
  std::uint32_t gateway = 0;   // next hop of the first hop, host byte order; 0 means on-link
  std::uint32_t metric = 0;    // the route's priority
  std::uint8_t type = 0;       // RTN_*
  std::uint8_t protocol = 0;   // RTPROT_*
  int hops = 0;                // number of next hops
  std::shared_ptr<rtnl_route> handle;  // the kernel's object, used to delete exactly this route
};

// An IPv6 route of the main table, as far as the route code needs one: to name and delete it.
struct Route6 {
  std::string dst;             // "2001:db8::/32"
  std::uint32_t metric = 0;
  std::uint8_t type = 0;       // RTN_*
  std::shared_ptr<rtnl_route> handle;
};

using Ipv6Bytes = std::array<std::uint8_t, 16>;

inline constexpr std::uint32_t kMainTable = 254;  // RT_TABLE_MAIN

// A route to create.
struct RouteSpec {
  Ipv4Prefix dst;              // host bits must be clear
  int ifindex = 0;
  std::uint32_t gateway = 0;   // 0: on-link
  std::uint32_t metric = 0;
  std::uint32_t table = kMainTable;
};

// A policy routing rule: packets of `ipproto` to port `dport` (0: any) are looked up in `table`.
struct RuleSpec {
  int family = 0;              // AF_INET or AF_INET6
  std::uint32_t priority = 0;
  std::uint32_t table = 0;
  std::uint8_t ipproto = 0;    // 0: any
  std::uint16_t dport = 0;     // 0: any
  friend bool operator==(const RuleSpec&, const RuleSpec&) = default;
};

// A rule as the kernel reports it.
struct Rule {
  RuleSpec spec;
  std::shared_ptr<rtnl_rule> handle;  // used to delete exactly this rule
};

// One interface address of either family.
struct Address {
  int ifindex = 0;
  int family = 0;              // AF_INET or AF_INET6
  std::string text;            // "10.8.0.2/32", "fe80::1/64"
  std::shared_ptr<rtnl_addr> handle;
};

class Netlink {
 public:
  // Opens and connects a route-netlink socket.
  static Result<Netlink> Open();

  Netlink(Netlink&&) noexcept;
  Netlink& operator=(Netlink&&) noexcept;
  ~Netlink();

  Result<std::vector<Link>> Links();
  Result<Link> LinkByIndex(int index);
  // The index of the interface called exactly `name`; "interface with friendly name %q not found".
  Result<int> LinkIndex(std::string_view name);
  // Sets the interface's MTU and brings it up.
  Status SetMtuUp(int index, std::uint32_t mtu);

  // Every route of an IPv4 table (the main one unless told), in the kernel's order.
  Result<std::vector<Route>> Ipv4Routes(std::uint32_t table = kMainTable);
  // Creates a route; fails when the kernel already holds one with the same destination and metric.
  Status AddRoute(const RouteSpec& spec);
  // Creates a route or replaces the one with the same destination and metric.
  Status ReplaceRoute(const RouteSpec& spec);
  Status DeleteRoute(const Route& route);

  // Every route of an IPv6 table (the main one unless told).
  Result<std::vector<Route6>> Ipv6Routes(std::uint32_t table = kMainTable);
  // Creates (or replaces) an unreachable IPv6 route (sends go nowhere and fail at once); false when the
  // kernel has no IPv6 at all.
  Result<bool> AddUnreachable6(const Ipv6Bytes& dst, std::uint8_t prefix_len, std::uint32_t metric,
                               std::uint32_t table = kMainTable);
  Status DeleteRoute(const Route6& route);

  // The policy routing rules of one family; a family the kernel lacks has none.
  Result<std::vector<Rule>> Rules(int family);
  Status AddRule(const RuleSpec& spec);
  Status DeleteRule(const Rule& rule);

  // The addresses of one interface, both families.
  Result<std::vector<Address>> Addresses(int index);
  Status DeleteAddress(const Address& address);
  // Adds (or refreshes) an IPv4 address with the given prefix length; valid and preferred forever.
  Status AddIpv4Address(int index, std::uint32_t address, std::uint8_t prefix_len);

 private:
  struct Impl;
  explicit Netlink(std::unique_ptr<Impl> impl);
  Status AddRoute(const RouteSpec& spec, int flags);
  std::unique_ptr<Impl> impl_;
};

}  // namespace veyra::routes
