// The TUN device on a real adapter, inside a network namespace of the test's own: a veth "wan0" with a
// default route stands for the machine's uplink; packets are sent through real sockets and read back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "brain/brain.h"
#include "capture/test_support.h"
#include "capture/tun.h"
#include "config/config.h"
#include "log/log.h"

namespace veyra::capture {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

bool gIsolated = false;

// A UDP socket of the machine on the tunnel address 10.8.0.2:`port` whose reads wait at most 3 s; -1 when
// it cannot be bound.
int tunnelSocket(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = ipv4("10.8.0.2", port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The source address the machine picks for a new connection to `ip` (what a program gets right now).
std::string sourceFor(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in a = ipv4(ip, 80);
  std::string out = "none";
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    char text[INET_ADDRSTRLEN];
    out = ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  }
  ::close(fd);
  return out;
}

// A DNS answer from 192.0.2.53 to 10.8.0.2:5353: `name` has the IPv4 addresses `addrs`.
framereader::Packet dnsAnswer(const std::string& name, const std::vector<std::string>& addrs) {
  std::string m("\x12\x34\x81\x80\x00\x01\x00", 7);
  m.push_back(static_cast<char>(addrs.size()));
  m.append(std::string(4, '\0'));
  std::string qname;
  for (std::size_t at = 0; at <= name.size();) {
    const auto dot = std::min(name.find('.', at), name.size());
    qname.push_back(static_cast<char>(dot - at));
    qname.append(name, at, dot - at);
    at = dot + 1;
  }
  qname.push_back('\0');
  m += qname + std::string("\x00\x01\x00\x01", 4);
  for (const auto& a : addrs) {
    m += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
    std::uint8_t raw[4];
    ::inet_pton(AF_INET, a.c_str(), raw);
    m.append(reinterpret_cast<const char*>(raw), 4);
  }
  return udpPacket("192.0.2.53", "10.8.0.2", 53, 5353, m);
}

class TunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gIsolated) GTEST_SKIP() << "needs root for a network namespace";
    log::SetConsole(false);
    dir_ = std::filesystem::temp_directory_path() / ("tun_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("APPDATA", dir_.c_str(), 1);
    std::ofstream(dir_ / "resolv.conf") << "nameserver 192.0.2.53\n";
    store_ = std::make_unique<config::Store>("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(store_->Init());
    brain_ = brain::New(*store_, {});
    auto rules = brain::RulesFromJsonText(
        R"({"default_decision":2,"return_ips":["203.0.113.60"],"lock_ips":["203.0.113.70"],)"
        R"("return_domains":{"direct.example":{}}})");
    ASSERT_TRUE(rules);
    ASSERT_TRUE(brain_->UpdateRules(&*rules));
    ASSERT_TRUE(sh("ip link add wan0 type veth peer name wan0p && ip link set wan0p up && ip link set wan0 up && "
                   "ip addr add 192.0.2.2/24 dev wan0 && ip route add default via 192.0.2.1 dev wan0"));
    before_ = output("ip -4 route");

    TunOptions o;
    o.routes.resolv_conf = {(dir_ / "resolv.conf").string()};
    o.checkEvery = std::chrono::hours(1);
    o.killSwitch = &killSwitch_;
    tun_ = std::make_unique<Tun>(o);
    tun_->Attach(&sink_);
  }
  void TearDown() override {
    tun_.reset();
    brain_.reset();
    if (gIsolated) sh("ip link del wan0 2>/dev/null; ip link del veyra0 2>/dev/null; true");
    std::filesystem::remove_all(dir_);
  }
  Status run() {
    return tun_->Run({}, "198.51.100.10", brain_.get(),
                     Counters{&input_, &output_, &dnsQueries_, &dnsLocked_}, false, 0);
  }
  std::size_t receivedCount() {
    std::lock_guard lock(mu_);
    return received_.size();
  }
  // Waits (bounded) until `cond` holds.
  template <class F>
  bool eventually(F cond) {
    for (int i = 0; i < 300; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return cond();
  }

  std::filesystem::path dir_;
  FakeKillSwitch killSwitch_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<brain::Brain> brain_;
  std::unique_ptr<Tun> tun_;
  std::string before_;
  std::mutex mu_;
  std::vector<std::size_t> received_;
  std::string lastBytes_;  // the last byte of each packet received
  framereader::FnSink sink_{[this](PacketBatch& batch) {
    std::lock_guard lock(mu_);
    for (const auto& p : batch) {
      received_.push_back(p.size());
      lastBytes_.push_back(static_cast<char>(p.bytes().back()));
    }
    return Status();
  }};
  std::atomic<std::uint64_t> input_{0}, output_{0}, dnsQueries_{0}, dnsLocked_{0};
};

TEST_F(TunTest, CloseBeforeRunEndsWaitAtOnce) {
  tun_->Close();
  EXPECT_TRUE(tun_->Wait());
}

// Packets are read back to back into shared blocks; one larger than the room left in a block (possible
// only with an MTU above the usual) still arrives whole, in a block of its own.
TEST_F(TunTest, PacketsOfEverySizeArriveWhole) {
  ASSERT_TRUE(run());
  ASSERT_TRUE(sh("ip link set veyra0 mtu 9000 && ip route add 203.0.113.0/24 dev veyra0"));
  std::vector<std::size_t> sent;
  std::string lastBytes;
  for (int i = 0; i < 40; ++i) {
    const std::size_t payload = i % 3 == 0 ? 8900 : i % 3 == 1 ? 1 : 1400;
    const char fill = static_cast<char>('a' + i % 26);
    sendUdp("203.0.113.50", 9999, std::string(payload - 1, 'x') + fill);
    sent.push_back(28 + payload);
    lastBytes.push_back(fill);
  }
  ASSERT_TRUE(eventually([&] { return receivedCount() == sent.size(); }));
  std::lock_guard lock(mu_);
  EXPECT_EQ(received_, sent);
  EXPECT_EQ(lastBytes_, lastBytes);
  tun_->Close();
  EXPECT_TRUE(tun_->Wait());
}

TEST_F(TunTest, OutgoingPacketsAreJudged) {
  ASSERT_TRUE(run());
  EXPECT_NE(output("ip link show veyra0").find("mtu 1472"), std::string::npos);
  ASSERT_TRUE(sh("ip route add 203.0.113.0/24 dev veyra0"));

  sendUdp("203.0.113.50", 9999);  // to the tunnel
  ASSERT_TRUE(eventually([&] { return receivedCount() == 1; }));
  EXPECT_EQ(output_.load(), 29u);

  sendUdp("203.0.113.70", 9999);  // locked: dropped
  sh("ping -c 1 -W 1 203.0.113.50 >/dev/null 2>&1");  // ICMP is never forwarded
  sendUdp("203.0.113.53", 53, std::string("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x01x\x00\x00\x01\x00\x01", 19));
  ASSERT_TRUE(eventually([&] { return dnsQueries_.load() == 1; }));
  ASSERT_TRUE(eventually([&] { return receivedCount() == 2; }));  // the query went to the tunnel

  // A return destination gets one bypass route through the WAN, marked with metric 42420.
  for (int i = 0; i < 5; ++i) sendUdp("203.0.113.60", 9999);
  ASSERT_TRUE(eventually([&] { return output("ip -4 route").find("203.0.113.60 via 192.0.2.1 dev wan0") !=
                                      std::string::npos; }));
  EXPECT_NE(output("ip -4 route show 203.0.113.60").find("metric 42420"), std::string::npos);
  EXPECT_EQ(receivedCount(), 2u);

  // Forgetting the rules removes the learned route.
  EXPECT_TRUE(tun_->ClearRoutingRules());
  EXPECT_EQ(output("ip -4 route show 203.0.113.60"), "");
  tun_->Close();
  EXPECT_TRUE(tun_->Wait());
}

TEST_F(TunTest, TunnelUpRedirectsAndWaitRestoresTheRoutes) {
  ASSERT_TRUE(run());
  ASSERT_TRUE(tun_->TunnelUp("10.8.0.2/24"));
  EXPECT_EQ(tun_->tunIP(), "10.8.0.2");
  const std::string routes = output("ip -4 route");
  EXPECT_NE(routes.find("0.0.0.0/1 dev veyra0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev veyra0"), std::string::npos) << routes;
  EXPECT_NE(routes.find("198.51.100.10 via 192.0.2.1 dev wan0"), std::string::npos) << routes;

  // A packet from the node reaches a socket of the machine.
  const int fd = tunnelSocket(7777);
  ASSERT_GE(fd, 0);
  PacketBatch batch{udpPacket("198.51.100.9", "10.8.0.2", 5353, 7777, "hello"),
                    udpPacket("203.0.113.70", "10.8.0.2", 5353, 7777, "locked")};
  ASSERT_TRUE(tun_->Write(batch));
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(input_.load(), 33u + 34u);  // every packet counts, also the locked one

  tun_->Close();
  EXPECT_TRUE(tun_->Wait());
  EXPECT_EQ(output("ip -4 route"), before_);
  EXPECT_EQ(tun_->tunIP(), "");
}

// The answer that teaches a return name's addresses reaches the program only once their bypass routes exist
// (and the kill switch lets them through), so the program's first connection already goes direct.
TEST_F(TunTest, ReturnAnswerWaitsForItsRoutes) {
  ASSERT_TRUE(run());
  ASSERT_TRUE(tun_->TunnelUp("10.8.0.2"));
  const int fd = tunnelSocket(5353);
  ASSERT_GE(fd, 0);
  char buf[512];

  // Many addresses, so that adding their routes takes a while: the last one is looked at first.
  std::vector<std::string> addrs, allowed;
  for (int i = 100; i < 140; ++i) addrs.push_back("203.0.113." + std::to_string(i));
  for (const auto& batch : {std::vector<std::string>(addrs.begin(), addrs.begin() + 20),
                            std::vector<std::string>(addrs.begin() + 10, addrs.end())}) {
    ASSERT_TRUE(tun_->Write({dnsAnswer("direct.example", batch)}));
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    for (auto ip = batch.rbegin(); ip != batch.rend(); ++ip) EXPECT_EQ(sourceFor(ip->c_str()), "192.0.2.2") << *ip;
  }
  allowed.push_back("203.0.113.60/32");  // the rules' return address, routed when the tunnel came up
  for (const auto& ip : addrs) allowed.push_back(ip + "/32");
  EXPECT_EQ(killSwitch_.allowed(), allowed);
  EXPECT_EQ(sourceFor("203.0.113.65"), "10.8.0.2");
  // Known routes do not hold an answer back; another name is not held at all.
  ASSERT_TRUE(tun_->Write({dnsAnswer("direct.example", {"203.0.113.101"})}));
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  ASSERT_TRUE(tun_->Write({dnsAnswer("tunnel.example", {"203.0.113.65"})}));
  EXPECT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  EXPECT_EQ(output("ip -4 route show 203.0.113.65"), "");
  ::close(fd);

  // The end of the run takes the learned routes (and their leave through the kill switch) with the rest.
  tun_->Close();
  const auto st = tun_->Wait();
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_TRUE(killSwitch_.allowed().empty());
  EXPECT_EQ(output("ip -4 route"), before_);
}

// New rules take away the bypass routes (and the leaves through the kill switch) of the destinations they no
// longer send around the tunnel, and keep the others: connections to those go on as they were. What the new
// rules send around is learned as their answers arrive.
TEST_F(TunTest, NewRulesRemoveOnlyTheBypassRoutesTheyNoLongerWant) {
  auto rules = brain::RulesFromJsonText(R"({"return_domains":{"direct.example":{},"keep.example":{}}})");
  ASSERT_TRUE(rules && brain_->UpdateRules(&*rules));
  ASSERT_TRUE(run());
  ASSERT_TRUE(tun_->TunnelUp("10.8.0.2"));
  const int fd = tunnelSocket(5353);
  ASSERT_GE(fd, 0);
  char buf[512];
  const auto answered = [&](const std::string& name, const std::vector<std::string>& addrs) {
    return tun_->Write({dnsAnswer(name, addrs)}).ok() && ::recv(fd, buf, sizeof buf, 0) > 0;
  };
  ASSERT_TRUE(answered("www.direct.example", {"203.0.113.100", "203.0.113.101"}));
  ASSERT_TRUE(answered("keep.example", {"203.0.113.110"}));
  sendUdp("203.0.113.60", 9999);  // a return address of the rules
  ASSERT_TRUE(eventually([&] { return sourceFor("203.0.113.60") == "192.0.2.2"; }));
  EXPECT_EQ(killSwitch_.allowed().size(), 4u);

  // The return address and one of the names go: their routes go, the other name's stays.
  rules = brain::RulesFromJsonText(R"({"return_ips":[],"return_domains":{"keep.example":{},"new.example":{}}})");
  ASSERT_TRUE(rules && brain_->UpdateRules(&*rules));
  const auto pruned = tun_->PruneRoutingRules(*brain_);
  EXPECT_TRUE(pruned) << pruned.error().message();
  for (const char* gone : {"203.0.113.100", "203.0.113.101", "203.0.113.60"}) {
    EXPECT_EQ(output(std::string("ip -4 route show ") + gone), "") << gone;
    EXPECT_EQ(sourceFor(gone), "10.8.0.2") << gone;
  }
  EXPECT_NE(output("ip -4 route show 203.0.113.110").find("metric 42420"), std::string::npos);
  EXPECT_EQ(sourceFor("203.0.113.110"), "192.0.2.2");
  EXPECT_EQ(killSwitch_.allowed(), std::vector<std::string>{"203.0.113.110/32"});

  // The next packet to a dropped address is judged by the new rules: through the tunnel.
  const std::size_t before = receivedCount();
  sendUdp("203.0.113.60", 9999);
  EXPECT_TRUE(eventually([&] { return receivedCount() == before + 1; }));
  // A name the new rules return gets its route with its first answer.
  ASSERT_TRUE(answered("new.example", {"203.0.113.120"}));
  EXPECT_EQ(sourceFor("203.0.113.120"), "192.0.2.2");
  ::close(fd);

  tun_->Close();
  EXPECT_TRUE(tun_->Wait());
  EXPECT_TRUE(killSwitch_.allowed().empty());
  EXPECT_EQ(output("ip -4 route"), before_);
}

// Which return addresses and ranges are routed around the tunnel before any packet.
TEST(PreRoutedReturns, RangesThatLockDoesNotTouch) {
  struct Case {
    const char* rules;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"({"return_ips":["198.51.100.7","2001:db8::1"],"return_cidrs":["198.18.3.9/16","2001:db8::/32"]})",
       {"198.18.0.0/16", "198.51.100.7/32"}},  // host bits cleared, IPv6 left out
      {R"({"return_ips":["198.51.100.7"],"return_cidrs":["198.51.100.0/24","198.51.100.0/24"]})",
       {"198.51.100.0/24", "198.51.100.7/32"}},  // twins once
      // A lock address inside, a lock range inside, and a lock range around: each keeps its range out.
      {R"({"return_cidrs":["10.1.0.0/16","10.2.0.0/16","10.3.0.0/16","10.4.0.0/16"],"lock_ips":["10.1.2.3"],)"
       R"("lock_cidrs":["10.2.2.0/24","10.3.0.0/15"]})",
       {"10.4.0.0/16"}},
      {R"({"return_ips":["203.0.113.9"],"lock_ips":["203.0.113.9"]})", {}},
      // Shorter than the adapter's halves, or nothing a route can take.
      {R"({"return_cidrs":["0.0.0.0/0","128.0.0.0/1","64.0.0.0/2","0.0.0.0/8"],"return_ips":["127.0.0.1"]})",
       {"64.0.0.0/2"}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    auto rules = brain::RulesFromJsonText(c.rules);
    ASSERT_TRUE(rules) << c.rules;
    EXPECT_EQ(PreRoutedReturns(*rules), c.want) << c.rules;
  }
}

// The first connection to a return range must leave with the machine's own address: its route is there when
// the tunnel comes up, before any packet; new rules move it; the end of the run takes it.
TEST_F(TunTest, ReturnRangesAreRoutedBeforeTheFirstPacket) {
  auto rules = brain::RulesFromJsonText(
      R"({"return_cidrs":["198.18.0.0/24","203.0.113.128/25"],"lock_ips":["203.0.113.200"]})");
  ASSERT_TRUE(rules && brain_->UpdateRules(&*rules));
  ASSERT_TRUE(run());
  EXPECT_EQ(sourceFor("198.18.0.7"), "192.0.2.2");  // no tunnel yet: the WAN anyway
  ASSERT_TRUE(tun_->TunnelUp("10.8.0.2"));
  for (const char* direct : {"198.18.0.7", "198.18.0.250", "203.0.113.60"}) EXPECT_EQ(sourceFor(direct), "192.0.2.2") << direct;
  // A range with a lock address inside is judged packet by packet, through the adapter.
  EXPECT_EQ(sourceFor("203.0.113.130"), "10.8.0.2");
  EXPECT_EQ(sourceFor("198.18.1.7"), "10.8.0.2");
  EXPECT_EQ(killSwitch_.allowed(), (std::vector<std::string>{"198.18.0.0/24", "203.0.113.60/32"}));
  // A repeated TunnelUp (a status push) changes nothing.
  ASSERT_TRUE(tun_->TunnelUp("10.8.0.2"));
  EXPECT_EQ(killSwitch_.allowed().size(), 2u);

  rules = brain::RulesFromJsonText(R"({"return_ips":[],"return_cidrs":["198.18.1.0/24"]})");
  ASSERT_TRUE(rules && brain_->UpdateRules(&*rules));
  const auto pruned = tun_->PruneRoutingRules(*brain_);
  EXPECT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(sourceFor("198.18.0.7"), "10.8.0.2");
  EXPECT_EQ(sourceFor("203.0.113.60"), "10.8.0.2");
  EXPECT_EQ(sourceFor("198.18.1.7"), "192.0.2.2");
  EXPECT_EQ(killSwitch_.allowed(), std::vector<std::string>{"198.18.1.0/24"});

  tun_->Close();
  EXPECT_TRUE(tun_->Wait());
  EXPECT_TRUE(killSwitch_.allowed().empty());
  EXPECT_EQ(output("ip -4 route"), before_);
}

// TunnelUp (a late registration reply or a status push) and the route worker race the end of the run: whatever
// the order, nothing of ours is left in the routes afterwards, IPv6 included.
TEST_F(TunTest, TunnelUpRacingWaitLeavesNoRoute) {
  const std::string before6 = output("ip -6 route");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(run());
    std::atomic<bool> done{false};
    std::thread up([&] {
      for (int i = 0; i < 200 && !done.load(); ++i) (void)tun_->TunnelUp("10.8.0.2");
    });
    // Packets to a return address ask the route worker for bypass routes while the run ends.
    std::thread direct([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      for (int i = 0; i < 200 && !done.load(); ++i) {
        const sockaddr_in a = ipv4("203.0.113.60", 9);
        (void)::sendto(fd, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        std::this_thread::sleep_for(100us);
      }
      ::close(fd);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    tun_->Close();
    (void)tun_->Wait();
    done.store(true);
    up.join();
    direct.join();
    EXPECT_EQ(output("ip -4 route"), before_);
    EXPECT_EQ(output("ip -6 route"), before6);
  }
}

TEST_F(TunTest, AdapterGoingDownEndsTheRun) {
  ASSERT_TRUE(run());
  ASSERT_TRUE(sh("ip link set veyra0 down"));
  auto st = tun_->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "tun interface veyra0 is down");
  // The same device runs again.
  ASSERT_TRUE(run());
  tun_->Close();
  EXPECT_TRUE(tun_->Wait());
}

TEST_F(TunTest, LostNetworkEndsTheRun) {
  TunOptions o;
  o.routes.resolv_conf = {(dir_ / "resolv.conf").string()};
  o.checkEvery = 50ms;
  o.checker.hosts = {"127.0.0.1", "127.0.0.1", "127.0.0.1"};
  o.checker.port = 1;  // nothing listens: every check fails
  tun_ = std::make_unique<Tun>(o);
  ASSERT_TRUE(run());
  ASSERT_TRUE(tun_->TunnelUp("10.8.0.2"));
  auto st = tun_->Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection to the network has been lost");
  EXPECT_EQ(output("ip -4 route"), before_);
}

TEST_F(TunTest, RunWithoutWanFails) {
  ASSERT_TRUE(sh("ip route del default"));
  auto st = run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("get wan interface error: ", 0), 0u) << st.error().message();
  EXPECT_EQ(output("ip link show veyra0 2>/dev/null"), "");  // the adapter was closed again
}

}  // namespace
}  // namespace veyra::capture

int main(int argc, char** argv) {
  // A network namespace of the test's own, before any thread starts; it ends with the process.
  veyra::capture::gIsolated = veyra::capture::testsupport::IsolateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
