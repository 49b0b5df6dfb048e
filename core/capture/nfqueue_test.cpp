// The NFQUEUE device on real netfilter queues and iptables rules, inside a network namespace of the test's
// own: a veth "wan0" with a default route stands for the machine's uplink; packets are sent through real
// sockets, judged by a real brain, and counted by iptables rules placed after the capture's.
#include <netinet/ip_icmp.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "brain/brain.h"
#include "capture/nfqueue.h"
#include "capture/test_support.h"
#include "config/config.h"
#include "log/log.h"
#include "nfqueue/rule.h"
#include "tunoffload/tunoffload.h"

namespace veyra::capture {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Set once in main before the tests run; SetUp and TearDown touch links and firewall only when it
// is true.
bool gIsolated = false;

// Keeps what the device hands to the node.
class CollectSink final : public BatchSink {
 public:
  // Copies the bytes under the lock, so what a test inspects later does not depend on the batch's
  // storage.
  Status Take(PacketBatch& batch) override {
    std::lock_guard lock(mu_);
    for (auto& p : batch) packets_.emplace_back(p.bytes().begin(), p.bytes().end());
    cv_.notify_all();
    return {};
  }
  // The packet to `dst`:`port`, waiting up to 3 s for it; empty when none came.
  std::vector<std::uint8_t> waitFor(const char* dst, std::uint16_t port) {
    std::uint8_t want[4];
    ::inet_pton(AF_INET, dst, want);
    std::unique_lock lock(mu_);
    std::vector<std::uint8_t> found;
    // The predicate is checked before the first sleep, so a packet that arrived before the call is
    // found at once. Packets are never removed from the list, so repeated calls find the same
    // first match.
    cv_.wait_for(lock, 3s, [&] {
      for (const auto& p : packets_) {
        // 24 bytes hold a 20-byte header and both ports, so the port offset assumes a header
        // without options. For protocols other than UDP the address alone decides.
        if (p.size() >= 24 && std::memcmp(&p[16], want, 4) == 0 && (p[9] != 17 || (p[22] << 8 | p[23]) == port)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<std::uint8_t>> packets_;
};

// Packets that went on on their own way to `dst`: counted by a rule "-t mangle -A POSTROUTING -d `dst`" (a
// verdict ends the filter table's OUTPUT chain; what is let go continues with the later hooks).
int accepted(const char* dst) {
  // -x prints exact counts, where a shortened "12K" would be read by atoi as 12; -n keeps the
  // addresses numeric for the search.
  std::istringstream rules(output("iptables -w 5 -t mangle -L POSTROUTING -v -x -n"));
  std::string line;
  while (std::getline(rules, line)) {
    std::istringstream f(line);
    std::string pkts, bytes, target;
    f >> pkts >> bytes;
    if (line.find(std::string(dst) + " ") != std::string::npos && line.find("VEYRA") == std::string::npos)
      return std::atoi(pkts.c_str());
  }
  return -1;
}

void sendUdpFrom(std::uint16_t sport, const char* ip, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in local = ipv4("0.0.0.0", sport);
  ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
  const sockaddr_in a = ipv4(ip, port);
  ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(fd);
}

void sendPing(const char* ip) {
  const int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  icmphdr h{};
  h.type = ICMP_ECHO;
  // A raw ICMP socket sends the header as given, so the checksum is made here. It is summed while
  // the field is still zero from h{}, then put into network order.
  h.checksum = static_cast<std::uint16_t>(~tunoffload::Sum({reinterpret_cast<std::uint8_t*>(&h), sizeof h}));
  h.checksum = htons(h.checksum);
  const sockaddr_in a = ipv4(ip, 0);
  ::sendto(fd, &h, sizeof h, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  ::close(fd);
}

// Summing the whole datagram, its checksum field included, with the pseudo-header yields 0xFFFF
// when the checksum is right. The transport part is taken to start at byte 20.
bool udpChecksumValid(const std::vector<std::uint8_t>& p) {
  const auto len = static_cast<std::uint32_t>(p.size() - 20);
  return tunoffload::Sum({p.data() + 20, len}, tunoffload::PseudoHeaderSum(p, 17, len)) == 0xFFFF;
}

// The filter tables (the test's counting rules live in the mangle table).
std::string firewall() { return output("iptables -w 5 -S") + output("ip6tables -w 5 -S"); }

// Gives each test a fresh uplink, rule store, brain and sink. A test calls start() once its
// options and rules are ready, sends packets, and ends with stop(), which also checks that the
// device left filter tables and routes as it found them.
class NfQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gIsolated) GTEST_SKIP() << "needs root for a network namespace";
    log::SetConsole(false);
    dir_ = std::filesystem::temp_directory_path() / ("nfqueue_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    ::setenv("APPDATA", dir_.c_str(), 1);
    store_ = std::make_unique<config::Store>("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(store_->Init());
    brain_ = brain::New(*store_, {});
    auto rules = brain::RulesFromJsonText(
        R"({"default_decision":2,"return_ips":["203.0.113.60"],"lock_ips":["203.0.113.70"]})");
    ASSERT_TRUE(rules);
    ASSERT_TRUE(brain_->UpdateRules(&*rules));
    ASSERT_TRUE(sh("ip link add wan0 type veth peer name wan0p && ip link set wan0p up && ip link set wan0 up && "
                   "ip addr add 192.0.2.2/24 dev wan0 && ip route add default via 192.0.2.1 dev wan0"));
    // Taken after the link is up and before the device starts, so the comparison in stop() shows
    // only what the device left behind.
    before_ = firewall();
    routes_ = output("ip -4 route; ip -6 route");
  }
  void TearDown() override {
    // The device goes first because it was given raw pointers to the brain, the sink and the
    // counters; left to member order, the sink and counters would be destroyed before it.
    device_.reset();
    brain_.reset();
    // TearDown also runs after a skipped SetUp, hence the check. The flush matters between tests:
    // accepted() reads the first matching line, so an old counter would hide a new one.
    if (gIsolated) sh("iptables -w 5 -t mangle -F POSTROUTING; ip link del wan0 2>/dev/null; true");
    std::filesystem::remove_all(dir_);
  }
  void start(NfQueueOptions o = {}, bool proxy = false) {
    device_ = std::make_unique<NfQueue>(o);
    // The sink is attached before Run, since a device without one discards its batches. TunnelUp
    // comes last because it starts the redirecting, so packets sent after start() are captured.
    device_->Attach(&sink_);
    ASSERT_TRUE(device_->Run({}, "198.51.100.10", brain_.get(), Counters{&input_, &output_, &dns_, &locked_}, proxy,
                             1080));
    ASSERT_TRUE(device_->TunnelUp("10.77.0.2/32"));
  }
  void stop() {
    // Close only asks for the stop; Wait returns after the cleanup, so the tables and routes may
    // be compared only then.
    device_->Close();
    EXPECT_TRUE(device_->Wait());
    EXPECT_EQ(firewall(), before_);
    EXPECT_EQ(output("ip -4 route; ip -6 route"), routes_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<brain::Brain> brain_;
  std::unique_ptr<NfQueue> device_;
  CollectSink sink_;
  std::atomic<std::uint64_t> input_{0}, output_{0}, dns_{0}, locked_{0};
  std::string before_, routes_;
};

TEST_F(NfQueueTest, JudgesEachOutgoingPacket) {
  start({}, /*proxy=*/true);
  const std::string rules = firewall();
  // Both rules are searched for as one string to fix their order too: the second also matches TCP,
  // so it must stand behind the TCP rule.
  EXPECT_NE(
      rules.find("-A VEYRA_CAPTURE ! -d 198.51.100.10/32 ! -o lo -p tcp -j NFQUEUE --queue-num 4242 --queue-bypass\n"
                 "-A VEYRA_CAPTURE ! -d 198.51.100.10/32 ! -o lo -j NFQUEUE --queue-num 4243 --queue-bypass"),
      std::string::npos)
      << rules;
  EXPECT_NE(rules.find("-A VEYRA_CAPTURE ! -o lo -j REJECT --reject-with icmp6-adm-prohibited"), std::string::npos);

  // toNode and goesOn are never both true; both false means the packet is dropped. Every case has
  // its own destination because accepted() tells the cases apart by address alone.
  struct Case {
    const char* name;
    std::uint16_t sport;
    const char* dst;
    bool ping;
    bool toNode;
    bool goesOn;
  } cases[] = {
      {"default: through the node", 4000, "192.0.2.80", false, true, false},
      {"return address: its own way", 4000, "203.0.113.60", false, false, true},
      {"lock address: dropped", 4000, "203.0.113.70", false, false, false},
      {"the proxy's reply to the LAN: untouched", 1080, "192.168.1.20", false, false, true},
      {"the proxy's port to the internet: judged", 1080, "198.51.100.50", false, true, false},
      {"ICMP: dropped", 0, "192.0.2.81", true, false, false},
  };
  // A rule without a target only counts, and it must be in place before the packets are sent.
  for (const auto& c : cases) ASSERT_TRUE(sh(std::string("iptables -w 5 -t mangle -A POSTROUTING -d ") + c.dst));
  for (const auto& c : cases) {
    if (c.ping) {
      sendPing(c.dst);
    } else {
      sendUdpFrom(c.sport, c.dst, 5000);
    }
  }
  // The queue keeps order: once this one reached the node, every packet above has its verdict.
  sendUdpFrom(4000, "192.0.2.80", 5999);
  ASSERT_FALSE(sink_.waitFor("192.0.2.80", 5999).empty());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only cases bound for the node are looked up, since a lookup for a packet that never comes
    // takes the full 3 s.
    const auto p = c.toNode ? sink_.waitFor(c.dst, 5000) : std::vector<std::uint8_t>{};
    if (c.toNode) {
      ASSERT_FALSE(p.empty());
      char src[INET_ADDRSTRLEN];
      EXPECT_STREQ(::inet_ntop(AF_INET, &p[12], src, sizeof src), "10.77.0.2");
      EXPECT_TRUE(udpChecksumValid(p));
    }
    EXPECT_EQ(accepted(c.dst), c.goesOn ? 1 : 0);
  }
  EXPECT_GT(output_.load(), 0u);
  stop();
}

TEST_F(NfQueueTest, RepliesGoInOnlyForFlowsThatWentThroughTheNode) {
  start();
  // Splits the timeout into seconds and microseconds: 300 ms becomes 0 s and 300000 µs. The
  // stranger's wait is short because it is expected to run out.
  auto bound = [](std::uint16_t port, long waitMs) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = ipv4("0.0.0.0", port);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    timeval tv{waitMs / 1000, (waitMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  const int flow = bound(4000, 3000), stranger = bound(4001, 300);
  const sockaddr_in server = ipv4("192.0.2.80", 5000);
  ASSERT_EQ(::sendto(flow, "q", 1, 0, reinterpret_cast<const sockaddr*>(&server), sizeof server), 1);
  // Waiting here makes sure the device has carried the flow's first packet before any reply is
  // written.
  ASSERT_FALSE(sink_.waitFor("192.0.2.80", 5000).empty());

  // The genuine reply is last, so a stray let through to port 4000 would be read first and fail
  // the comparison below.
  const PacketBatch replies{
      udpPacket("192.0.2.80", "10.77.0.2", 5000, 4001, "never sent"),  // no flow of ours
      udpPacket("192.0.2.80", "10.77.0.9", 5000, 4000, "other address"),  // not our tunnel address
      udpPacket("192.0.2.80", "10.77.0.2", 5000, 4000, "reply"),
  };
  ASSERT_TRUE(device_->Write(replies));
  char buf[64];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(flow, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  // A timeout gives n = -1, turned into an empty string here so that the check fails instead of
  // building a string of a huge length.
  ASSERT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "reply");
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text), "192.0.2.80");
  EXPECT_EQ(ntohs(from.sin_port), 5000);
  EXPECT_LT(::recv(stranger, buf, sizeof buf, 0), 0);  // nothing within 300 ms
  EXPECT_EQ(::recv(flow, buf, sizeof buf, MSG_DONTWAIT), -1);  // the stray one did not come here either
  std::uint64_t total = 0;
  for (const auto& p : replies) total += p.size();
  EXPECT_EQ(input_.load(), total);  // every packet from the node counts
  ::close(flow);
  ::close(stranger);
  stop();
}

TEST_F(NfQueueTest, AReturnDestinationPassesTheKillSwitchBeforeItsFirstPacketGoesOn) {
  FakeKillSwitch killSwitch;
  NfQueueOptions o;
  o.killSwitch = &killSwitch;
  start(o);
  ASSERT_TRUE(sh("iptables -w 5 -t mangle -A POSTROUTING -d 203.0.113.60"));
  sendUdpFrom(4000, "203.0.113.60", 5000);
  // Polls for at least 3 s in steps of 10 ms, since the verdict is given on the device's side
  // after sendto has returned.
  for (int i = 0; i < 300 && accepted("203.0.113.60") < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(accepted("203.0.113.60"), 1);
  EXPECT_EQ(killSwitch.allowed(), std::vector<std::string>{"203.0.113.60/32"});
  sendUdpFrom(4000, "203.0.113.60", 5000);  // known now: no second allowance
  for (int i = 0; i < 300 && accepted("203.0.113.60") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(killSwitch.allowed().size(), 1u);
  ASSERT_TRUE(device_->ClearRoutingRules());
  EXPECT_TRUE(killSwitch.allowed().empty());
  stop();
}

// New rules apply to the next packet; of the destinations let through the kill switch, those the new rules
// send through the node (or block) are forgotten, the others stay.
TEST_F(NfQueueTest, NewRulesForgetOnlyTheDirectDestinationsTheyNoLongerReturn) {
  FakeKillSwitch killSwitch;
  NfQueueOptions o;
  o.killSwitch = &killSwitch;
  // Replaces the fixture's rules before the start, so all three addresses are return addresses in
  // the first round.
  auto rules = brain::RulesFromJsonText(R"({"return_ips":["203.0.113.60","203.0.113.61","203.0.113.62"]})");
  ASSERT_TRUE(rules && brain_->UpdateRules(&*rules));
  start(o);
  for (const char* dst : {"203.0.113.60", "203.0.113.61", "203.0.113.62"}) {
    ASSERT_TRUE(sh(std::string("iptables -w 5 -t mangle -A POSTROUTING -d ") + dst));
    sendUdpFrom(4000, dst, 5000);
    for (int i = 0; i < 300 && accepted(dst) < 1; ++i) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(killSwitch.allowed().size(), 3u);

  rules = brain::RulesFromJsonText(R"({"return_ips":["203.0.113.61"],"lock_ips":["203.0.113.62"]})");
  ASSERT_TRUE(rules && brain_->UpdateRules(&*rules));
  // The brain must already hold the new rules, because pruning judges each remembered destination
  // by them: .60 now falls to the default, .62 is locked, and only .61 stays.
  ASSERT_TRUE(device_->PruneRoutingRules(*brain_));
  EXPECT_EQ(killSwitch.allowed(), std::vector<std::string>{"203.0.113.61/32"});
  EXPECT_TRUE(device_->PruneRoutingRules(*brain_));  // nothing more to forget
  EXPECT_EQ(killSwitch.allowed(), std::vector<std::string>{"203.0.113.61/32"});

  // The next packets: .60 goes to the node, .61 still goes on directly, .62 is dropped.
  sendUdpFrom(4000, "203.0.113.60", 5001);
  EXPECT_FALSE(sink_.waitFor("203.0.113.60", 5001).empty());
  // Still the 1 from the first round: the second packet went to the node and did not also leave
  // directly.
  EXPECT_EQ(accepted("203.0.113.60"), 1);
  sendUdpFrom(4000, "203.0.113.61", 5001);
  for (int i = 0; i < 300 && accepted("203.0.113.61") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(accepted("203.0.113.61"), 2);
  sendUdpFrom(4000, "203.0.113.62", 5001);
  // A drop produces nothing to wait for, so a fixed pause gives a wrongly accepted packet time to
  // be counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(accepted("203.0.113.62"), 1);
  // Takes the full 3 s when all is well, as nothing should arrive.
  EXPECT_TRUE(sink_.waitFor("203.0.113.62", 5001).empty());
  stop();
}

TEST_F(NfQueueTest, ARuleLeftByACrashIsRemovedAtTheNextStart) {
  // Installs the rule without a device, so nobody is there to remove it, as after a crash. The
  // next check proves that the tables really changed; otherwise the later comparison would pass
  // without a removal.
  ASSERT_TRUE(nfqueue::InstallCaptureRule("198.51.100.10", kCaptureQueue));
  EXPECT_NE(firewall(), before_);
  ASSERT_TRUE(RemoveLeftoverCapture());
  EXPECT_EQ(firewall(), before_);
  EXPECT_TRUE(RemoveLeftoverCapture());  // nothing left: still fine
}

}  // namespace
}  // namespace veyra::capture

int main(int argc, char** argv) {
  veyra::capture::gIsolated = veyra::capture::testsupport::IsolateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
