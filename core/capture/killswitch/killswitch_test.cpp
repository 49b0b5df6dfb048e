// Kill switch tests against the kernel's real nftables. The program moves itself into a network namespace
// of its own before any thread starts (it vanishes with the process) and builds a small machine there: a
// WAN link "wan0" (one end of a veth pair) with 192.0.2.2/24 and 2001:db8:1::2/64 and default routes
// through it. A probe is one UDP datagram: the output hook's drop makes sendto fail with EPERM at once.
// Without root the namespace tests skip.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "concurrency/fd.h"
#include "killswitch/killswitch.h"
#include "nft/nft.h"
#include "resolver/own.h"

namespace veyra::killswitch {
namespace {

bool g_isolated = false;

bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Whether a UDP datagram to address:port leaves the machine (the firewall does not refuse it); `own`: from
// a socket marked as the core's own.
bool Leaves(const std::string& address, std::uint16_t port, bool own = false) {
  const bool v6 = address.find(':') != std::string::npos;
  concurrency::Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (own) resolver::MarkOwn(fd.get());
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (inet_pton(AF_INET6, address.c_str(), &a->sin6_addr) != 1) return false;
    if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) a->sin6_scope_id = if_nametoindex("wan0");
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a->sin_addr) != 1) return false;
    len = sizeof *a;
  }
  const char byte = 'x';
  if (::sendto(fd.get(), &byte, 1, 0, reinterpret_cast<sockaddr*>(&ss), len) == 1) return true;
  EXPECT_EQ(errno, EPERM) << address;
  return false;
}

struct Probe {
  const char* address;
  std::uint16_t port;
  bool leaves;
  bool own = false;
};

void ExpectProbes(const char* phase, std::initializer_list<Probe> probes) {
  for (const auto& p : probes) {
    EXPECT_EQ(Leaves(p.address, p.port, p.own), p.leaves)
        << phase << ": " << p.address << ":" << p.port << (p.own ? " (own)" : "");
  }
}

bool TablePresent() { return Sh(std::string("nft list table inet ") + std::string(kTable) + " >/dev/null 2>&1"); }

class KillSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs root to run in a network namespace of its own";
  }
};

TEST_F(KillSwitchTest, LetsOutOnlyWhatThePromiseAllows) {
  auto ks = NewNft("veyra0");
  const std::vector<std::string> nodes{"203.0.113.2", "not-an-address", "203.0.113.2"};
  ExpectProbes("before", {{"198.51.100.7", 80, true}, {"2001:db8:2::80", 80, true}});
  ASSERT_TRUE(ks->Engage(nodes).ok());
  EXPECT_TRUE(ks->engaged());
  ExpectProbes("engaged", {
                              {"203.0.113.2", 443, true},       // the node on its port
                              {"203.0.113.2", 80, false},       // ... and on no other
                              {"203.0.113.3", 443, false},      // another address on 443
                              {"198.51.100.7", 80, false},      // the internet
                              {"192.168.1.1", 80, true},        // the LAN
                              {"192.168.1.1", 53, false},       // ... but no name lookups there
                              {"198.51.100.53", 53, false},     // nor anywhere else
                              {"198.51.100.53", 53, true, true},  // but for the core's own
                              {"198.51.100.7", 80, true, true},   // (its fast ping, its bootstrap fetch)
                              {"127.0.0.1", 9, true},           // loopback
                              {"255.255.255.255", 67, true},    // DHCP and broadcasts
                              {"2001:db8:2::80", 80, false},    // global IPv6
                              {"fe80::1", 547, true},           // link-local IPv6
                              {"fd00::1", 80, true},            // unique-local IPv6
                          });

  // Return destinations on a bypass route get out; they are forgotten with the routes.
  ASSERT_TRUE(ks->AllowDirect("198.51.100.7/32").ok());
  ASSERT_TRUE(ks->AllowDirect("198.51.100.7").ok());  // again: no error
  ASSERT_TRUE(ks->AllowDirect("2001:db8::1").ok());   // not IPv4: nothing to do
  ExpectProbes("direct", {{"198.51.100.7", 80, true}, {"198.51.100.8", 80, false}});
  // The rules change: one of three neighbours (merged into one range by the set) stays direct.
  ASSERT_TRUE(ks->AllowDirect("198.51.100.8").ok());
  ASSERT_TRUE(ks->AllowDirect("198.51.100.9/32").ok());
  const std::vector<std::string> kept{"198.51.100.8/32", "2001:db8::1"};
  ASSERT_TRUE(ks->SetDirect(kept).ok());
  ExpectProbes("direct narrowed",
               {{"198.51.100.7", 80, false}, {"198.51.100.8", 80, true}, {"198.51.100.9", 80, false}});
  ASSERT_TRUE(ks->SetDirect({}).ok());
  ExpectProbes("direct cleared", {{"198.51.100.8", 80, false}});

  // A new node replaces the old one.
  const std::vector<std::string> next{"203.0.113.3"};
  ASSERT_TRUE(ks->AllowNodes(next).ok());
  ExpectProbes("node changed", {{"203.0.113.2", 443, false}, {"203.0.113.3", 443, true}});

  // Engaging again replaces the table in one step; releasing leaves nothing behind.
  ASSERT_TRUE(ks->Engage(nodes).ok());
  ExpectProbes("engaged again", {{"203.0.113.2", 443, true}, {"203.0.113.3", 443, false}});
  ASSERT_TRUE(ks->Release().ok());
  EXPECT_FALSE(ks->engaged());
  EXPECT_FALSE(TablePresent());
  ExpectProbes("released", {{"198.51.100.7", 80, true}, {"2001:db8:2::80", 80, true}});
  // Changes while not engaged touch nothing.
  EXPECT_TRUE(ks->AllowNodes(next).ok());
  EXPECT_TRUE(ks->AllowDirect("198.51.100.7").ok());
  EXPECT_TRUE(ks->SetDirect(kept).ok());
  EXPECT_TRUE(ks->Release().ok());
  EXPECT_FALSE(TablePresent());
}

// A crashed run leaves its rules; the next run takes them over or removes them.
TEST_F(KillSwitchTest, RulesOfACrashedRunAreReplacedOrRemoved) {
  {
    auto crashed = NewNft("veyra0");
    const std::vector<std::string> nodes{"203.0.113.2"};
    ASSERT_TRUE(crashed->Engage(nodes).ok());
  }  // gone without Release, as after kill -9
  EXPECT_TRUE(TablePresent());
  ExpectProbes("left over", {{"198.51.100.7", 80, false}});

  auto next = NewNft("veyra0");
  const std::vector<std::string> nodes{"203.0.113.4"};
  ASSERT_TRUE(next->Engage(nodes).ok());
  ExpectProbes("adopted", {{"203.0.113.2", 443, false}, {"203.0.113.4", 443, true}});

  auto another = NewNft("veyra0");
  ASSERT_TRUE(another->Release().ok());
  EXPECT_FALSE(TablePresent());
}

// A refusal is reported without the command it refused: node addresses stay out of the error (and the log).
TEST_F(KillSwitchTest, RefusalsDoNotNameTheNodes) {
  auto ks = NewNft("veyra0");
  const std::vector<std::string> nodes{"203.0.113.2"};
  ASSERT_TRUE(ks->Engage(nodes).ok());
  ASSERT_TRUE(Sh(std::string("nft delete table inet ") + std::string(kTable)));  // gone behind its back
  const std::vector<std::string> next{"203.0.113.9"};
  const auto st = ks->AllowNodes(next);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message().rfind("allow nodes through the kill switch: ", 0), 0u) << st.error().message();
  EXPECT_EQ(st.error().message().find("203.0.113"), std::string::npos) << st.error().message();
  EXPECT_EQ(st.error().message().find('\n'), std::string::npos) << st.error().message();
  EXPECT_TRUE(ks->Release().ok());
}

TEST(EngageScript, WritesOnlyAddressesItParsed) {
  const std::vector<std::string> nodes{"203.0.113.2", "1.2.3.4; flush ruleset", "203.0.113.2", "::1"};
  const std::string script = EngageScript("veyra0", nodes);
  EXPECT_NE(script.find("elements = { 203.0.113.2 }"), std::string::npos) << script;
  EXPECT_EQ(script.find("flush ruleset"), std::string::npos);
  EXPECT_NE(script.find("oifname \"veyra0\" accept"), std::string::npos);
  EXPECT_EQ(EngageScript("bad\"name", {}).find("bad"), std::string::npos);
}

// The router build hands the same scripts to the `nft` program: the rules come out the same, and a refused
// script's error is nftables' first line, without the command (and its addresses) after it.
TEST_F(KillSwitchTest, TheNftProgramTakesTheSameScripts) {
  const std::vector<std::string> nodes{"203.0.113.2"};
  ASSERT_TRUE(nft::RunProgram("nft", EngageScript("veyra0", nodes)).ok());
  EXPECT_TRUE(TablePresent());
  ExpectProbes("engaged by nft", {{"203.0.113.2", 443, true}, {"198.51.100.7", 80, false}});

  const auto refused = nft::RunProgram("nft", "add element inet veyra_kill_switch nodes { 203.0.113.99 } }\n");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with("nft -f: ")) << refused.error().message();
  EXPECT_EQ(refused.error().message().find("203.0.113.99"), std::string::npos) << refused.error().message();

  ASSERT_TRUE(nft::RunProgram("nft", "delete table inet veyra_kill_switch\n").ok());
  EXPECT_FALSE(TablePresent());
  ExpectProbes("released", {{"198.51.100.7", 80, true}});
  EXPECT_FALSE(nft::RunProgram("veyra-no-such-nft", "list tables\n").ok());
}

}  // namespace
}  // namespace veyra::killswitch

int main(int argc, char** argv) {
  // Before any thread exists: a network namespace of our own, gone when the process ends.
  if (geteuid() == 0 && unshare(CLONE_NEWNET) == 0) {
    veyra::killswitch::g_isolated = veyra::killswitch::Sh(
        "ip link set lo up && ip link add wan0 type veth peer name wan1 && ip link set wan1 up && "
        "ip link set wan0 up && ip addr add 192.0.2.2/24 dev wan0 && ip route add default via 192.0.2.1 && "
        "ip -6 addr add 2001:db8:1::2/64 dev wan0 nodad && ip -6 route add default via 2001:db8:1::1 dev wan0");
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
