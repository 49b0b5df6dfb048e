// The core's own lookups: the DNS message code on tables of cases, and the lookup against small DNS
// servers of the test's own on loopback addresses.
#include "resolver/own.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace veyra::resolver {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t V4(const char* text) {
  in_addr a{};
  ::inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

// The answer to `query` with flags byte 3 `rcodeByte` (and byte 2's truncation bit), a CNAME to "x.cdn"
// and the A records `addrs` behind it.
Bytes Answer(const Bytes& query, std::vector<const char*> addrs, std::uint8_t rcodeByte = 0x80, bool tc = false) {
  // The question follows the 12-byte header. Each label is a length byte and that many bytes, so
  // "node1" moves the index on by 6, until the zero byte that ends the name.
  std::size_t qEnd = 12;
  while (query[qEnd] != 0) qEnd += 1 + query[qEnd];
  // Steps over the zero byte, the two type bytes and the two class bytes.
  qEnd += 5;
  // Only the header and the question are copied. The query's EDNS0 record behind them is dropped,
  // which is why the additional count in byte 11 is cleared below.
  Bytes m(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(qEnd));
  // 0x81 is the response bit together with recursion desired; 0x02 is the truncation bit.
  m[2] = static_cast<std::uint8_t>(0x81 | (tc ? 0x02 : 0));
  m[3] = rcodeByte;
  // The answer count includes the CNAME in front: three addresses give 4.
  m[7] = static_cast<std::uint8_t>(addrs.empty() ? 0 : 1 + addrs.size());
  m[11] = 0;
  if (!addrs.empty()) {
    // CNAME from the question's name to x.cdn
    m.insert(m.end(), {0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 7, 1, 'x', 3, 'c', 'd', 'n', 0});
    // The CNAME's data, "x.cdn" in label form, is the last 7 bytes written so far, and the A
    // records point back to its offset. For "Node1.Lab.Example" the question ends at 35 and the
    // CNAME at 54, so the target is 47. The offset has to fit in one byte, so question names must
    // stay short.
    const std::uint8_t target = static_cast<std::uint8_t>(m.size() - 7);
    for (const char* a : addrs) {
      const std::uint32_t v = V4(a);
      m.insert(m.end(), {0xC0, target, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, static_cast<std::uint8_t>(v >> 24),
                         static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                         static_cast<std::uint8_t>(v)});
    }
  }
  return m;
}

TEST(OwnDns, QueryAndAnswerParsing) {
  // The mixed case matters further down, where an answer to the lower-case name must still match
  // this query.
  const Bytes q = detail::BuildQuery("Node1.Lab.Example", 1, 0xBEEF);
  ASSERT_FALSE(q.empty());
  EXPECT_EQ(q[0], 0xBE);
  EXPECT_EQ(q[1], 0xEF);
  for (const std::string bad : {"", "a..b", ".a", "sp ace.example", "tab\t.example"}) {
    EXPECT_TRUE(detail::BuildQuery(bad, 1, 1).empty()) << bad;
  }
  // A label holds at most 63 bytes, because the two top bits of its length byte mark a compression
  // pointer. 64 must be refused and 63 accepted.
  EXPECT_TRUE(detail::BuildQuery(std::string(64, 'x') + ".example", 1, 1).empty());
  EXPECT_FALSE(detail::BuildQuery(std::string(63, 'x') + ".example", 1, 1).empty());

  struct Case {
    const char* name;
    Bytes answer;
    std::vector<std::uint32_t> want;
    const char* error;  // nullptr: want applies
  } cases[] = {
      {"a records behind a cname", Answer(q, {"203.0.113.2", "203.0.113.3", "203.0.113.2"}),
       {V4("203.0.113.2"), V4("203.0.113.3")}, nullptr},
      {"no data", Answer(q, {}), {}, nullptr},
      {"nxdomain", Answer(q, {}, 0x83), {}, "no such host"},
      {"servfail", Answer(q, {}, 0x82), {}, "server failure"},
      {"truncated", Answer(q, {"203.0.113.2"}, 0x80, true), {}, "truncated answer"},
      {"cut short", [&] {
         // Without its last three bytes the A record still announces 4 bytes of data but carries
         // only one.
         Bytes whole = Answer(q, {"203.0.113.2"});
         whole.resize(whole.size() - 3);
         return whole;
       }(), {}, "malformed answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Matching depends on the id, the response bit and the question alone, so error, truncated and
    // cut answers match too. Telling them apart is left to ParseA.
    EXPECT_TRUE(detail::AnswersQuery(q, c.answer));
    auto got = detail::ParseA(c.answer);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      // An answer without records is a success with an empty list here, not an error.
      EXPECT_EQ(*got, c.want);
    }
  }

  // Another id, a query echoed back, or another question is not the answer.
  Bytes other = Answer(q, {"203.0.113.2"});
  // Changes the low byte of the id from 0xEF to 0xEE and nothing else.
  other[1] ^= 1;
  EXPECT_FALSE(detail::AnswersQuery(q, other));
  // The query has the right id and question but lacks the response bit.
  EXPECT_FALSE(detail::AnswersQuery(q, q));
  EXPECT_FALSE(detail::AnswersQuery(q, Answer(detail::BuildQuery("node2.lab.example", 1, 0xBEEF), {"203.0.113.2"})));
  // DNS names compare without regard to case, so the lower-case question is the same one.
  EXPECT_TRUE(detail::AnswersQuery(q, Answer(detail::BuildQuery("node1.lab.example", 1, 0xBEEF), {})));
}

TEST(OwnDns, HostsFile) {
  // The lines cover a commented-out entry, a trailing comment, an IPv6 entry, an alias in capitals
  // with a final dot, a repeated address and a line without a name.
  const std::string hosts =
      "127.0.0.1 localhost\n"
      "# 203.0.113.9 node1.lab.example\n"
      "203.0.113.2\tnode1.lab.example node1 # first\n"
      "2001:db8::2 node1.lab.example\n"
      "203.0.113.3 other NODE1.LAB.EXAMPLE.\n"
      "203.0.113.2 node1.lab.example\n"
      "garbage\n";
  EXPECT_EQ(detail::HostsLookup(hosts, "node1.lab.example"), (std::vector{V4("203.0.113.2"), V4("203.0.113.3")}));
  EXPECT_EQ(detail::HostsLookup(hosts, "Node1.Lab.Example."), (std::vector{V4("203.0.113.2"), V4("203.0.113.3")}));
  // A parent domain of a listed name is no match; whole names are compared.
  EXPECT_TRUE(detail::HostsLookup(hosts, "lab.example").empty());
}

// A DNS server on a loopback address: answers every A question with `addrs` (or NXDOMAIN when empty), or
// stays silent.
class TestServer {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. A test starts
  // its first server this way and puts further ones on other loopback addresses at the same port.
  TestServer(const char* address, std::uint16_t port, std::vector<const char*> addrs, bool silent = false)
      : addrs_(std::move(addrs)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    // The result is kept for the test to assert on, since the thread starts whether or not the
    // bind worked.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket and the other members that serve() reads are set.
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    // The thread is joined before the socket is closed, so serve() never polls a closed
    // descriptor. It notices the flag after at most one 20 ms poll when idle.
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  int questions() const { return questions_.load(); }

 private:
  void serve() {
    for (int i = 0; i < 100000 && !done_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      Bytes q(512);
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      q.resize(static_cast<std::size_t>(n));
      // Counted before the silent check, so a test can prove that a silent server was asked.
      ++questions_;
      if (silent_) continue;
      const Bytes a = Answer(q, addrs_, addrs_.empty() ? 0x83 : 0x80);
      ::sendto(fd_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  // Only the pointers are kept, so the strings must outlive the server; the tests pass literals.
  std::vector<const char*> addrs_;
  bool silent_;
  int fd_ = -1;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

class OwnLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("own_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "hosts") << "203.0.113.77 pinned.lab.example\n";
    // The first path is never created, so each lookup of these tests has to move on to the second.
    options_.resolvConf = {(dir_ / "absent.conf").string(), (dir_ / "resolv.conf").string()};
    options_.hosts = (dir_ / "hosts").string();
    options_.perServer = 300ms;
    // Keeps the machine's own resolver from answering in place of the test servers.
    options_.systemFallback = false;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream closes at the end of the statement, so the next lookup reads the complete
  // new list.
  void servers(const std::string& lines) { std::ofstream(dir_ / "resolv.conf") << lines; }

  std::filesystem::path dir_;
  LookupOptions options_;
};

TEST_F(OwnLookup, AsksTheUpstreamServersInTurnAndRemembers) {
  TestServer answering("127.0.0.1", 0, {"203.0.113.2", "203.0.113.3"});
  ASSERT_TRUE(answering.bound());
  // The options hold one port for all servers, so this one must share the first server's port.
  TestServer silent("127.0.0.3", answering.port(), {}, /*silent=*/true);
  ASSERT_TRUE(silent.bound());
  options_.port = answering.port();
  // A refusing server (nothing on 127.0.0.2), a silent one, then one that answers; a line that is not an
  // address is read past.
  servers("nameserver 127.0.0.2\nnameserver 127.0.0.3\nnameserver not-an-address\nnameserver 127.0.0.1\n");
  const auto soon = Clock::now() + 5s;

  auto got = LookupIpv4("Remembered.Lab.Example.", soon, {}, options_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector{V4("203.0.113.2"), V4("203.0.113.3")}));
  // One question shows that the silent server was really reached, and not asked again after its
  // 300 ms ran out.
  EXPECT_EQ(silent.questions(), 1);

  // Literals and the hosts file need no server.
  EXPECT_EQ(*LookupIpv4("198.51.100.7", soon, {}, options_), std::vector{V4("198.51.100.7")});
  EXPECT_EQ(*LookupIpv4("pinned.lab.example", soon, {}, options_), std::vector{V4("203.0.113.77")});
  EXPECT_EQ(answering.questions(), 1);

  // When no server answers any more, the addresses found before stand in; a name never found fails.
  servers("nameserver 127.0.0.3\n");
  // Asked now in lower case and without the final dot, so the remembered entry must not depend on
  // either.
  got = LookupIpv4("remembered.lab.example", soon, {}, options_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector{V4("203.0.113.2"), V4("203.0.113.3")}));
  auto never = LookupIpv4("never.lab.example", soon, {}, options_);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(), "lookup error: no name server answered");
}

TEST_F(OwnLookup, ErrorsNameNeitherHostNorAddress) {
  TestServer nx("127.0.0.1", 0, {});
  ASSERT_TRUE(nx.bound());
  options_.port = nx.port();
  servers("nameserver 127.0.0.1\n");
  auto got = LookupIpv4("missing.lab.example", Clock::now() + 5s, {}, options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup error: no such host");

  // A silent server: the deadline and the stop end the wait.
  TestServer silent("127.0.0.3", nx.port(), {}, true);
  ASSERT_TRUE(silent.bound());
  servers("nameserver 127.0.0.3\n");
  // The wait per server is longer than both waits below, so only the deadline or the stop can end
  // them.
  options_.perServer = 10s;
  got = LookupIpv4("slow.lab.example", Clock::now() + 200ms, {}, options_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "lookup timeout");
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  got = LookupIpv4("slow.lab.example", Clock::now() + 10s, stop.get_token(), options_);
  // Joined before the assertions: ASSERT_FALSE returns on failure, and destroying a joinable
  // thread ends the process.
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
}

TEST(NameServers, FirstExistingFileInOrder) {
  const auto dir = std::filesystem::temp_directory_path() / ("ns_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The entries test a trailing comment, leading blanks and a tab, a keyword without a value, and
  // a line commented out with a semicolon.
  std::ofstream(dir / "b.conf") << "# upstreams\nnameserver 192.0.2.53 # lab\n  nameserver\t2001:db8::53\n"
                                   "search lab.example\nnameserver\n;nameserver 192.0.2.9\n";
  const std::string paths[] = {(dir / "a.conf").string(), (dir / "b.conf").string()};
  auto got = NameServers(paths);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
  const std::string missing[] = {(dir / "a.conf").string()};
  EXPECT_FALSE(NameServers(missing));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace veyra::resolver
