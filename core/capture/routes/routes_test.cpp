// Route management tests. The program moves itself into a fresh network namespace before any thread
// starts (it vanishes with the process), and every test builds a small machine there: a WAN interface
// "wan0" with 192.0.2.2/24 and a default route via 192.0.2.1, and the adapter "veyra0" as a real TUN
// device held open by the test. Without root the namespace tests skip; the pure tests always run.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "helpers/addr.h"
#include "routes/netlink.h"
#include "routes/routes.h"

extern char** environ;

namespace veyra::routes {
namespace {

bool g_isolated = false;  // set by main once the process runs in its own network namespace

// ---------------------------------------------------------------------------------------------------------
// Pure parts.

struct NormalizeCase {
  const char* in;
  const char* out;  // nullptr: refused
};

TEST(NormalizeRoute, AcceptsIpv4AndRefusesTheRest) {
  const NormalizeCase cases[] = {
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"203.0.113.77/24", "203.0.113.0/24"},
      {"127.0.0.0/8", "127.0.0.0/8"},  // the prefix branch does no loopback or multicast test
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::ffff:198.51.100.4", "198.51.100.4/32"},
      {"127.0.0.1", nullptr},
      {"224.0.0.1", nullptr},
      {"239.255.255.250", nullptr},
      {"0.0.0.0", nullptr},
      {"2001:db8::1", nullptr},
      {"2001:db8::/32", nullptr},
      {"::ffff:198.51.100.0/120", nullptr},
      {"10.1.2.3/33", nullptr},
      {"10.1.2/8", nullptr},
      {"010.1.2.3", nullptr},
      {"10.1.2.3/", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    const auto got = normalizeRoute(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in << " gave " << got.value_or("");
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.out) << c.in;
    }
  }
}

struct CmdCase {
  const char* program;
  std::vector<std::string> args;
  const char* error;  // nullptr: success with empty output
};

TEST(RunCmd, TranslatesOnlyTheKnownForms) {
  const CmdCase cases[] = {
      {"ip", {"route", "add", "10.0.0.0/8"}, "unsupported Windows route operation: route add 10.0.0.0/8"},
      {"ip", {"route", "show", "table", "Veyra"}, "unsupported Windows route operation: route show table Veyra"},
      {"ip", {"route", "del"}, "unsupported Windows network command: ip route del"},
      {"iptables", {"-L"}, "unsupported Windows network command: iptables -L"},
      {"ip", {"link"}, "unsupported Windows network command: ip link"},
      {"ip", {"rule", "add"}, nullptr},
      {"ip", {"rule", "del", "fwmark", "1", "table", "Veyra"}, nullptr},
      // A del whose prefix does not parse fails before any route is read.
      {"ip", {"route", "del", "bogus", "table", "Veyra"}, "parse route prefix \"bogus\": invalid prefix"},
  };
  const Routes routes;
  for (const auto& c : cases) {
    const auto got = routes.runCmd(std::chrono::seconds(15), c.program, c.args);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, "");
    } else {
      ASSERT_FALSE(got.ok()) << c.program;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// ---------------------------------------------------------------------------------------------------------
// The namespace machine.

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs a program to its end (stdout captured, stderr passed through unless `quiet`) and reaps it by its pid.
RunResult RunProgram(std::vector<std::string> argv, bool quiet = false) {
  RunResult r;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
    int st = 0;
    if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  }
  close(fds[0]);
  return r;
}

void Ip(const std::string& line) {
  std::vector<std::string> argv{"ip"};
  std::string word;
  for (const char c : line + " ") {
    if (c == ' ') {
      if (!word.empty()) argv.push_back(std::exchange(word, {}));
    } else {
      word += c;
    }
  }
  const auto r = RunProgram(argv);
  ASSERT_EQ(r.status, 0) << "ip " << line;
}

// A WAN-like interface with carrier: one end of a veth pair whose other end is up too.
void AddLink(const std::string& name) {
  Ip(fmt::format("link add {} type veth peer name {}p", name, name));
  Ip(fmt::format("link set {}p up", name));
}

// The adapter: a TUN interface that exists while the descriptor is open.
class TunDevice {
 public:
  explicit TunDevice(const char* name) : fd_(open("/dev/net/tun", O_RDWR | O_CLOEXEC)) {
    if (fd_ < 0) return;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd_, TUNSETIFF, &ifr) != 0) Close();
  }
  ~TunDevice() { Close(); }
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;
  bool ok() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

std::string LinkName(const std::vector<Link>& links, int index) {
  for (const auto& l : links) {
    if (l.index == index) return l.name;
  }
  return fmt::format("#{}", index);
}

// The main table as comparable lines: "prefix dev NAME [via GW] metric M".
std::set<std::string> Table() {
  std::set<std::string> out;
  auto nl = Netlink::Open();
  if (!nl) {
    ADD_FAILURE() << nl.error().message();
    return out;
  }
  auto links = nl->Links();
  auto routes = nl->Ipv4Routes();
  if (!links || !routes) {
    ADD_FAILURE() << "read links or routes";
    return out;
  }
  for (const auto& r : *routes) {
    out.insert(fmt::format("{} dev {}{} metric {}", r.dst.ToString(), LinkName(*links, r.ifindex),
                           r.gateway != 0 ? " via " + FormatIpv4(r.gateway) : std::string(), r.metric));
  }
  return out;
}

std::set<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// `ip -4 route` (or -6) output, one normalised line per route.
std::set<std::string> IpRouteLines(const char* family = "-4") {
  std::set<std::string> out;
  const auto r = RunProgram({"ip", family, "route", "show", "table", "main"});
  EXPECT_EQ(r.status, 0);
  std::string line;
  for (const char c : r.out) {
    if (c != '\n') {
      line += c;
      continue;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) out.insert(std::exchange(line, {}));
  }
  return out;
}

constexpr const char* kNode = "198.51.100.10";

// What a shell command line prints (stderr too when the line says 2>&1).
std::string output(const std::string& line) { return RunProgram({"sh", "-c", line}).out; }

// What `ip monitor route` would show: the routes of the main table the kernel adds ("+prefix dev ifindex")
// or removes ("-...") from the moment the watch is made. Routes the kernel drops by itself (an interface
// that lost its last address) are not announced, but their return is.
class RouteWatch {
 public:
  RouteWatch() : fd_(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE)) {
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_ROUTE;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  }
  ~RouteWatch() { close(fd_); }
  RouteWatch(const RouteWatch&) = delete;
  RouteWatch& operator=(const RouteWatch&) = delete;

  std::set<std::string> Changes() {
    std::set<std::string> out;
    std::vector<char> buf(65536);
    for (int i = 0; i < 1000; ++i) {
      const ssize_t got = recv(fd_, buf.data(), buf.size(), 0);
      if (got <= 0) break;
      auto n = static_cast<std::uint32_t>(got);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type != RTM_DELROUTE && h->nlmsg_type != RTM_NEWROUTE) continue;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        if (rt->rtm_table != RT_TABLE_MAIN) continue;
        std::uint32_t dst = 0;
        int oif = 0;
        int len = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
          if (a->rta_type == RTA_DST) std::memcpy(&dst, RTA_DATA(a), 4);
          if (a->rta_type == RTA_OIF) std::memcpy(&oif, RTA_DATA(a), 4);
        }
        out.insert(fmt::format("{}{}/{} dev {}", h->nlmsg_type == RTM_NEWROUTE ? '+' : '-', FormatIpv4(ntohl(dst)),
                               rt->rtm_dst_len, oif));
      }
    }
    return out;
  }

 private:
  int fd_;
};

class RoutesNetns : public ::testing::Test {
 public:
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs root to run in a network namespace of its own";
    for (const char* name : {"wan0", "wan1", "veyra0", "Veyra0"}) {
      if (RunProgram({"ip", "link", "show", name}, true).status == 0) Ip(fmt::format("link del {}", name));
    }
    AddLink("wan0");
    Ip("addr add 192.0.2.2/24 dev wan0");
    Ip("link set wan0 up");
    Ip("route add default via 192.0.2.1 dev wan0");
    tun_ = std::make_unique<TunDevice>("veyra0");
    ASSERT_TRUE(tun_->ok()) << "open /dev/net/tun";
    dir_ = std::filesystem::temp_directory_path() / fmt::format("routes_test.{}", getpid());
    std::filesystem::create_directories(dir_);
    WriteResolv("nameserver 203.0.113.53\n");
  }
  void TearDown() override {
    if (g_isolated) (void)Make().flushTunnelRoutes();  // the routing rules outlive the adapter
    tun_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void WriteResolv(const std::string& text) {
    std::ofstream(dir_ / "resolv.conf") << "# test resolver list\n" << text;
  }
  Routes Make() const {
    Options o;
    o.resolv_conf = {(dir_ / "absent.conf").string(), (dir_ / "resolv.conf").string()};
    return Routes(o);
  }
  void BringUp(const Routes& r) {
    ASSERT_TRUE(r.tunUp().ok());
    const auto s = r.redirectNetworkToTunnel("10.8.0.2", kNode);
    ASSERT_TRUE(s.ok()) << s.error().message();
  }

  std::unique_ptr<TunDevice> tun_;
  std::filesystem::path dir_;
};

struct WanCase {
  const char* name;
  std::vector<std::string> setup;  // ip commands on top of the base machine
  const char* want_if;             // nullptr: "default WAN route not found"
  const char* want_gw;
};

TEST_F(RoutesNetns, WanDefaultIsTheCheapestOffTheAdapter) {
  const WanCase cases[] = {
      {"single", {}, "wan0", "192.0.2.1"},
      {"second wan cheaper",
       {"ADD wan1", "addr add 198.51.100.2/24 dev wan1", "link set wan1 up", "route del default",
        "route add default via 192.0.2.1 dev wan0 metric 35", "route add default via 198.51.100.1 dev wan1 metric 25"},
       "wan1", "198.51.100.1"},
      {"second wan dearer",
       {"ADD wan1", "addr add 198.51.100.2/24 dev wan1", "link set wan1 up",
        "route add default via 198.51.100.1 dev wan1 metric 35"},
       "wan0", "192.0.2.1"},
      {"adapter default ignored",
       {"link set veyra0 up", "route del default", "route add default via 192.0.2.1 dev wan0 metric 100",
        "route add default dev veyra0 metric 1"},
       "wan0", "192.0.2.1"},
      {"adapter name in other case ignored",
       {"ADD Veyra0", "link set Veyra0 up", "route del default", "route add default dev Veyra0 metric 1",
        "route add default via 192.0.2.1 dev wan0 metric 100"},
       "wan0", "192.0.2.1"},
      {"halves are not defaults", {"route del default", "route add 0.0.0.0/1 via 192.0.2.1 dev wan0"}, nullptr, nullptr},
      {"none", {"route del default"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const auto& line : c.setup) {
      if (line.starts_with("ADD ")) {
        AddLink(line.substr(4));
      } else {
        Ip(line);
      }
    }
    const auto wan = Make().getWanLUID();
    if (c.want_if == nullptr) {
      ASSERT_FALSE(wan.ok());
      EXPECT_EQ(wan.error().message(), "default WAN route not found");
      continue;
    }
    ASSERT_TRUE(wan.ok()) << wan.error().message();
    EXPECT_EQ(wan->name, c.want_if);
    EXPECT_EQ(FormatIpv4(wan->gateway), c.want_gw);
  }
}

TEST_F(RoutesNetns, RedirectAddsExactlyTheTunnelRouteSet) {
  WriteResolv("nameserver 203.0.113.53\nnameserver 127.0.0.53\nnameserver 2001:db8::53\nnameserver 0.0.0.0\n"
              "nameserver 224.0.0.251\nnameserver ::ffff:203.0.113.54\nnameserver 203.0.113.53\n");
  const auto before = Table();
  const auto ip_before = IpRouteLines();
  const auto r = Make();
  BringUp(r);

  // The resolvers get no route of their own: name lookups reach the adapter by the policy rule (below).
  const std::set<std::string> added{
      "198.51.100.10/32 dev wan0 via 192.0.2.1 metric 42420",
      "0.0.0.0/1 dev veyra0 metric 5",
      "128.0.0.0/1 dev veyra0 metric 5",
  };
  const auto after = Table();
  EXPECT_EQ(Minus(after, before), added);
  EXPECT_TRUE(Minus(before, after).empty());
  EXPECT_EQ(Minus(IpRouteLines(), ip_before), (std::set<std::string>{
                "198.51.100.10 via 192.0.2.1 dev wan0 proto static metric 42420",
                "0.0.0.0/1 dev veyra0 proto static scope link metric 5",
                "128.0.0.0/1 dev veyra0 proto static scope link metric 5",
            }));

  auto nl = Netlink::Open();
  ASSERT_TRUE(nl.ok());
  const auto index = nl->LinkIndex("veyra0");
  ASSERT_TRUE(index.ok());
  const auto link = nl->LinkByIndex(*index);
  ASSERT_TRUE(link.ok());
  EXPECT_EQ(link->mtu, kTunMtu);
  EXPECT_TRUE(link->up);
  const auto addrs = nl->Addresses(*index);
  ASSERT_TRUE(addrs.ok());
  std::vector<std::string> v4;
  for (const auto& a : *addrs) {
    if (a.family == AF_INET) v4.push_back(a.text);
  }
  EXPECT_EQ(v4, std::vector<std::string>{"10.8.0.2/32"});

  // TunnelUp again (a node's status push) with the same address changes nothing: no route through the
  // adapter disappears, not even for a moment; with a new address the address is replaced, and again no
  // route goes.
  RouteWatch watch;
  ASSERT_TRUE(r.redirectNetworkToTunnel("10.8.0.2", kNode).ok());
  EXPECT_EQ(watch.Changes(), std::set<std::string>{});
  EXPECT_EQ(Table(), after);
  ASSERT_TRUE(r.redirectNetworkToTunnel("10.8.0.3", kNode).ok());
  EXPECT_EQ(watch.Changes(), std::set<std::string>{});
  EXPECT_EQ(Table(), after);
  const auto addrs2 = nl->Addresses(*index);
  ASSERT_TRUE(addrs2.ok());
  v4.clear();
  for (const auto& a : *addrs2) {
    if (a.family == AF_INET) v4.push_back(a.text);
  }
  EXPECT_EQ(v4, std::vector<std::string>{"10.8.0.3/32"});

  ASSERT_TRUE(r.flushTunnelRoutes().ok());
  EXPECT_EQ(Table(), before);
}

// The errno of a UDP send to an IPv6 address (0: sent).
int Send6(const char* address, const char* scope = nullptr) {
  const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(9);
  inet_pton(AF_INET6, address, &a.sin6_addr);
  if (scope != nullptr) {
    auto nl = Netlink::Open();
    if (auto index = nl ? nl->LinkIndex(scope) : Result<int>(Error("no netlink")); index)
      a.sin6_scope_id = static_cast<std::uint32_t>(*index);
  }
  const int rc = static_cast<int>(sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a));
  const int err = rc < 0 ? errno : 0;
  close(fd);
  return err;
}

// While the tunnel is up IPv6 goes nowhere but to link-local, unique-local and multicast addresses, and
// sends fail at once; the flush gives the machine its IPv6 back.
TEST_F(RoutesNetns, Ipv6IsUnreachableWhileTheTunnelIsUp) {
  Ip("-6 addr add 2001:db8:1::2/64 dev wan0 nodad");
  Ip("-6 route add default via 2001:db8:1::1 dev wan0");
  const auto before = IpRouteLines("-6");
  EXPECT_EQ(Send6("2001:db8:2::80"), 0);
  const auto r = Make();
  BringUp(r);
  std::set<std::string> blocked;
  for (const char* p : {"::/1", "8000::/2", "c000::/3", "e000::/4", "f000::/5", "f800::/6", "fe00::/9", "fec0::/10"})
    blocked.insert(fmt::format("unreachable {} dev lo proto static metric 42420 pref medium", p));
  EXPECT_EQ(Minus(IpRouteLines("-6"), before), blocked);
  EXPECT_EQ(Send6("2001:db8:2::80"), EHOSTUNREACH);  // the WAN's default route is shadowed
  EXPECT_EQ(Send6("64:ff9b::c000:250"), EHOSTUNREACH);
  EXPECT_EQ(Send6("2001:db8:1::9"), 0);             // the LAN's own prefix is on-link
  EXPECT_EQ(Send6("fe80::1", "wan0"), 0);
  EXPECT_EQ(Send6("fd00::1"), 0);
  EXPECT_EQ(Send6("ff02::1", "wan0"), 0);
  ASSERT_TRUE(r.blockIpv6().ok());  // again: no twins
  EXPECT_EQ(Minus(IpRouteLines("-6"), before), blocked);
  ASSERT_TRUE(r.flushTunnelRoutes().ok());
  EXPECT_EQ(IpRouteLines("-6"), before);
  EXPECT_EQ(Send6("2001:db8:2::80"), 0);
}

struct ExcludeCase {
  const char* text;
  const char* route;  // added route, nullptr: table unchanged
};

TEST_F(RoutesNetns, ExcludesGoThroughTheWanWithTheMarker) {
  Ip("route add 10.20.0.0/16 via 192.0.2.9 dev wan0 metric 7");
  const auto r = Make();
  BringUp(r);
  const ExcludeCase cases[] = {
      {"203.0.113.7", "203.0.113.7/32 dev wan0 via 192.0.2.1 metric 42420"},
      {"203.0.113.77/24", "203.0.113.0/24 dev wan0 via 192.0.2.1 metric 42420"},
      {"::ffff:203.0.113.9", "203.0.113.9/32 dev wan0 via 192.0.2.1 metric 42420"},
      {"192.0.2.77", "192.0.2.77/32 dev wan0 metric 42420"},                  // on the WAN's own link
      {"10.20.3.4", "10.20.3.4/32 dev wan0 via 192.0.2.9 metric 42420"},      // the longer prefix wins
      {"2001:db8::1", nullptr},
      {"127.0.0.1", nullptr},
      {"224.0.0.1", nullptr},
      {"0.0.0.0", nullptr},
      {"not an address", nullptr},
  };
  const auto base = Table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = r.addExclude(c.text);
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE(r.addExclude(c.text).ok());  // a second request changes nothing
    const auto added = Minus(Table(), base);
    if (c.route == nullptr) {
      EXPECT_TRUE(added.empty());
    } else {
      EXPECT_EQ(added, std::set<std::string>{c.route});
    }
    const std::string texts[] = {c.text};
    const auto cleared = r.ClearRoutingRules(texts);
    ASSERT_TRUE(cleared.ok()) << cleared.error().message();
    EXPECT_EQ(Table(), base);
  }
}

TEST_F(RoutesNetns, AddRouteTwiceKeepsOneRouteWithTheLastMetric) {
  const auto r = Make();
  auto nl = Netlink::Open();
  ASSERT_TRUE(nl.ok());
  const auto wan = nl->LinkIndex("wan0");
  ASSERT_TRUE(wan.ok());
  const auto before = Table();
  const auto dst = *ParseIpv4Prefix("203.0.113.0/24");
  ASSERT_TRUE(r.addRoute(*wan, dst, *ParseIpv4("192.0.2.1"), 42420).ok());
  ASSERT_TRUE(r.addRoute(*wan, dst, *ParseIpv4("192.0.2.1"), 77).ok());
  EXPECT_EQ(Minus(Table(), before), std::set<std::string>{"203.0.113.0/24 dev wan0 via 192.0.2.1 metric 77"});
  // Another next hop is another route.
  ASSERT_TRUE(r.addRoute(*wan, dst, *ParseIpv4("192.0.2.9"), 78).ok());
  EXPECT_EQ(Minus(Table(), before), (std::set<std::string>{"203.0.113.0/24 dev wan0 via 192.0.2.1 metric 77",
                                                           "203.0.113.0/24 dev wan0 via 192.0.2.9 metric 78"}));
}

TEST_F(RoutesNetns, FlushRestoresTheTableAlsoAfterACrash) {
  // Routes of the machine that look close to ours but are not.
  Ip("route add 10.30.0.0/16 via 192.0.2.1 dev wan0 metric 5");
  Ip("route add 10.31.0.0/16 via 192.0.2.1 dev wan0 metric 42421");
  Ip("route add 10.32.0.0/16 dev wan0 metric 42419");
  const auto before = Table();
  const auto ip_before = IpRouteLines();

  {
    const auto r = Make();
    BringUp(r);
    ASSERT_TRUE(r.addExclude("203.0.113.7").ok());
    ASSERT_TRUE(r.addExclude("10.30.1.0/24").ok());
    ASSERT_NE(Table(), before);
    ASSERT_TRUE(r.flushTunnelRoutes().ok());
    EXPECT_EQ(Table(), before);
    EXPECT_EQ(IpRouteLines(), ip_before);
  }

  // An earlier run that ended without clean-up left its routes; a fresh flush finds them by the marker
  // metric and the adapter.
  {
    const auto earlier = Make();
    BringUp(earlier);
    ASSERT_TRUE(earlier.addExclude("203.0.113.8").ok());
  }
  Ip("route add 203.0.113.128/25 via 192.0.2.1 dev wan0 metric 42420");
  ASSERT_NE(Table(), before);
  const auto r = Make();
  ASSERT_TRUE(r.runCmd(std::chrono::seconds(15), "ip", std::vector<std::string>{"route", "flush", "table", "Veyra"}).ok());
  EXPECT_EQ(Table(), before);

  // Without the adapter only the marked routes are removed.
  BringUp(r);
  ASSERT_TRUE(r.addExclude("203.0.113.9").ok());
  tun_->Close();
  ASSERT_TRUE(r.flushTunnelRoutes().ok());
  EXPECT_EQ(Table(), before);
}

TEST_F(RoutesNetns, ClearRoutingRulesRemovesLearnedRoutesAndJoinsFailures) {
  const auto r = Make();
  BringUp(r);
  const auto base = Table();
  ASSERT_TRUE(r.addExclude("203.0.113.7").ok());
  ASSERT_TRUE(r.addExclude("203.0.113.0/28").ok());
  // Same destination with another metric is not a bypass route and stays.
  Ip("route add 203.0.113.99 via 192.0.2.1 dev wan0 metric 100");
  const std::vector<std::string> learned{"203.0.113.7", "2001:db8::7", "203.0.113.99", "203.0.113.1/28",
                                         "203.0.113.98"};
  const auto s = r.ClearRoutingRules(learned);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "remove learned bypass route 203.0.113.99/32: bypass route 203.0.113.99/32 not found\n"
            "remove learned bypass route 203.0.113.98/32: bypass route 203.0.113.98/32 not found");
  EXPECT_EQ(Minus(Table(), base), std::set<std::string>{"203.0.113.99/32 dev wan0 via 192.0.2.1 metric 100"});
  EXPECT_TRUE(Minus(base, Table()).empty());
}

struct ErrorCase {
  const char* name;
  std::function<void(RoutesNetns&)> setup;
  std::function<Status(const Routes&)> op;
  std::string want;
};

TEST_F(RoutesNetns, FailuresCarryTheirTexts) {
  const std::string hash = helpers::NodeHash(kNode);
  const auto no_tun = [](RoutesNetns& t) { t.tun_->Close(); };
  const auto no_wan = [](RoutesNetns&) {
    Ip("route del default");
    Ip("link set wan0 down");
  };
  const auto redirect = [](const Routes& r) { return r.redirectNetworkToTunnel("10.8.0.2", kNode); };
  const std::string not_found = "find TUN interface \"veyra0\": interface with friendly name \"veyra0\" not found";
  const ErrorCase cases[] = {
      {"tunUp without adapter", no_tun, [](const Routes& r) { return r.tunUp(); }, not_found},
      {"redirect without adapter", no_tun, redirect, not_found},
      {"exclude without adapter", no_tun, [](const Routes& r) { return r.addExclude("203.0.113.7"); }, not_found},
      {"bad tunnel address", nullptr, [](const Routes& r) { return r.redirectNetworkToTunnel("10.8.0.300", kNode); },
       "parse TUN IPv4 address \"10.8.0.300\""},
      {"IPv6 node", nullptr, [](const Routes& r) { return r.redirectNetworkToTunnel("10.8.0.2", "2001:db8::10"); },
       fmt::format("coordinator \"{}\" has no IPv4 addresses", helpers::NodeHash("2001:db8::10"))},
      {"no route to the node", no_wan, redirect,
       fmt::format("find route to coordinator {}: no non-TUN route to {}", hash, hash)},
      {"no route for an exclusion", no_wan, [](const Routes& r) { return r.addExclude("203.0.113.7"); },
       "find bypass route to 203.0.113.7: no non-TUN route to 203.0.113.7"},
      {"marked route missing", [](RoutesNetns&) { Ip("route add 203.0.113.0/24 via 192.0.2.1 dev wan0 metric 100"); },
       [](const Routes& r) { return r.deleteMarkedRoute("203.0.113.0/24"); }, "bypass route 203.0.113.0/24 not found"},
      {"marked route needs the exact prefix",
       [](RoutesNetns&) { Ip("route add 203.0.113.0/24 via 192.0.2.1 dev wan0 metric 42420"); },
       [](const Routes& r) { return r.deleteMarkedRoute("203.0.113.0/25"); }, "bypass route 203.0.113.0/25 not found"},
      {"IPv6 prefix names no IPv4 route", nullptr, [](const Routes& r) { return r.deleteMarkedRoute("2001:db8::/32"); },
       "bypass route 2001:db8::/32 not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.setup) c.setup(*this);
    const auto s = c.op(Make());
    ASSERT_FALSE(s.ok());
    std::string want = c.want;
    if (const auto at = want.find("{DIR}"); at != std::string::npos) want.replace(at, 5, dir_.string());
    EXPECT_EQ(s.error().message(), want);
  }
}

// Name lookups reach the adapter whatever their server: one on the LAN, the unknown upstream of a local stub
// resolver (the only server resolv.conf names), TCP as well as UDP; the stub itself, other ports and the
// node stay where they were. The flush takes the rules and their table.
TEST_F(RoutesNetns, NameLookupsGoIntoTheAdapterWhateverTheirServer) {
  WriteResolv("nameserver 127.0.1.1\n");
  const auto rulesBefore = output("ip rule; ip -6 rule");
  const auto before = Table();
  const auto r = Make();
  BringUp(r);
  EXPECT_EQ(Minus(Table(), before), (std::set<std::string>{"198.51.100.10/32 dev wan0 via 192.0.2.1 metric 42420",
                                                           "0.0.0.0/1 dev veyra0 metric 5",
                                                           "128.0.0.0/1 dev veyra0 metric 5"}));
  struct Case {
    const char* probe;
    const char* via;
  } cases[] = {
      {"192.0.2.1 ipproto udp dport 53", "dev veyra0"},  // a resolver on the LAN
      {"192.0.2.1 ipproto tcp dport 53", "dev veyra0"},
      {"203.0.113.53 ipproto udp dport 53", "dev veyra0"},
      {"192.0.2.1 ipproto tcp dport 80", "dev wan0"},    // the LAN otherwise (the router's own page)
      {"127.0.1.1 ipproto udp dport 53", "dev lo"},      // the stub itself
      {"198.51.100.10 ipproto tcp dport 443", "dev wan0"},
  };
  for (const auto& c : cases) {
    const std::string got = output(std::string("ip route get ") + c.probe);
    EXPECT_NE(got.find(c.via), std::string::npos) << c.probe << ": " << got;
  }
  // IPv6 lookups meet the table's unreachable default and fail at once (a resolver falls back to an IPv4
  // server); other IPv6 to the LAN is left to the main table (which here has no route for it).
  EXPECT_NE(output("ip -6 route get fd00::53 ipproto udp dport 53 2>&1").find("No route to host"), std::string::npos);
  EXPECT_EQ(output("ip -6 route get fd00::53 ipproto udp dport 80 2>&1").find("No route to host"), std::string::npos);
  // Again (a status push): no rule twice.
  const auto rulesUp = output("ip rule; ip -6 rule");
  ASSERT_TRUE(r.redirectNetworkToTunnel("10.8.0.2", kNode).ok());
  EXPECT_EQ(output("ip rule; ip -6 rule"), rulesUp);

  ASSERT_TRUE(r.flushTunnelRoutes().ok());
  EXPECT_EQ(output("ip rule; ip -6 rule"), rulesBefore);
  EXPECT_EQ(output("ip route show table 42420; ip -6 route show table 42420"), "");
  EXPECT_EQ(Table(), before);
}

TEST_F(RoutesNetns, FailedRedirectKeepsWhatItAddedUntilTheFlush) {
  Ip("route add 0.0.0.0/1 dev wan0 metric 5");  // another's route where the adapter's half goes: refused
  const auto before = Table();
  const auto r = Make();
  ASSERT_TRUE(r.tunUp().ok());
  ASSERT_FALSE(r.redirectNetworkToTunnel("10.8.0.2", kNode).ok());
  EXPECT_EQ(Minus(Table(), before), std::set<std::string>{"198.51.100.10/32 dev wan0 via 192.0.2.1 metric 42420"});
  ASSERT_TRUE(r.flushTunnelRoutes().ok());
  EXPECT_EQ(Table(), before);
}

// A router's LAN table: replaced, never doubled, by a second share; gone after the stop, which also
// succeeds when there is nothing to stop.
TEST_F(RoutesNetns, TheLanShareIsOneTableTheStopRemoves) {
  const auto r = Make();
  const auto rulesets = [] { return RunProgram({"nft", "list", "table", "ip", "veyra_lan"}, true); };
  ASSERT_TRUE(r.stopSharingTunnel().ok());
  for (int i = 0; i < 2; ++i) {
    const auto st = r.shareTunnelWithLan();
    ASSERT_TRUE(st.ok()) << st.error().message();
  }
  const auto listed = rulesets();
  ASSERT_EQ(listed.status, 0);
  const auto count = [&](std::string_view what) {
    std::size_t n = 0;
    for (auto at = listed.out.find(what); at != std::string::npos; at = listed.out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("oifname \"veyra0\" masquerade"), 1u) << listed.out;
  EXPECT_EQ(count("maxseg size set 1432"), 2u) << listed.out;
  ASSERT_TRUE(r.stopSharingTunnel().ok());
  EXPECT_NE(rulesets().status, 0);
  EXPECT_TRUE(r.stopSharingTunnel().ok());
}

}  // namespace
}  // namespace veyra::routes

int main(int argc, char** argv) {
  // Before any thread exists: a network namespace of our own, gone when the process ends.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
    veyra::routes::g_isolated = veyra::routes::RunProgram({"ip", "link", "set", "lo", "up"}).status == 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
