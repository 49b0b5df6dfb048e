/*
 * Checks the ranking rules, the address text, single pings and the worker pool. Ranking and the
 * pool get made-up results, so their outcomes do not depend on real timing. The ping tests use
 * LoopbackPort, which offers open and refusing addresses under one port number, because a call
 * takes a single port for all its entries. Names under .invalid stand for hosts that cannot be
 * looked up.
 */
#include "fastping/fastping.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veyra::fastping {
namespace {

using namespace std::chrono_literals;
using bootstrapdns::Entry;
using std::chrono::milliseconds;

// Leaves Attempts and the entry's other fields empty, since Ranking decides by Errors,
// SuccessCount and AvgRTT alone.
Result R(const char* domain, milliseconds avg, int errors, int successes) {
  return Result{Entry{domain, "", ""}, avg, errors, successes, {}};
}

TEST(Ranking, Table) {
  // Arrivals are added from left to right, so rows with the same results swapped show that order
  // matters only for ties. Errors and successes add up to 3 in all results but the last row's,
  // whose 0 + 2 falls short of the attempts.
  const struct {
    const char* name;
    std::vector<Result> arrivals;
    const char* want;  // winner's domain, nullptr for none
  } cases[] = {
      {"nothing", {}, nullptr},
      {"smaller complete mean wins", {R("a", 50ms, 0, 3), R("b", 40ms, 0, 3)}, "b"},
      {"larger complete mean after a smaller one", {R("a", 40ms, 0, 3), R("b", 50ms, 0, 3)}, "a"},
      {"complete beats a faster partial", {R("fast", 10ms, 1, 2), R("slow", 90ms, 0, 3)}, "slow"},
      {"complete beats a partial that came later", {R("slow", 90ms, 0, 3), R("fast", 10ms, 1, 2)}, "slow"},
      {"fewer failures win regardless of speed", {R("two", 5ms, 2, 1), R("one", 200ms, 1, 2)}, "one"},
      {"fewer failures win when first", {R("one", 200ms, 1, 2), R("two", 5ms, 2, 1)}, "one"},
      {"equal failures: smaller mean", {R("a", 30ms, 1, 2), R("b", 20ms, 1, 2)}, "b"},
      {"no success is dropped", {R("dead", 0ms, 3, 0)}, nullptr},
      {"no success never beats a partial", {R("p", 100ms, 2, 1), R("dead", 0ms, 3, 0)}, "p"},
      {"no success before a partial", {R("dead", 0ms, 3, 0), R("p", 100ms, 2, 1)}, "p"},
      {"complete tie keeps the first", {R("first", 40ms, 0, 3), R("second", 40ms, 0, 3)}, "first"},
      {"partial tie keeps the first", {R("first", 40ms, 1, 2), R("second", 40ms, 1, 2)}, "first"},
      {"fewer successes than attempts without failure is not complete", {R("short", 1ms, 0, 2)}, nullptr},
  };
  for (const auto& c : cases) {
    // Built with the default of 3 attempts, which is what makes "0 errors, 3 successes" complete.
    Ranking ranking;
    for (const auto& r : c.arrivals) ranking.add(r);
    const auto best = ranking.best();
    if (c.want == nullptr) {
      EXPECT_FALSE(best.has_value()) << c.name;
    } else {
      ASSERT_TRUE(best.has_value()) << c.name;
      EXPECT_EQ(best->Entry.Domain, c.want) << c.name;
    }
  }
}

TEST(HostPort, Table) {
  const struct {
    const char* host;
    std::uint16_t port;
    const char* want;
  } cases[] = {
      {"n1.example", 443, "n1.example:443"},
      {"192.0.2.1", 443, "192.0.2.1:443"},
      {"::1", 443, "[::1]:443"},
      {"2001:db8::10", 8443, "[2001:db8::10]:8443"},
      {"fe80::1%lo", 1, "[fe80::1%lo]:1"},
      {"", 443, ":443"},
  };
  // An IPv6 zone stays inside the brackets, and an empty host is passed through as ":443" rather
  // than refused.
  for (const auto& c : cases) EXPECT_EQ(hostPort(c.host, c.port), c.want) << c.host;
}

// One TCP port number held on 127.0.0.1, 127.0.0.2 and 127.0.0.3 at once. The chosen addresses listen;
// the others only hold the port, so a connect to them is refused.
class LoopbackPort {
 public:
  // The first address binds port 0 and the kernel picks a number, which the other two must then
  // get as well. If one of them has it taken, all are released and a new number is tried, up to 20
  // times. After that port() stays 0, which tests must check before use.
  explicit LoopbackPort(std::set<std::string> listening) {
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      std::vector<int> fds;
      std::uint16_t port = 0;
      bool held = true;
      for (const char* ip : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, ip, &sa.sin_addr);
        // A bound socket that does not listen makes the kernel refuse connects while keeping the
        // port from other programs. Listening ones need no accept: the kernel completes the
        // handshake by itself.
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            (listening.count(ip) != 0 && ::listen(fd, SOMAXCONN) != 0)) {
          // This socket is not in fds yet, so the cleanup below would miss it.
          if (fd >= 0) ::close(fd);
          held = false;
          break;
        }
        fds.push_back(fd);
        // True only for the first address; the number read back is then used for the other two.
        if (port == 0) {
          socklen_t len = sizeof sa;
          ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
          port = ntohs(sa.sin_port);
        }
      }
      if (held) {
        port_ = port;
        fds_ = std::move(fds);
      } else {
        for (int fd : fds) ::close(fd);
      }
    }
  }
  ~LoopbackPort() {
    for (int fd : fds_) ::close(fd);
  }
  // A copy would close the same descriptors a second time, perhaps after they had been reused.
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::vector<int> fds_;
};

TEST(PingAddr, Loopback) {
  LoopbackPort lp({"127.0.0.1"});
  ASSERT_NE(lp.port(), 0);
  // The 10 s limits keep loopback connects far from the deadline even on a slow machine. With 0 ms
  // the literal is still parsed, but the deadline has passed before the first connect. The prefix
  // "lookup " fits both "lookup error: ..." and "lookup timeout".
  const struct {
    const char* host;
    milliseconds limit;
    const char* want_error;  // prefix of the error; nullptr for success
  } cases[] = {
      {"127.0.0.1", 10s, nullptr},
      {"localhost", 10s, nullptr},  // looked up through the system resolver (hosts file)
      {"127.0.0.2", 10s, "connect error: "},
      {"127.0.0.1", 0ms, "connect timeout"},       // the limit covers the whole attempt
      {"nonexistent.invalid", 300ms, "lookup "},   // no such name, or no answer within the limit
  };
  for (const auto& c : cases) {
    const auto rtt = pingAddr(c.host, c.limit, lp.port());
    if (c.want_error == nullptr) {
      ASSERT_TRUE(rtt.ok()) << c.host << ": " << rtt.error().message();
      EXPECT_GT(rtt->count(), 0) << c.host;
    } else {
      ASSERT_FALSE(rtt.ok()) << c.host;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(rtt.error().message().rfind(c.want_error, 0), 0u) << c.host << ": " << rtt.error().message();
    }
  }
}

TEST(PingAddr, Ipv6LiteralOnLoopback) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  socklen_t len = sizeof sa;
  // Bound to port 0; getsockname then writes the chosen port into sa, where the ping reads it. A
  // machine without IPv6 loopback skips the test instead of failing it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd >= 0) ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback";
  }
  const auto rtt = pingAddr("::1", 10s, ntohs(sa.sin6_port));
  ::close(fd);
  EXPECT_TRUE(rtt.ok()) << rtt.error().message();
}

TEST(FastestDomain, Loopback) {
  // In "the domain is pinged, not the ip" the name is a literal that refuses, which is no lookup
  // failure, so the listening address is not tried. "other.invalid" given as its own Ip is no
  // address and cannot stand in either.
  const struct {
    const char* name;
    std::set<std::string> listening;
    std::vector<Entry> entries;
    const char* want;  // winner's domain; nullptr for none
    milliseconds limit;
  } cases[] = {
      {"listening first", {"127.0.0.1"}, {{"127.0.0.1", "", "NL"}, {"127.0.0.2", "", "DE"}}, "127.0.0.1", 10s},
      {"listening last", {"127.0.0.3"}, {{"127.0.0.2", "", "NL"}, {"127.0.0.3", "", "DE"}}, "127.0.0.3", 10s},
      {"all closed", {}, {{"127.0.0.2", "", "NL"}, {"127.0.0.3", "", "DE"}}, nullptr, 10s},
      {"the domain is pinged, not the ip", {"127.0.0.1"}, {{"127.0.0.2", "127.0.0.1", "NL"}}, nullptr, 10s},
      {"a name", {"127.0.0.1"}, {{"localhost", "127.0.0.2", "NL"}}, "localhost", 10s},
      // A name that cannot be looked up (the kill switch blocks the stub resolver's upstream): the entry's
      // address stands in; without one the entry is dropped.
      {"a name that does not resolve is measured at its address",
       {"127.0.0.2"},
       {{"nonexistent.invalid", "127.0.0.2", "NL"}},
       "nonexistent.invalid",
       300ms},
      {"a name that does not resolve and no address is dropped",
       {"127.0.0.2"},
       {{"nonexistent.invalid", "", "NL"}, {"other.invalid", "other.invalid", "NL"}},
       nullptr,
       300ms},
  };
  for (const auto& c : cases) {
    LoopbackPort lp(c.listening);
    ASSERT_NE(lp.port(), 0) << c.name;
    // Attempts and workers keep their defaults, hence the 3 successes expected of each winner
    // below.
    const auto got = FastestDomain(c.entries, Options{.port = lp.port(), .limit = c.limit});
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    if (c.want == nullptr) {
      // Finding no reachable entry is a success holding an empty optional, so ok() and has_value()
      // are checked apart.
      EXPECT_FALSE(got->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got->has_value()) << c.name;
    // The first star opens the returned result, the second the optional inside it.
    const Result& best = **got;
    EXPECT_EQ(best.Entry.Domain, c.want) << c.name;
    EXPECT_EQ(best.SuccessCount, 3) << c.name;
    EXPECT_EQ(best.Errors, 0) << c.name;
    EXPECT_GT(best.AvgRTT.count(), 0) << c.name;
  }
}

TEST(FastestDomain, EmptyList) {
  const auto got = FastestDomain({});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "empty domain list");
}

TEST(MeasureEntry, CountsAndMean) {
  LoopbackPort lp({"127.0.0.1"});
  ASSERT_NE(lp.port(), 0);
  const Result open = measureEntry({"127.0.0.1", "", ""}, Options{.port = lp.port(), .limit = 10s, .attempts = 4});
  EXPECT_EQ(open.SuccessCount, 4);
  EXPECT_EQ(open.Errors, 0);
  EXPECT_GT(open.AvgRTT.count(), 0);
  const Result closed = measureEntry({"127.0.0.2", "", ""}, Options{.port = lp.port(), .limit = 10s});
  // Compares the whole record: three refused attempts leave the mean at 0 and no times in
  // Attempts.
  EXPECT_EQ(closed, (Result{Entry{"127.0.0.2", "", ""}, std::chrono::nanoseconds{0}, 3, 0, {}}));
}

// Fifteen entries and ten workers: the first ten measurements wait for each other, so the pool shows both
// how many entries run at once and which ones are handed out first.
TEST(RankEntries, FifteenEntriesTenAtOnce) {
  std::vector<Entry> entries;
  for (int i = 0; i < 15; ++i) entries.push_back({"n" + std::to_string(i), "", ""});

  // Guards all the counters and sets below, as the measure function runs on ten threads at once.
  std::mutex mu;
  std::condition_variable cv;
  int started = 0, active = 0, peak = 0;
  std::set<std::string> in_flight, first_wave, measured;
  std::set<std::thread::id> threads;
  int measured_calls = 0;
  const auto measure = [&](const Entry& e) {
    std::unique_lock lock(mu);
    ++started;
    ++measured_calls;
    measured.insert(e.Domain);
    threads.insert(std::this_thread::get_id());
    in_flight.insert(e.Domain);
    peak = std::max(peak, ++active);
    // The first nine calls are still waiting when the tenth arrives, so in_flight holds exactly
    // the first ten entries handed out.
    if (started == 10) first_wave = in_flight;
    cv.notify_all();
    // Waiting lets go of the lock so that the next call can enter. The tenth call finds the
    // condition already true, and the last five skip the wait.
    if (started <= 10) cv.wait_for(lock, 30s, [&] { return started >= 10; });  // bounded: fails, never hangs
    in_flight.erase(e.Domain);
    --active;
    // The last entry is the fastest complete one.
    return Result{e, e.Domain == "n14" ? 1ms : 50ms, 0, 3, {}};
  };
  // "n14" is handed out last, so it can win only if results are ranked until every worker is done.
  const auto got = rankEntries(entries, 10, 3, measure);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Entry.Domain, "n14");
  EXPECT_EQ(measured_calls, 15);
  EXPECT_EQ(measured.size(), 15u);
  // The wait forces at least ten calls to overlap, and the pool size allows no more.
  EXPECT_EQ(peak, 10);
  // The first ten calls overlap, so their threads are alive together and cannot share an id; the
  // other five must reuse them.
  EXPECT_EQ(threads.size(), 10u);
  EXPECT_EQ(first_wave, (std::set<std::string>{"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9"}));
}

}  // namespace
}  // namespace veyra::fastping
