// Decisions on several threads while the rules are replaced: no torn record, no use after free (run this
// binary under TSan and ASan), and every decision one that some published record gives.
#include <barrier>
#include <thread>

#include "brain/published.h"
#include "brain/test_support.h"

namespace veyra::brain {
namespace {

using helpers::Proto;
using testing::A;
using testing::Out;

// Lets the other threads get some work done before the next replacement (bounded: never hangs).
void WaitForProgress(const std::atomic<long>& counter) {
  const long seen = counter.load();
  for (int i = 0; i < 100'000 && counter.load() == seen; ++i) std::this_thread::yield();
}

struct Tracked {
  static inline std::atomic<int> live{0};
  static inline std::atomic<int> maxLive{0};

  explicit Tracked(int v) {
    values.fill(v);
    const int now = live.fetch_add(1) + 1;
    int seen = maxLive.load();
    while (now > seen && !maxLive.compare_exchange_weak(seen, now)) {
    }
  }
  ~Tracked() {
    values.fill(-1);
    live.fetch_sub(1);
  }
  std::array<int, 32> values{};
};

TEST(Published, ReadersNeverSeeAFreedOrTornRecord) {
  constexpr int kReaders = 3;
  constexpr int kPublishes = 200;
  constexpr int kMaxReads = 2'000'000;
  {
    Published<Tracked> cell(std::make_unique<Tracked>(0));
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<int> bad{0};
    std::barrier start(kReaders + 1);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
      readers.emplace_back([&] {
        start.arrive_and_wait();
        int last = 0;
        for (int i = 0; i < kMaxReads && !done.load(std::memory_order_relaxed); ++i) {
          const auto r = cell.read();
          const int v = r->values[0];
          for (int x : r->values) bad += (x != v);
          bad += (v < last);  // records are published in increasing order
          last = v;
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    start.arrive_and_wait();
    for (int i = 1; i <= kPublishes; ++i) {
      WaitForProgress(reads);
      cell.publish(std::make_unique<Tracked>(i));
    }
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), kPublishes);
    EXPECT_EQ(cell.read()->values[0], kPublishes);
    EXPECT_EQ(Tracked::live.load(), 1);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
  // The current record plus the one being published: nothing piles up.
  EXPECT_LE(Tracked::maxLive.load(), 2);
}

TEST(BrainConcurrency, DecisionsWhileRulesAreReplaced) {
  // Every version keeps the lock and return addresses and the domain rules; versions alternate a lock
  // range over 203.0.113.0/24 (eight ranges: indexed) and the default.
  const std::string ranges = R"("198.18.0.0/15","100.64.0.0/10","192.0.0.0/24","233.252.0.0/24",
    "2001:db8:1::/48","2001:db8:2::/48","2001:db8:3::/48")";
  const std::string common = R"("lock_ips":["198.51.100.66"],"return_ips":["198.51.100.53"],
    "return_domains":{"example.com":{}},"lock_domains":{"ads.example":{}},"return_countries":["DE"])";
  const std::string withRange =
      R"({"default_decision":2,)" + common + R"(,"lock_cidrs":[)" + ranges + R"(,"203.0.113.0/24"]})";
  const std::string withoutRange = R"({"default_decision":1,)" + common + R"(,"lock_cidrs":[)" + ranges + "]}";

  testing::BrainOn on(withRange, {"captive.example.net"});
  Brain& b = *on.brain;

  constexpr int kDeciders = 4;
  constexpr int kUpdates = 60;
  constexpr int kMaxRounds = 200'000;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> rounds{0};
  std::barrier start(kDeciders + 1);
  auto expectIn = [&](Decision got, std::initializer_list<Decision> allowed) {
    bad += std::find(allowed.begin(), allowed.end(), got) == allowed.end();
  };

  std::vector<std::thread> deciders;
  for (int t = 0; t < kDeciders; ++t) {
    deciders.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kMaxRounds && !done.load(std::memory_order_relaxed); ++i) {
        Addr16 answer = A("203.0.113.0");
        answer[15] = static_cast<std::uint8_t>(t * 50 + i % 50);
        Addr16 other = A("8.8.0.0");
        other[14] = static_cast<std::uint8_t>(t);
        other[15] = static_cast<std::uint8_t>(i);
        const std::vector<Addr16> answers = {answer, other};

        expectIn(Out(b, "198.51.100.66"), {DecisionLock});
        expectIn(Out(b, "198.51.100.53"), {DecisionReturn});
        expectIn(b.ThinkForOut(40000, 53, Proto::udp, true, "www.ads.example", {}, A("192.168.1.1")),
                 {DecisionLock});
        expectIn(b.ThinkForOut(40000, 53, Proto::udp, true, "www.example.com", {}, A("192.168.1.1")),
                 {DecisionToTun});
        // Teaching responses: a return domain, a return country, a check host.
        const std::string_view name = (i % 3 == 0) ? "www.example.com" : (i % 3 == 1) ? "shop.example" : "captive.example.net";
        const Decision in = b.ThinkForIn(53, 40000, Proto::udp, true, name,
                                         InPacket{A("198.51.100.53"), {}, answers, CountryCode{'D', 'E'}});
        expectIn(in, {i % 3 == 2 ? DecisionToTun : DecisionReturn});
        // Learned return (or, across an update, lock from the range or the default).
        expectIn(b.ThinkForOut(40000, 443, Proto::tcp, false, "", {}, answer),
                 {DecisionReturn, DecisionLock, DecisionToTun});
        expectIn(b.ThinkForOut(40000, 443, Proto::tcp, false, "", {}, other), {DecisionReturn, DecisionToTun});
        expectIn(b.ThinkForIn(443, 40000, Proto::tcp, false, "", InPacket{A("198.51.100.66"), {}, {}, {}}),
                 {DecisionLock});
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  start.arrive_and_wait();
  int failedUpdates = 0;
  for (int u = 0; u < kUpdates; ++u) {
    WaitForProgress(rounds);
    auto patch = RulesFromJsonText(u % 2 == 0 ? withoutRange : withRange);
    // No ASSERT here: the deciders must be joined whatever happens.
    failedUpdates += !patch.ok() || !b.UpdateRules(&*patch).ok();
  }
  done = true;
  for (auto& t : deciders) t.join();

  EXPECT_EQ(failedUpdates, 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(rounds.load(), kUpdates);
  // The last update (odd count: with the range) is current.
  EXPECT_EQ(Out(b, "203.0.113.250"), DecisionLock);
  EXPECT_EQ(Out(b, "8.8.8.8"), DecisionToTun);
}

}  // namespace
}  // namespace veyra::brain
