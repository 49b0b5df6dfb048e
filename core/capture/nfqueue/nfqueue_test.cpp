#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "nfqueue/flowtable.h"
#include "nfqueue/rewrite.h"
#include "nfqueue/rule.h"
#include "tunoffload/tunoffload.h"

namespace veyra::nfqueue {
namespace {

using namespace std::chrono_literals;

std::uint32_t ip(const char* text) {
  std::uint32_t a;
  ::inet_pton(AF_INET, text, &a);
  return a;
}

// An IPv4 packet with a correct header checksum and (for TCP and UDP) transport checksum.
std::vector<std::uint8_t> packet(std::uint8_t proto, std::size_t payload, bool udpNoChecksum = false,
                                 std::uint16_t fragment = 0) {
  const std::size_t l4 = proto == 6 ? 20 : proto == 17 ? 8 : 8;
  std::vector<std::uint8_t> p(20 + l4 + payload);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[6] = static_cast<std::uint8_t>(fragment >> 8);
  p[7] = static_cast<std::uint8_t>(fragment);
  p[8] = 64;
  p[9] = proto;
  const std::uint32_t src = ip("192.0.2.2"), dst = ip("198.51.100.7");
  std::memcpy(&p[12], &src, 4);
  std::memcpy(&p[16], &dst, 4);
  for (std::size_t i = 20 + l4; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  p[20] = 0x9C;  // ports
  p[21] = 0x40;
  p[22] = 0x00;
  p[23] = 0x35;
  if (proto == 6) p[32] = 0x50;  // data offset 5
  if (proto == 17) {
    p[24] = static_cast<std::uint8_t>((8 + payload) >> 8);
    p[25] = static_cast<std::uint8_t>(8 + payload);
  }
  const std::uint16_t ipSum = static_cast<std::uint16_t>(~tunoffload::Sum({p.data(), 20}));
  p[10] = static_cast<std::uint8_t>(ipSum >> 8);
  p[11] = static_cast<std::uint8_t>(ipSum);
  if ((proto == 6 || proto == 17) && !(proto == 17 && udpNoChecksum)) {
    const std::size_t at = proto == 6 ? 36 : 26;
    const auto len = static_cast<std::uint32_t>(p.size() - 20);
    std::uint16_t sum = static_cast<std::uint16_t>(
        ~tunoffload::Sum({p.data() + 20, len}, tunoffload::PseudoHeaderSum(p, proto, len)));
    if (proto == 17 && sum == 0) sum = 0xFFFF;
    p[at] = static_cast<std::uint8_t>(sum >> 8);
    p[at + 1] = static_cast<std::uint8_t>(sum);
  }
  return p;
}

bool ipHeaderValid(const std::vector<std::uint8_t>& p) { return tunoffload::Sum({p.data(), 20}) == 0xFFFF; }
bool transportValid(const std::vector<std::uint8_t>& p) {
  const auto len = static_cast<std::uint32_t>(p.size() - 20);
  return tunoffload::Sum({p.data() + 20, len}, tunoffload::PseudoHeaderSum(p, p[9], len)) == 0xFFFF;
}

TEST(Rewrite, MendsEveryChecksumTheAddressesAreIn) {
  struct Case {
    const char* name;
    std::uint8_t proto;
    std::size_t payload;
    bool udpNoChecksum;
    std::uint16_t fragment;
    bool transportChecked;  // whether the transport checksum must be valid afterwards
  } cases[] = {
      {"tcp", 6, 1400, false, 0, true},        {"tcp odd length", 6, 33, false, 0, true},
      {"udp", 17, 512, false, 0, true},        {"udp empty", 17, 0, false, 0, true},
      {"udp without checksum", 17, 64, true, 0, false},
      {"later fragment", 17, 64, false, 185, false},  // its bytes are data, not a header: left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* to : {"10.77.0.2", "255.255.255.255", "0.0.0.1"}) {
      auto p = packet(c.proto, c.payload, c.udpNoChecksum, c.fragment);
      const auto original = p;
      ASSERT_TRUE(SetIpv4Source(p, ip(to)));
      EXPECT_EQ(Ipv4Source(p), ip(to));
      EXPECT_TRUE(ipHeaderValid(p));
      if (c.transportChecked) {
        EXPECT_TRUE(transportValid(p));
      }
      if (c.udpNoChecksum) {
        EXPECT_EQ(p[26] | p[27], 0);
      }
      if (c.fragment != 0) {
        EXPECT_TRUE(std::equal(p.begin() + 20, p.end(), original.begin() + 20));
      }

      ASSERT_TRUE(SetIpv4Destination(p, ip("192.0.2.99")));
      EXPECT_EQ(Ipv4Destination(p), ip("192.0.2.99"));
      EXPECT_TRUE(ipHeaderValid(p));
      if (c.transportChecked) {
        EXPECT_TRUE(transportValid(p));
      }
    }
  }
}

TEST(Rewrite, RefusesWhatIsNotAnIpv4Header) {
  std::vector<std::uint8_t> shortPacket(19, 0x45), ipv6(40, 0), badIhl = packet(17, 8);
  ipv6[0] = 0x60;
  badIhl[0] = 0x4F;  // claims 60 bytes of header in a 36-byte packet
  for (auto* p : {&shortPacket, &ipv6, &badIhl}) {
    const auto before = *p;
    EXPECT_FALSE(SetIpv4Source(*p, ip("10.0.0.1")));
    EXPECT_EQ(*p, before);
  }
}

TEST(Rewrite, FindsTheSegmentSizeASynAckAnnounces) {
  // TCP options after the 20-byte header: NOP, NOP, MSS 1200, window scale, end.
  auto synAck = [](std::uint8_t flags, std::vector<std::uint8_t> options) {
    auto p = packet(6, 0);
    p[32] = static_cast<std::uint8_t>((20 + options.size()) / 4 << 4);
    p[33] = flags;
    p.insert(p.begin() + 40, options.begin(), options.end());
    return p;
  };
  const std::vector<std::uint8_t> mss1200{1, 1, 2, 4, 0x04, 0xB0, 3, 3, 7, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::uint16_t want;
  } cases[] = {
      {"SYN-ACK with MSS", synAck(0x12, mss1200), 1200},
      {"a plain SYN", synAck(0x02, mss1200), 0},
      {"an ACK", synAck(0x10, mss1200), 0},
      {"no MSS option", synAck(0x12, {1, 1, 3, 3, 7, 0, 0, 0}), 0},
      {"an option running past the header", synAck(0x12, {1, 1, 8, 10, 0, 0, 0, 0}), 0},
      {"a zero-length option", synAck(0x12, {5, 0, 2, 4, 0x04, 0xB0, 0, 0}), 0},
      {"UDP", packet(17, 12), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SynAckMss(c.packet), c.want);
  }
}

FlowKey key(std::uint32_t n) {
  FlowKey k;
  k.dst[10] = k.dst[11] = 0xFF;
  std::memcpy(k.dst.data() + 12, &n, 4);
  k.dstPort = 443;
  k.srcPort = static_cast<std::uint16_t>(n);
  return k;
}

TEST(FlowTable, FindsWhatWentOutAndForgetsIdleFlows) {
  const auto t0 = FlowTable::Clock::time_point{} + 1h;
  FlowTable table(120s, 1000, t0);
  const FlowTable::Flow a{key(1), ip("192.0.2.2")}, b{key(2), ip("192.0.2.3")};
  table.Record(std::vector{a, b}, t0);
  EXPECT_EQ(table.Find(key(1))->source, ip("192.0.2.2"));
  EXPECT_EQ(table.Find(key(2))->source, ip("192.0.2.3"));
  EXPECT_FALSE(table.Find(key(3)));
  FlowKey otherPort = key(1);
  otherPort.dstPort = 80;
  EXPECT_FALSE(table.Find(otherPort));

  // b keeps sending, a falls silent: after two idle periods only b is left.
  table.Record(std::vector{b}, t0 + 130s);
  EXPECT_EQ(table.Find(key(1))->source, ip("192.0.2.2"));  // one idle period: still answered
  table.Record(std::vector{b}, t0 + 260s);
  EXPECT_FALSE(table.Find(key(1)));
  EXPECT_EQ(table.Find(key(2))->source, ip("192.0.2.3"));
  // The same flow from another source address takes the newer address, and keeps what was learned of it
  // across a turn of the generations.
  table.SetPeerMss(key(2), 1200);
  table.Record(std::vector{FlowTable::Flow{key(2), ip("192.0.2.4")}}, t0 + 261s);
  EXPECT_EQ(table.Find(key(2))->source, ip("192.0.2.4"));
  table.Record(std::vector{FlowTable::Flow{key(2), ip("192.0.2.4")}}, t0 + 400s);
  EXPECT_EQ(table.Find(key(2))->peerMss, 1200);
  table.SetPeerMss(key(3), 1000);  // an unknown flow learns nothing
  EXPECT_FALSE(table.Find(key(3)));
}

TEST(FlowTable, StaysBoundedUnderManyShortFlows) {
  // 300,000 flows of one packet each, 2,000 a second: with the defaults the table never holds more than
  // twice its generation limit, and a flow recorded last is always found.
  auto now = FlowTable::Clock::time_point{} + 1h;
  FlowTable table(FlowTable::kIdle, FlowTable::kLimit, now);
  std::size_t largest = 0;
  for (std::uint32_t n = 1; n <= 300'000; ++n) {
    const FlowTable::Flow f{key(n), ip("192.0.2.2")};
    table.Record({&f, 1}, now);
    ASSERT_TRUE(table.Find(key(n)));
    largest = std::max(largest, table.size());
    if (n % 2 == 0) now += 1ms;
    if (n == 100'000 || n == 300'000)
      std::printf("flow table after %u short flows: %zu entries (largest so far %zu, bound %zu)\n", n, table.size(),
                  largest, 2 * FlowTable::kLimit);
  }
  EXPECT_LE(largest, 2 * FlowTable::kLimit);
  // Once they have all been idle for two periods, only the one flow still sending is left (counted in both
  // generations).
  const FlowTable::Flow last{key(200'000), ip("192.0.2.2")};
  table.Record({&last, 1}, now + FlowTable::kIdle);
  table.Record({&last, 1}, now + 2 * FlowTable::kIdle);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_FALSE(table.Find(key(100'000)));
  EXPECT_TRUE(table.Find(key(200'000)));
}

}  // namespace
}  // namespace veyra::nfqueue
