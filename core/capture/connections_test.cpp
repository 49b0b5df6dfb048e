// The flow table of the capture devices, alone and as the devices' judging feeds it (judge.h) with a real
// brain: rows, counting both ways, the rule of a new flow, bounds by count and by age, the node excluded.
#include "capture/connections.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "brain/test_support.h"
#include "capture/judge.h"

namespace veyra::capture {
namespace {

using brain::RuleList;
using brain::RuleRef;
using brain::testing::A;
using brain::testing::BrainOn;
using brain::testing::Packet;
using helpers::Proto;

constexpr std::int64_t kT0 = 1'800'000'000'000;  // unix ms

FlowKey Tcp(const char* addr, std::uint16_t port, std::uint16_t srcPort) {
  return FlowKey{A(addr), port, srcPort, Proto::tcp};
}

TEST(Connections, NewFlowCountedBothWaysNewestFirst) {
  Connections c;
  const FlowKey web = Tcp("203.0.113.5", 443, 40000);
  EXPECT_FALSE(c.CountOut(web, 60, kT0));  // unknown: the caller adds it
  c.Add(web, brain::DecisionReturn, RuleRef{RuleList::return_domains, "example.com"}, "www.example.com", 60, kT0);
  EXPECT_TRUE(c.CountOut(web, 1000, kT0 + 10));
  c.CountIn(web, 1500, kT0 + 20);
  c.CountIn(web, 1500, kT0 + 30);
  // Another connection to the same place (another local port) is a row of its own; a packet arriving for a
  // flow nobody started is not counted anywhere.
  const FlowKey second = Tcp("203.0.113.5", 443, 40001);
  EXPECT_FALSE(c.CountOut(second, 60, kT0 + 40));
  c.Add(second, brain::DecisionToTun, RuleRef{}, "", 60, kT0 + 40);
  c.CountIn(Tcp("203.0.113.5", 443, 40002), 999, kT0 + 50);

  const auto rows = c.Snapshot(kT0 + 100);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, second);
  const auto& r = rows[1];
  EXPECT_EQ(r.key, web);
  EXPECT_EQ(r.decision, brain::DecisionReturn);
  EXPECT_EQ(r.rule, (RuleRef{RuleList::return_domains, "example.com"}));
  EXPECT_EQ(r.name, "www.example.com");
  EXPECT_EQ(r.bytesOut, 1060u);
  EXPECT_EQ(r.bytesIn, 3000u);
  EXPECT_EQ(r.firstSeen, kT0);
  EXPECT_EQ(r.lastSeen, kT0 + 30);
}

TEST(Connections, BoundedByCountAndByAge) {
  Connections c;
  // A full table: each new flow takes the place of the one idle longest.
  for (std::uint16_t i = 0; i < Connections::kMaxFlows; ++i)
    c.Add(Tcp("198.51.100.1", 443, static_cast<std::uint16_t>(10000 + i)), brain::DecisionToTun, {}, "", 1, kT0 + i);
  ASSERT_EQ(c.size(), Connections::kMaxFlows);
  EXPECT_TRUE(c.CountOut(Tcp("198.51.100.1", 443, 10000), 1, kT0 + 1000));  // the first is busy again
  c.Add(Tcp("198.51.100.2", 443, 1), brain::DecisionToTun, {}, "", 1, kT0 + 1001);
  EXPECT_EQ(c.size(), Connections::kMaxFlows);
  EXPECT_TRUE(c.CountOut(Tcp("198.51.100.1", 443, 10000), 1, kT0 + 1002));
  EXPECT_FALSE(c.CountOut(Tcp("198.51.100.1", 443, 10001), 1, kT0 + 1002));  // the one idle longest went
  EXPECT_TRUE(c.CountOut(Tcp("198.51.100.2", 443, 1), 1, kT0 + 1003));

  // By age: a flow idle beyond ten minutes is no longer listed, and its next packet starts a new flow.
  Connections aged;
  const FlowKey old = Tcp("203.0.113.9", 80, 5000), fresh = Tcp("203.0.113.10", 80, 5001);
  aged.Add(old, brain::DecisionToTun, {}, "", 100, kT0);
  aged.Add(fresh, brain::DecisionToTun, {}, "", 100, kT0 + Connections::kMaxAgeMs);
  auto rows = aged.Snapshot(kT0 + Connections::kMaxAgeMs);
  EXPECT_EQ(rows.size(), 2u);  // exactly ten minutes: still there
  rows = aged.Snapshot(kT0 + Connections::kMaxAgeMs + 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, fresh);
  EXPECT_FALSE(aged.CountOut(old, 50, kT0 + Connections::kMaxAgeMs + 1));
  aged.Add(old, brain::DecisionLock, RuleRef{RuleList::lock_ips, "203.0.113.9"}, "", 50, kT0 + Connections::kMaxAgeMs + 1);
  rows = aged.Snapshot(kT0 + Connections::kMaxAgeMs + 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, old);  // a new flow in the old one's place: its own counts and times
  EXPECT_EQ(rows[0].bytesOut, 50u);
  EXPECT_EQ(rows[0].firstSeen, kT0 + Connections::kMaxAgeMs + 1);
  EXPECT_EQ(rows[0].decision, brain::DecisionLock);
  EXPECT_EQ(aged.size(), 2u);
}

TEST(Connections, TheNodeIsNeverRecorded) {
  Connections c;
  c.Add(Tcp("198.51.100.7", 443, 40000), brain::DecisionToTun, {}, "", 10, kT0);
  c.Add(Tcp("203.0.113.1", 443, 40001), brain::DecisionToTun, {}, "", 10, kT0);
  c.ExcludeNode("198.51.100.7");  // a row recorded before the node was known goes too
  c.Add(Tcp("198.51.100.7", 443, 40002), brain::DecisionToTun, {}, "", 10, kT0 + 1);
  EXPECT_FALSE(c.CountOut(Tcp("198.51.100.7", 443, 40002), 10, kT0 + 2));
  const auto rows = c.Snapshot(kT0 + 3);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key.addr, A("203.0.113.1"));
  c.ExcludeNode("node.example");  // a name: nothing to exclude, and nothing breaks
  EXPECT_EQ(c.size(), 1u);
}

// A batch's packets of one flow in a row are counted once, at the flush; a new flow in between is added with
// its rule, and the flows before and after it keep their own counts.
TEST(Connections, BatchesCountFlowByFlow) {
  Connections c;
  const FlowKey a = Tcp("203.0.113.5", 443, 40000), b = Tcp("203.0.113.6", 443, 40001);
  c.Add(a, brain::DecisionToTun, {}, "", 0, kT0);
  {
    FlowCounter out(&c, kT0 + 5);
    EXPECT_TRUE(out.Out(a, 100));
    EXPECT_TRUE(out.Out(a, 200));
    EXPECT_FALSE(out.Out(b, 60));  // new: the caller adds it
    out.Add(b, brain::DecisionLock, RuleRef{RuleList::lock_ips, "203.0.113.6"}, "", 60);
    EXPECT_TRUE(out.Out(b, 40));
    EXPECT_TRUE(out.Out(b, 2));
    FlowCounter in(&c, kT0 + 6);
    in.In(a, 1000);
    in.In(a, 1000);
    in.In(Tcp("203.0.113.7", 443, 1), 5);  // no such flow
    in.In(b, 7);
    in.flush();
    const auto rows = c.Snapshot(kT0 + 6);  // `out` holds b's last packet still
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].bytesOut, 300u);
    EXPECT_EQ(rows[1].bytesIn, 2000u);
    EXPECT_EQ(rows[0].bytesOut, 100u);
    EXPECT_EQ(rows[0].bytesIn, 7u);
  }
  EXPECT_EQ(c.Snapshot(kT0 + 7)[0].bytesOut, 102u);  // counted when the counter ended
}

// The devices' two tasks count at once (packets leaving on the read task, arriving on the link's task) while
// the command API reads the rows and new flows push old ones out: no count is lost (TSan watches the rest).
TEST(Connections, CountingFromTwoTasksWhileRead) {
  Connections c;
  const FlowKey busy = Tcp("203.0.113.5", 443, 40000);
  c.Add(busy, brain::DecisionToTun, RuleRef{RuleList::default_, ""}, "", 0, kT0);
  constexpr int kPackets = 20000;
  std::atomic<bool> stop{false};
  std::thread out([&] {
    for (int i = 0; i < kPackets; ++i) {
      EXPECT_TRUE(c.CountOut(busy, 10, kT0 + 1));
      // New flows now and then, enough to fill the table and evict (never the busy one: it is fresh).
      if (i % 16 == 0) {
        const FlowKey k = Tcp("198.51.100.1", 80, static_cast<std::uint16_t>(i / 16));
        if (!c.CountOut(k, 1, kT0)) c.Add(k, brain::DecisionReturn, RuleRef{RuleList::return_ips, "198.51.100.1"}, "", 1, kT0);
      }
    }
  });
  std::thread in([&] {
    for (int i = 0; i < kPackets; ++i) c.CountIn(busy, 100, kT0 + 2);
  });
  std::thread reader([&] {
    while (!stop.load()) {
      const auto rows = c.Snapshot(kT0 + 3);
      EXPECT_LE(rows.size(), Connections::kMaxFlows);
    }
  });
  out.join();
  in.join();
  stop.store(true);
  reader.join();
  std::uint64_t out_ = 0, in_ = 0;
  for (const auto& r : c.Snapshot(kT0 + 3)) {
    if (r.key == busy) {
      out_ = r.bytesOut;
      in_ = r.bytesIn;
    }
  }
  EXPECT_EQ(out_, 10u * kPackets);
  EXPECT_EQ(in_, 100u * kPackets);
  EXPECT_EQ(c.size(), Connections::kMaxFlows);
}

// An IPv4 TCP packet with `payload` bytes after a 20-byte header (nothing here checks checksums).
Packet Ipv4Tcp(const char* src, const char* dst, std::uint16_t sport, std::uint16_t dport, std::size_t payload) {
  Packet p(40 + payload, 0);
  p[0] = 0x45;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  p[8] = 64;
  p[9] = 6;
  const auto s = A(src), d = A(dst);
  std::copy(s.begin() + 12, s.end(), p.begin() + 12);
  std::copy(d.begin() + 12, d.end(), p.begin() + 16);
  p[20] = static_cast<std::uint8_t>(sport >> 8);
  p[21] = static_cast<std::uint8_t>(sport);
  p[22] = static_cast<std::uint8_t>(dport >> 8);
  p[23] = static_cast<std::uint8_t>(dport);
  p[32] = 0x50;  // data offset 5
  return p;
}

std::pair<brain::Decision, std::uint64_t> Out(const brain::Brain& b, Connections& c, const Packet& p, std::int64_t now) {
  std::uint64_t dns = 0;
  const auto info = helpers::GetInfoFromIpPackage(p);
  FlowCounter flows(&c, now);
  const brain::Decision d = JudgeOut(&b, p, info, dns, &flows);
  return {d, dns};
}

bool In(const brain::Brain& b, Connections& c, const Packet& p, std::int64_t now) {
  std::uint64_t locked = 0;
  FlowCounter flows(&c, now);
  return JudgeIn(&b, p, locked, &flows).has_value();
}

// What the devices do: the first packet of a flow records its rule, later ones only count; packets from the
// node count as bytes in; the brain's hit counts follow the new flows and start again with new rules.
TEST(Connections, FedByTheDevicesJudging) {
  BrainOn on(R"({"default_decision":2,"return_domains":{"example.com":{}},"lock_ips":["203.0.113.66"]})");
  const brain::Brain& b = *on.brain;
  Connections c;
  const char* me = "10.77.0.2";

  // A DNS query (its row carries the name asked for), then the answer that teaches the name's address.
  const Packet query = brain::testing::Ipv4Udp(me, "192.0.2.53", 41000, 53, brain::testing::DnsQuery("www.example.com"));
  EXPECT_EQ(Out(b, c, query, kT0), (std::pair<brain::Decision, std::uint64_t>{brain::DecisionToTun, 1}));
  const Packet answer = brain::testing::Ipv4Udp(
      "192.0.2.53", me, 53, 41000,
      brain::testing::DnsResponse("www.example.com", {{1, "93.184.216.34"}}, false));
  ASSERT_TRUE(In(b, c, answer, kT0 + 1));

  // A connection to the taught address: return, by the domain rule, named after the answer.
  EXPECT_EQ(Out(b, c, Ipv4Tcp(me, "93.184.216.34", 40000, 443, 0), kT0 + 2).first, brain::DecisionReturn);
  EXPECT_EQ(Out(b, c, Ipv4Tcp(me, "93.184.216.34", 40000, 443, 100), kT0 + 3).first, brain::DecisionReturn);
  ASSERT_TRUE(In(b, c, Ipv4Tcp("93.184.216.34", me, 443, 40000, 1000), kT0 + 4));
  // A locked address and the default.
  EXPECT_EQ(Out(b, c, Ipv4Tcp(me, "203.0.113.66", 40001, 80, 0), kT0 + 5).first, brain::DecisionLock);
  EXPECT_EQ(Out(b, c, Ipv4Tcp(me, "8.8.8.8", 40002, 443, 10), kT0 + 6).first, brain::DecisionToTun);

  const auto rows = c.Snapshot(kT0 + 10);
  ASSERT_EQ(rows.size(), 4u);
  const auto& dns = rows[3];
  EXPECT_EQ(dns.key.proto, Proto::udp);
  EXPECT_EQ(dns.key.port, 53);
  EXPECT_EQ(dns.rule, (RuleRef{RuleList::dns, ""}));
  EXPECT_EQ(dns.name, "www.example.com");
  EXPECT_EQ(dns.bytesOut, query.size());
  EXPECT_EQ(dns.bytesIn, answer.size());
  const auto& web = rows[2];
  EXPECT_EQ(web.key, Tcp("93.184.216.34", 443, 40000));
  EXPECT_EQ(web.decision, brain::DecisionReturn);
  EXPECT_EQ(web.rule, (RuleRef{RuleList::return_domains, "example.com"}));
  EXPECT_EQ(web.name, "www.example.com");
  EXPECT_EQ(web.bytesOut, 40u + 140u);
  EXPECT_EQ(web.bytesIn, 1040u);
  EXPECT_EQ(rows[1].rule, (RuleRef{RuleList::lock_ips, "203.0.113.66"}));
  EXPECT_EQ(rows[0].rule, (RuleRef{RuleList::default_, ""}));

  // The hit counts are the new flows' rules (the second packet to the web address was no new flow).
  using Hits = std::vector<std::pair<RuleRef, std::uint64_t>>;
  EXPECT_EQ(b.RuleHits().hits, (Hits{{RuleRef{RuleList::default_, ""}, 1},
                                     {RuleRef{RuleList::dns, ""}, 1},
                                     {RuleRef{RuleList::return_domains, "example.com"}, 1},
                                     {RuleRef{RuleList::lock_ips, "203.0.113.66"}, 1}}));
  brain::Rules patch;
  patch.LockIpsList = brain::StringList{};
  ASSERT_TRUE(on.brain->UpdateRules(&patch).ok());
  EXPECT_TRUE(b.RuleHits().hits.empty());
  EXPECT_EQ(Out(b, c, Ipv4Tcp(me, "203.0.113.66", 40003, 80, 0), kT0 + 20).first, brain::DecisionToTun);
  EXPECT_EQ(b.RuleHits().hits, (Hits{{RuleRef{RuleList::default_, ""}, 1}}));
}

}  // namespace
}  // namespace veyra::capture
