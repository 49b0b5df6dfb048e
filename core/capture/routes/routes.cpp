#include "routes/routes.h"

#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <fmt/format.h>

#include "helpers/addr.h"
#include "resolver/own.h"
#include "routes/resolved.h"

namespace veyra::routes {

namespace {

bool EqualIgnoreCase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string Join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// The interface of the adapter, or the error of the Part's adapter lookup.
Result<int> FindTun(Netlink& nl, std::string_view name) {
  auto index = nl.LinkIndex(name);
  if (!index) return Error::wrap(fmt::format("find TUN interface {:?}", name), index.error());
  return index;
}

// Every IPv4 address of `host` as the core's own lookup finds it; an address text is itself.
Result<std::vector<std::uint32_t>> ResolveIpv4(const std::string& host) {
  if (IsIpv6Text(host)) return std::vector<std::uint32_t>{};
  return resolver::LookupIpv4(host, resolver::Clock::now() + std::chrono::seconds(5));
}

// Node addresses never reach a log line: errors that would name one name its hash instead.
std::string NodeLabel(std::uint32_t address) { return helpers::NodeHash(FormatIpv4(address)); }

// Every IPv6 address but fc00::/7 (unique-local), fe80::/10 (link-local) and ff00::/8 (multicast).
struct Blocked6 {
  std::uint16_t head;  // the first 16 bits
  std::uint8_t len;
};
constexpr Blocked6 kBlocked6[] = {{0x0000, 1}, {0x8000, 2}, {0xc000, 3}, {0xe000, 4},
                                  {0xf000, 5}, {0xf800, 6}, {0xfe00, 9}, {0xfec0, 10}};

Status BlockIpv6(Netlink& nl) {
  for (const auto& b : kBlocked6) {
    Ipv6Bytes dst{};
    dst[0] = static_cast<std::uint8_t>(b.head >> 8);
    dst[1] = static_cast<std::uint8_t>(b.head & 0xff);
    auto added = nl.AddUnreachable6(dst, b.len, kMarkerMetric);
    if (!added) return Error::wrap(fmt::format("add unreachable route {:x}::/{}", b.head, b.len), added.error());
    if (!*added) return {};  // no IPv6 on this machine: nothing can leak
  }
  return {};
}

bool Unicast(const Route& r) { return r.type == RTN_UNICAST && r.ifindex != 0; }

// Longest prefix, then smallest metric, then first in table order; nullptr when nothing fits.
const Route* BestRoute(const std::vector<Route>& routes, std::uint32_t address, int avoid) {
  const Route* best = nullptr;
  for (const auto& r : routes) {
    if (!Unicast(r) || r.ifindex == avoid || !r.dst.Contains(address)) continue;
    if (best == nullptr || r.dst.len > best->dst.len || (r.dst.len == best->dst.len && r.metric < best->metric)) {
      best = &r;
    }
  }
  return best;
}

Result<Route> RouteFor(Netlink& nl, std::uint32_t address, int avoid, std::string_view label) {
  auto routes = nl.Ipv4Routes();
  if (!routes) return Error::wrap("read IPv4 routes", routes.error());
  const Route* best = BestRoute(*routes, address, avoid);
  if (best == nullptr) return Error::format("no non-TUN route to {}", label);
  return *best;
}

// `label` names the destination in errors.
Status AddRoute(Netlink& nl, const RouteSpec& spec, std::string_view label) {
  auto routes = nl.Ipv4Routes(spec.table);
  if (!routes) return Error::wrap("read IPv4 routes", routes.error());
  const Route* same = nullptr;
  for (const auto& r : *routes) {
    if (r.hops != 1 || r.ifindex != spec.ifindex || r.dst != spec.dst || r.gateway != spec.gateway) continue;
    if (r.metric == spec.metric) return {};  // already there as asked
    if (same == nullptr) same = &r;
  }
  if (same == nullptr) return nl.AddRoute(spec);
  // The kernel keys a route by destination and metric, so a new metric is a new route: add it first, then
  // drop the old one, and the destination is never without its route.
  if (auto s = nl.AddRoute(spec); !s) return Error::wrap(fmt::format("update route {}", label), s.error());
  if (auto s = nl.DeleteRoute(*same); !s) return Error::wrap(fmt::format("update route {}", label), s.error());
  return {};
}

// Name lookups (UDP and TCP to port 53) of every program go into the adapter whatever their server: one on
// the LAN (a route more specific than the adapter's halves would take it there directly) and the unknown
// upstream of a local stub resolver (dnsmasq on 127.0.1.1) alike. A policy rule sends them to a table of
// ours whose default is the adapter; the local table's rule comes first, so a stub on a local address is
// still reached. IPv6 lookups find an unreachable default there and fail at once: resolvers fall back to
// an IPv4 server. The adapter's going takes the table's IPv4 route with it; the rules are removed with
// the other routes, and with no route in the table they let lookups through to the main table.
Status CaptureDns(Netlink& nl, int tun) {
  const RouteSpec dflt{Ipv4Prefix{0, 0}, tun, 0, kTunMetric, kDnsTable};
  if (auto s = AddRoute(nl, dflt, "default"); !s) return Error::wrap("add DNS table route", s.error());
  auto v6 = nl.AddUnreachable6(Ipv6Bytes{}, 0, kMarkerMetric, kDnsTable);
  if (!v6) return Error::wrap("add DNS table route", v6.error());
  for (const int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET6 && !*v6) continue;  // no IPv6 on this machine
    auto rules = nl.Rules(family);
    if (!rules) return Error::wrap("read routing rules", rules.error());
    for (const std::uint8_t proto : {std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_TCP}}) {
      const RuleSpec want{family, kDnsRulePriority, kDnsTable, proto, 53};
      if (std::any_of(rules->begin(), rules->end(), [&](const Rule& r) { return r.spec == want; })) continue;
      if (auto s = nl.AddRule(want); !s) return Error::wrap("add DNS routing rule", s.error());
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> normalizeRoute(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    const auto a = ParseIpv4OrMapped(text);
    if (!a || IsUnusableIpv4(*a)) return std::nullopt;
    return Ipv4Prefix{*a, 32}.ToString();
  }
  const auto p = ParseIpv4Prefix(text);
  if (!p) return std::nullopt;
  return p->Masked().ToString();
}

Routes::Routes(Options options) : options_(std::move(options)) {}

Result<Wan> Routes::getWanLUID() const {
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap("read IPv4 routes", nl.error());
  auto routes = nl->Ipv4Routes();
  if (!routes) return Error::wrap("read IPv4 routes", routes.error());
  auto links = nl->Links();
  if (!links) return Error::wrap("read IPv4 routes", links.error());

  const Route* best = nullptr;
  std::string best_name;
  for (const auto& r : *routes) {
    if (r.dst.len != 0 || !Unicast(r)) continue;
    const auto link = std::find_if(links->begin(), links->end(), [&](const Link& l) { return l.index == r.ifindex; });
    if (link == links->end() || link->name.empty() || EqualIgnoreCase(link->name, options_.tun_name)) continue;
    if (best == nullptr || r.metric < best->metric) {
      best = &r;
      best_name = link->name;
    }
  }
  if (best == nullptr) return Error("default WAN route not found");
  return Wan{best->ifindex, best_name, best->gateway, best->metric};
}

Status Routes::tunUp() const {
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap(fmt::format("find TUN interface {:?}", options_.tun_name), nl.error());
  auto index = FindTun(*nl, options_.tun_name);
  if (!index) return index.error();
  if (auto link = nl->LinkByIndex(*index); !link) {
    return Error::wrap("read TUN IPv4 interface settings", link.error());
  }
  if (auto s = nl->SetMtuUp(*index, kTunMtu); !s) return Error::wrap("set TUN MTU", s.error());
  return {};
}

Result<Route> Routes::routeFor(std::uint32_t address, int avoid) const {
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap("read IPv4 routes", nl.error());
  return RouteFor(*nl, address, avoid, FormatIpv4(address));
}

Status Routes::addRoute(int ifindex, Ipv4Prefix dst, std::uint32_t next_hop, std::uint32_t metric) const {
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap("read IPv4 routes", nl.error());
  return AddRoute(*nl, RouteSpec{dst, ifindex, next_hop, metric}, dst.ToString());
}

Result<std::vector<std::string>> Routes::wanDnsServers() const { return resolver::NameServers(options_.resolv_conf); }

Status Routes::redirectNetworkToTunnel(std::string_view tunIP, std::string_view nodeIp) const {
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap(fmt::format("find TUN interface {:?}", options_.tun_name), nl.error());
  auto tun = FindTun(*nl, options_.tun_name);
  if (!tun) return tun.error();

  const auto tun_addr = ParseIpv4(tunIP);
  if (!tun_addr) return Error::format("parse TUN IPv4 address {:?}", tunIP);

  // The adapter keeps exactly one address: the tunnel address as a host route. The new address comes
  // before the old ones go: an interface that loses its last IPv4 address loses every route through it,
  // and traffic would leave by the WAN until they are back. An address already in place is left alone.
  const std::string wanted = Ipv4Prefix{*tun_addr, 32}.ToString();
  auto addrs = nl->Addresses(*tun);
  const bool present = addrs && std::any_of(addrs->begin(), addrs->end(), [&](const Address& a) {
    return a.family == AF_INET && a.text == wanted;
  });
  if (!present) {
    if (auto s = nl->AddIpv4Address(*tun, *tun_addr, 32); !s) return Error::wrap("assign TUN IPv4 address", s.error());
  }
  if (addrs) {
    for (const auto& a : *addrs) {
      if (a.family != AF_INET || a.text != wanted) (void)nl->DeleteAddress(a);
    }
  }

  const std::string node(nodeIp);
  auto node_addrs = ResolveIpv4(node);
  if (!node_addrs) {
    return Error::wrap(fmt::format("resolve coordinator {:?}", helpers::NodeHash(node)), node_addrs.error());
  }
  for (const auto a : *node_addrs) {
    const auto label = NodeLabel(a);
    auto via = RouteFor(*nl, a, *tun, label);
    if (!via) return Error::wrap(fmt::format("find route to coordinator {}", label), via.error());
    if (auto s = AddRoute(*nl, RouteSpec{Ipv4Prefix{a, 32}, via->ifindex, via->gateway, kMarkerMetric}, label); !s) {
      return Error::wrap(fmt::format("add coordinator bypass route {}", label), s.error());
    }
  }
  if (node_addrs->empty()) return Error::format("coordinator {:?} has no IPv4 addresses", helpers::NodeHash(node));

  // Name lookups reach the adapter by CaptureDns, whatever their server; no route of a server's own, which
  // would take the whole host into the tunnel (a home router that is also the resolver would lose its web
  // page), and no server is needed at all (a local stub such as dnsmasq on 127.0.1.1, only IPv6 ones).
  for (const auto half : {Ipv4Prefix{0, 1}, Ipv4Prefix{0x80000000u, 1}}) {
    if (auto s = AddRoute(*nl, RouteSpec{half, *tun, 0, kTunMetric}, half.ToString()); !s) {
      return Error::wrap("add TUN default route", s.error());
    }
  }
  if (auto s = CaptureDns(*nl, *tun); !s) return Error::wrap("capture DNS traffic", s.error());
  if (auto s = BlockIpv6(*nl); !s) return Error::wrap("block IPv6 traffic", s.error());
  return {};
}

Status Routes::useTunnelDns() const {
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap(fmt::format("find TUN interface {:?}", options_.tun_name), nl.error());
  auto tun = FindTun(*nl, options_.tun_name);
  if (!tun) return tun.error();
  auto servers = wanDnsServers();
  if (!servers) return {};  // no resolver list: nothing to give systemd-resolved
  std::vector<std::uint32_t> usable;
  for (const auto& text : *servers) {
    const auto a = ParseIpv4OrMapped(text);
    if (a && !IsUnusableIpv4(*a) && std::find(usable.begin(), usable.end(), *a) == usable.end()) usable.push_back(*a);
  }
  if (usable.empty()) return {};
  return UseLinkForDns(*tun, usable);
}

Status Routes::blockIpv6() const {
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap("block IPv6 traffic", nl.error());
  if (auto s = BlockIpv6(*nl); !s) return Error::wrap("block IPv6 traffic", s.error());
  return {};
}

Status Routes::addExclude(std::string_view text) const {
  const auto normalized = normalizeRoute(text);
  if (!normalized) return {};
  const auto prefix = ParseIpv4Prefix(*normalized);
  if (!prefix) return Error::format("parse bypass route {:?}: invalid IPv4 prefix", *normalized);
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap(fmt::format("find TUN interface {:?}", options_.tun_name), nl.error());
  auto tun = FindTun(*nl, options_.tun_name);
  if (!tun) return tun.error();
  auto via = RouteFor(*nl, prefix->addr, *tun, FormatIpv4(prefix->addr));
  if (!via) return Error::wrap(fmt::format("find bypass route to {}", FormatIpv4(prefix->addr)), via.error());
  if (auto s = AddRoute(*nl, RouteSpec{*prefix, via->ifindex, via->gateway, kMarkerMetric}, *normalized); !s) {
    return Error::wrap(fmt::format("add bypass route {}", *normalized), s.error());
  }
  return {};
}

Status Routes::ClearRoutingRules(std::span<const std::string> addresses) const {
  std::vector<std::string> failures;
  for (const auto& address : addresses) {
    const auto prefix = normalizeRoute(address);
    if (!prefix) continue;
    const std::string args[] = {"route", "del", *prefix, "table", "Veyra"};
    if (auto out = runCmd(std::chrono::seconds(15), "ip", args); !out) {
      failures.push_back(Error::wrap(fmt::format("remove learned bypass route {}", *prefix), out.error()).message());
    }
  }
  if (failures.empty()) return {};
  return Error(Join(failures, "\n"));
}

Result<std::string> Routes::runCmd(std::chrono::milliseconds, std::string_view program,
                                   std::span<const std::string> args) const {
  if (program == "ip" && args.size() >= 3 && args[0] == "route") {
    if (args[1] == "del") {
      if (auto s = deleteMarkedRoute(args[2]); !s) return s.error();
      return std::string();
    }
    if (args[1] == "flush") {
      if (auto s = flushTunnelRoutes(); !s) return s.error();
      return std::string();
    }
    return Error::format("unsupported Windows route operation: {}", Join(args, " "));
  }
  if (program == "ip" && args.size() >= 2 && args[0] == "rule") return std::string();
  return Error::format("unsupported Windows network command: {} {}", program, Join(args, " "));
}

Status Routes::deleteMarkedRoute(std::string_view prefix_text) const {
  // An IPv6 prefix is valid text but never names a route of the IPv4 table.
  std::optional<Ipv4Prefix> prefix = ParseIpv4Prefix(prefix_text);
  const bool ipv6 = !prefix && [&] {
    const auto slash = prefix_text.find('/');
    if (slash == std::string_view::npos || !IsIpv6Text(prefix_text.substr(0, slash))) return false;
    const auto bits = prefix_text.substr(slash + 1);
    return !bits.empty() && bits.size() <= 3 && std::all_of(bits.begin(), bits.end(), [](char c) {
      return c >= '0' && c <= '9';
    }) && std::stoi(std::string(bits)) <= 128;
  }();
  if (!prefix && !ipv6) return Error::format("parse route prefix {:?}: invalid prefix", prefix_text);

  auto nl = Netlink::Open();
  if (!nl) return Error::wrap("read IPv4 routes", nl.error());
  auto routes = nl->Ipv4Routes();
  if (!routes) return Error::wrap("read IPv4 routes", routes.error());
  bool matched = false;
  if (prefix) {
    for (const auto& r : *routes) {
      if (r.metric != kMarkerMetric || r.dst != *prefix) continue;
      matched = true;
      if (auto s = nl->DeleteRoute(r); !s) {
        return Error::wrap(fmt::format("delete bypass route {}", prefix->ToString()), s.error());
      }
    }
  }
  if (!matched) return Error::format("bypass route {} not found", prefix ? prefix->ToString() : std::string(prefix_text));
  return {};
}

Status Routes::flushTunnelRoutes() const {
  auto nl = Netlink::Open();
  if (!nl) return Error::wrap("read IPv4 routes", nl.error());
  auto routes = nl->Ipv4Routes();
  if (!routes) return Error::wrap("read IPv4 routes", routes.error());
  // Without the adapter only the marked routes are ours to remove.
  const auto tun = nl->LinkIndex(options_.tun_name);
  const int tun_index = tun ? *tun : 0;
  for (const auto& r : *routes) {
    if (r.metric != kMarkerMetric && (tun_index == 0 || r.ifindex != tun_index)) continue;
    if (auto s = nl->DeleteRoute(r); !s) {
      return Error::wrap(fmt::format("delete TUN route {}", r.dst.ToString()), s.error());
    }
  }
  // The rules first: without them nothing looks at the table, whatever is left in it.
  for (const int family : {AF_INET, AF_INET6}) {
    auto rules = nl->Rules(family);
    if (!rules) return Error::wrap("read routing rules", rules.error());
    for (const auto& r : *rules) {
      if (r.spec.table != kDnsTable) continue;
      if (auto s = nl->DeleteRule(r); !s) return Error::wrap("delete DNS routing rule", s.error());
    }
  }
  if (auto table = nl->Ipv4Routes(kDnsTable)) {
    for (const auto& r : *table) {
      if (auto s = nl->DeleteRoute(r); !s) return Error::wrap("delete DNS table route", s.error());
    }
  }
  // A machine without IPv6 has no IPv6 table to read, and nothing of ours in it.
  for (const std::uint32_t table : {kMainTable, kDnsTable}) {
    auto routes6 = nl->Ipv6Routes(table);
    if (!routes6) return {};
    for (const auto& r : *routes6) {
      if (r.metric != kMarkerMetric || r.type != RTN_UNREACHABLE) continue;
      if (auto s = nl->DeleteRoute(r); !s) return Error::wrap(fmt::format("delete TUN route {}", r.dst), s.error());
    }
  }
  return {};
}

}  // namespace veyra::routes
