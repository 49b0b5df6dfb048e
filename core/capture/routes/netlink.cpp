/*
 * Reads and changes the kernel's links, routes, policy rules and addresses over one libnl route
 * socket. Reads take a dump into a libnl cache, filter it here and copy the fields into plain
 * structs, which also carry a counted handle to the kernel's object; the delete methods need that
 * handle, so only entries that were read can be deleted. Changes build a fresh libnl object and
 * send it. Nearly all libnl requests run through Impl::Call, which turns a failure into text and
 * leaves the kernel's errno in shared state until the next call, so the handle must not be used by
 * two threads at once.
 */
#include "routes/netlink.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/object.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>

#include <cerrno>
#include <cstring>

namespace veyra::routes {

namespace {

struct SockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
// Netlink addresses are reference counted: put drops one reference, and the object lives on while
// a route or another holder keeps its own. The route, link, address and rule deleters below work
// the same way.
struct AddrPut {
  void operator()(nl_addr* a) const { nl_addr_put(a); }
};
struct RoutePut {
  void operator()(rtnl_route* r) const { rtnl_route_put(r); }
};
struct LinkPut {
  void operator()(rtnl_link* l) const { rtnl_link_put(l); }
};
struct RtAddrPut {
  void operator()(rtnl_addr* a) const { rtnl_addr_put(a); }
};
struct RulePut {
  void operator()(rtnl_rule* r) const { rtnl_rule_put(r); }
};

using CachePtr = std::unique_ptr<nl_cache, CacheFree>;
using NlAddrPtr = std::unique_ptr<nl_addr, AddrPut>;
using RoutePtr = std::unique_ptr<rtnl_route, RoutePut>;
using LinkPtr = std::unique_ptr<rtnl_link, LinkPut>;
using RtAddrPtr = std::unique_ptr<rtnl_addr, RtAddrPut>;

// Takes host byte order and hands libnl network order. The result is null when the allocation
// fails, so callers must test it before use.
NlAddrPtr BuildIpv4(std::uint32_t address, unsigned prefix_len) {
  const std::uint32_t be = htonl(address);
  NlAddrPtr a(nl_addr_build(AF_INET, &be, sizeof be));
  if (a) nl_addr_set_prefixlen(a.get(), static_cast<int>(prefix_len));
  return a;
}

// The IPv4 address held by a netlink address, 0 when it is absent or of another family.
std::uint32_t Ipv4Of(nl_addr* a) {
  // The length test guards the four-byte copy below. Since 0 stands for "absent", a missing
  // gateway reads as on-link and a missing destination as 0.0.0.0.
  if (a == nullptr || nl_addr_get_family(a) != AF_INET || nl_addr_get_len(a) != 4) return 0;
  std::uint32_t be = 0;
  std::memcpy(&be, nl_addr_get_binary_addr(a), 4);
  return ntohl(be);
}

Link ToLink(rtnl_link* l) {
  // libnl returns null for a link without a name, and a std::string must not be built from null.
  const char* name = rtnl_link_get_name(l);
  return Link{rtnl_link_get_ifindex(l), name != nullptr ? name : "", rtnl_link_get_mtu(l),
              (rtnl_link_get_flags(l) & IFF_UP) != 0};
}

}  // namespace

// Lives on the heap because libnl keeps a raw pointer to it as the callback argument: moving a
// Netlink moves just the unique_ptr, and the pointer held by the socket stays valid.
struct Netlink::Impl {
  std::unique_ptr<nl_sock, SockFree> sock;
  int kernel_errno = 0;  // errno of the last kernel refusal, as the kernel sent it

  static int OnError(sockaddr_nl*, nlmsgerr* e, void* arg) {
    // The kernel sends the errno negated: -17 (EEXIST) is stored as 17.
    static_cast<Impl*>(arg)->kernel_errno = -e->error;
    return NL_STOP;  // libnl then reports the refusal as its own error code
  }

  // Runs one libnl call and turns its failure into the system's text for what the kernel refused.
  template <class F>
  Status Call(F&& f) {
    // Cleared first, so a refusal from an earlier call is not taken for this one's. Callers that
    // test kernel_errno must do so before the next Call.
    kernel_errno = 0;
    const int rc = f();
    if (rc >= 0) return {};
    // The kernel's errno goes first because libnl folds several errnos into one code of its own.
    // It stays 0 when the failure arose inside libnl, and then libnl's text is used.
    if (kernel_errno > 0) return Error(std::strerror(kernel_errno));
    return Error(nl_geterror(rc));
  }
};

Netlink::Netlink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Netlink::Netlink(Netlink&&) noexcept = default;
Netlink& Netlink::operator=(Netlink&&) noexcept = default;
Netlink::~Netlink() = default;

Result<Netlink> Netlink::Open() {
  auto impl = std::make_unique<Impl>();
  impl->sock.reset(nl_socket_alloc());
  if (!impl->sock) return Error("allocate netlink socket");
  // Installed before any request is sent, so that kernel_errno is filled from the first refusal
  // on.
  nl_socket_modify_err_cb(impl->sock.get(), NL_CB_CUSTOM, &Impl::OnError, impl.get());
  if (const int rc = nl_connect(impl->sock.get(), NETLINK_ROUTE); rc < 0) {
    return Error::wrap("connect route netlink", Error(nl_geterror(rc)));
  }
  return Netlink(std::move(impl));
}

Result<std::vector<Link>> Netlink::Links() {
  nl_cache* raw = nullptr;
  if (auto s = impl_->Call([&] { return rtnl_link_alloc_cache(impl_->sock.get(), AF_UNSPEC, &raw); }); !s) {
    return s.error();
  }
  // The cache owns its objects and frees them on return, so ToLink copies what it needs, the name
  // included. The cast in the loop holds because a link cache contains nothing but links.
  CachePtr cache(raw);
  std::vector<Link> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    out.push_back(ToLink(reinterpret_cast<rtnl_link*>(o)));
  }
  return out;
}

Result<Link> Netlink::LinkByIndex(int index) {
  rtnl_link* raw = nullptr;
  if (auto s = impl_->Call([&] { return rtnl_link_get_kernel(impl_->sock.get(), index, nullptr, &raw); }); !s) {
    return s.error();
  }
  LinkPtr link(raw);
  return ToLink(link.get());
}

// Looks through a fresh dump of the links, so the index is the current one; the comparison is
// exact and case-sensitive.
Result<int> Netlink::LinkIndex(std::string_view name) {
  auto links = Links();
  if (!links) return links.error();
  for (const auto& l : *links) {
    if (l.name == name) return l.index;
  }
  return Error::format("interface with friendly name {:?} not found", name);
}

Status Netlink::SetMtuUp(int index, std::uint32_t mtu) {
  rtnl_link* raw = nullptr;
  if (auto s = impl_->Call([&] { return rtnl_link_get_kernel(impl_->sock.get(), index, nullptr, &raw); }); !s) {
    return s;
  }
  LinkPtr orig(raw);
  // An empty link that carries just the attributes to change; orig tells the kernel which
  // interface is meant. Setting IFF_UP here marks that one flag for change, and the interface's
  // other flags stay as they are.
  LinkPtr change(rtnl_link_alloc());
  if (!change) return Error("out of memory");
  rtnl_link_set_mtu(change.get(), mtu);
  rtnl_link_set_flags(change.get(), IFF_UP);
  return impl_->Call([&] { return rtnl_link_change(impl_->sock.get(), orig.get(), change.get(), 0); });
}

Result<std::vector<Route>> Netlink::Ipv4Routes(std::uint32_t table) {
  nl_cache* raw = nullptr;
  if (auto s = impl_->Call([&] { return rtnl_route_alloc_cache(impl_->sock.get(), AF_INET, 0, &raw); }); !s) {
    return s.error();
  }
  CachePtr cache(raw);
  std::vector<Route> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    // The dump covers all routing tables, so the choice of table is made here.
    if (rtnl_route_get_table(r) != table) continue;
    nl_addr* dst = rtnl_route_get_dst(r);
    if (dst != nullptr && nl_addr_get_family(dst) != AF_INET) continue;
    Route route;
    route.dst = Ipv4Prefix{Ipv4Of(dst), static_cast<std::uint8_t>(dst != nullptr ? nl_addr_get_prefixlen(dst) : 0)};
    route.metric = rtnl_route_get_priority(r);
    route.type = rtnl_route_get_type(r);
    route.protocol = rtnl_route_get_protocol(r);
    route.hops = rtnl_route_get_nnexthops(r);
    // Only the first hop is recorded. A route without hops, such as an unreachable one, keeps
    // ifindex and gateway at 0, and for a multipath route hops tells the caller that there are
    // more.
    if (route.hops > 0) {
      rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
      route.ifindex = rtnl_route_nh_get_ifindex(nh);
      route.gateway = Ipv4Of(rtnl_route_nh_get_gateway(nh));
    }
    // The cache's own reference goes when the cache is freed on return. This extra one belongs to
    // the handle, which gives it back through RoutePut, so the route outlives the cache.
    nl_object_get(o);
    route.handle = std::shared_ptr<rtnl_route>(r, RoutePut{});
    out.push_back(std::move(route));
  }
  return out;
}

// Shared by the public AddRoute and ReplaceRoute, which differ just in the flag for an existing
// route. libnl adds the create flag itself.
Status Netlink::AddRoute(const RouteSpec& spec, int flags) {
  RoutePtr route(rtnl_route_alloc());
  NlAddrPtr dst = BuildIpv4(spec.dst.addr, spec.dst.len);
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  // The hop is a plain pointer until the route takes it over, so each early return before that
  // point has to free it by hand.
  if (!route || !dst || nh == nullptr) {
    if (nh != nullptr) rtnl_route_nh_free(nh);
    return Error("out of memory");
  }
  rtnl_route_set_family(route.get(), AF_INET);
  rtnl_route_set_table(route.get(), spec.table);
  rtnl_route_set_type(route.get(), RTN_UNICAST);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  rtnl_route_set_priority(route.get(), spec.metric);
  rtnl_route_set_dst(route.get(), dst.get());
  rtnl_route_nh_set_ifindex(nh, spec.ifindex);
  if (spec.gateway != 0) {
    // The hop takes its own reference to the gateway address, so this one may go at the end of the
    // block.
    NlAddrPtr gw = BuildIpv4(spec.gateway, 32);
    if (!gw) {
      rtnl_route_nh_free(nh);
      return Error("out of memory");
    }
    rtnl_route_nh_set_gateway(nh, gw.get());
  }
  rtnl_route_add_nexthop(route.get(), nh);  // the route owns the hop from here on
  // A destination reached without a gateway is on the link itself. A route through a gateway gets
  // the wider scope, since the kernel wants the gateway reachable through a route of narrower
  // scope.
  rtnl_route_set_scope(route.get(), spec.gateway != 0 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
  return impl_->Call([&] { return rtnl_route_add(impl_->sock.get(), route.get(), flags); });
}

Result<std::vector<Route6>> Netlink::Ipv6Routes(std::uint32_t table) {
  nl_cache* raw = nullptr;
  if (auto s = impl_->Call([&] { return rtnl_route_alloc_cache(impl_->sock.get(), AF_INET6, 0, &raw); }); !s) {
    return s.error();
  }
  CachePtr cache(raw);
  std::vector<Route6> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_route*>(o);
    // IPv4 and IPv6 number their tables alike (main is 254 in both), so the family is checked as
    // well as the table.
    if (rtnl_route_get_table(r) != table || rtnl_route_get_family(r) != AF_INET6) continue;
    Route6 route;
    if (nl_addr* dst = rtnl_route_get_dst(r); dst != nullptr) {
      // INET6_ADDRSTRLEN covers the longest address and its terminator; the extra bytes leave room
      // for a prefix length such as "/128".
      char buf[INET6_ADDRSTRLEN + 8];
      route.dst = nl_addr2str(dst, buf, sizeof buf);
    }
    route.metric = rtnl_route_get_priority(r);
    route.type = rtnl_route_get_type(r);
    nl_object_get(o);
    route.handle = std::shared_ptr<rtnl_route>(r, RoutePut{});
    out.push_back(std::move(route));
  }
  return out;
}

// Has three outcomes: true when the route is in place, false when the kernel answers EAFNOSUPPORT,
// and an error for other failures. An unreachable route sends nothing out, so no next hop is
// attached. NLM_F_REPLACE lets the same call be repeated without "File exists".
Result<bool> Netlink::AddUnreachable6(const Ipv6Bytes& dst, std::uint8_t prefix_len, std::uint32_t metric,
                                      std::uint32_t table) {
  RoutePtr route(rtnl_route_alloc());
  NlAddrPtr addr(nl_addr_build(AF_INET6, dst.data(), dst.size()));
  if (!route || !addr) return Error("out of memory");
  nl_addr_set_prefixlen(addr.get(), prefix_len);
  rtnl_route_set_family(route.get(), AF_INET6);
  rtnl_route_set_table(route.get(), table);
  rtnl_route_set_type(route.get(), RTN_UNREACHABLE);
  rtnl_route_set_protocol(route.get(), RTPROT_STATIC);
  rtnl_route_set_priority(route.get(), metric);
  rtnl_route_set_dst(route.get(), addr.get());
  auto st = impl_->Call([&] { return rtnl_route_add(impl_->sock.get(), route.get(), NLM_F_REPLACE); });
  if (!st && impl_->kernel_errno == EAFNOSUPPORT) return false;
  if (!st) return st.error();
  return true;
}

Status Netlink::DeleteRoute(const Route6& route) {
  // A Route6 filled in by hand has no handle and is refused here, before anything is sent. The
  // request is built from the object the kernel reported, not from the copied text fields.
  if (!route.handle) return Error("route not read from the kernel");
  return impl_->Call([&] { return rtnl_route_delete(impl_->sock.get(), route.handle.get(), 0); });
}

// NLM_F_EXCL makes the kernel refuse a route that is already there ("File exists"), where
// NLM_F_REPLACE puts the new one in its place.
Status Netlink::AddRoute(const RouteSpec& spec) { return AddRoute(spec, NLM_F_EXCL); }
Status Netlink::ReplaceRoute(const RouteSpec& spec) { return AddRoute(spec, NLM_F_REPLACE); }

Status Netlink::DeleteRoute(const Route& route) {
  if (!route.handle) return Error("route not read from the kernel");
  return impl_->Call([&] { return rtnl_route_delete(impl_->sock.get(), route.handle.get(), 0); });
}

Result<std::vector<Rule>> Netlink::Rules(int family) {
  nl_cache* raw = nullptr;
  if (auto s = impl_->Call([&] { return rtnl_rule_alloc_cache(impl_->sock.get(), family, &raw); }); !s) {
    // A kernel without this family can hold no rules for it, so callers get an empty list and can
    // treat both families alike.
    if (impl_->kernel_errno == EAFNOSUPPORT) return std::vector<Rule>{};
    return s.error();
  }
  CachePtr cache(raw);
  std::vector<Rule> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* r = reinterpret_cast<rtnl_rule*>(o);
    if (rtnl_rule_get_family(r) != family) continue;
    Rule rule;
    rule.spec.family = family;
    rule.spec.priority = rtnl_rule_get_prio(r);
    rule.spec.table = rtnl_rule_get_table(r);
    std::uint8_t proto = 0;
    // The getter returns 0 only when the rule names a protocol; otherwise ipproto stays 0, meaning
    // any.
    if (rtnl_rule_get_ipproto(r, &proto) == 0) rule.spec.ipproto = proto;
    std::uint16_t start = 0, end = 0;
    // The spec holds a single port, which the kernel reports as a range with equal ends: 53-53
    // gives 53, while 50-60 leaves dport at 0.
    if (rtnl_rule_get_dport(r, &start, &end) == 0 && start == end) rule.spec.dport = start;
    nl_object_get(o);
    rule.handle = std::shared_ptr<rtnl_rule>(r, RulePut{});
    out.push_back(std::move(rule));
  }
  return out;
}

Status Netlink::AddRule(const RuleSpec& spec) {
  std::unique_ptr<rtnl_rule, RulePut> rule(rtnl_rule_alloc());
  if (!rule) return Error("out of memory");
  rtnl_rule_set_family(rule.get(), spec.family);
  rtnl_rule_set_prio(rule.get(), spec.priority);
  rtnl_rule_set_table(rule.get(), spec.table);
  rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
  // Zero fields are left out of the request altogether, which is how the kernel is told to match
  // any protocol or port.
  if (spec.ipproto != 0) rtnl_rule_set_ipproto(rule.get(), spec.ipproto);
  if (spec.dport != 0) rtnl_rule_set_dport(rule.get(), spec.dport);
  return impl_->Call([&] { return rtnl_rule_add(impl_->sock.get(), rule.get(), NLM_F_EXCL); });
}

Status Netlink::DeleteRule(const Rule& rule) {
  if (!rule.handle) return Error("rule not read from the kernel");
  return impl_->Call([&] { return rtnl_rule_delete(impl_->sock.get(), rule.handle.get(), 0); });
}

Result<std::vector<Address>> Netlink::Addresses(int index) {
  nl_cache* raw = nullptr;
  if (auto s = impl_->Call([&] { return rtnl_addr_alloc_cache(impl_->sock.get(), &raw); }); !s) {
    return s.error();
  }
  CachePtr cache(raw);
  std::vector<Address> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    // The dump covers the addresses of all interfaces in both families; only the interface is
    // filtered on.
    if (rtnl_addr_get_ifindex(a) != index) continue;
    Address addr;
    addr.ifindex = index;
    addr.family = rtnl_addr_get_family(a);
    if (nl_addr* local = rtnl_addr_get_local(a); local != nullptr) {
      char buf[INET6_ADDRSTRLEN + 8];
      nl_addr2str(local, buf, sizeof buf);
      addr.text = buf;
      addr.text = addr.text.substr(0, addr.text.find('/')) + "/" + std::to_string(rtnl_addr_get_prefixlen(a));
    }
    nl_object_get(o);
    addr.handle = std::shared_ptr<rtnl_addr>(a, RtAddrPut{});
    out.push_back(std::move(addr));
  }
  return out;
}

Status Netlink::DeleteAddress(const Address& address) {
  if (!address.handle) return Error("address not read from the kernel");
  return impl_->Call([&] { return rtnl_addr_delete(impl_->sock.get(), address.handle.get(), 0); });
}

Status Netlink::AddIpv4Address(int index, std::uint32_t address, std::uint8_t prefix_len) {
  RtAddrPtr a(rtnl_addr_alloc());
  NlAddrPtr local = BuildIpv4(address, prefix_len);
  if (!a || !local) return Error("out of memory");
  rtnl_addr_set_ifindex(a.get(), index);
  rtnl_addr_set_family(a.get(), AF_INET);
  // libnl checks the address against the family set above and can refuse it. No kernel message is
  // involved, so Call reports libnl's own text.
  if (auto s = impl_->Call([&] { return rtnl_addr_set_local(a.get(), local.get()); }); !s) return s;
  rtnl_addr_set_prefixlen(a.get(), prefix_len);
  // All bits set is the kernel's value for a lifetime that never ends.
  rtnl_addr_set_valid_lifetime(a.get(), 0xffffffffu);
  rtnl_addr_set_preferred_lifetime(a.get(), 0xffffffffu);
  // With NLM_F_REPLACE an address already on the interface is refreshed rather than refused.
  return impl_->Call([&] { return rtnl_addr_add(impl_->sock.get(), a.get(), NLM_F_REPLACE); });
}

}  // namespace veyra::routes
