// The proxy on loopback, driven by a raw TCP client, with small loopback servers as targets. Every wait
// of the client and of the targets is bounded (30-second socket time-outs and waits), so a proxy that
// stops answering fails a test rather than hanging it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "socks5/socks5.h"
#include "system/system.h"

namespace veyra::socks5 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kGuard = std::chrono::seconds(30);

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

const Bytes kGreeting = {5, 1, 0};
const Bytes kNoAuth = {5, 0};

Bytes reply(std::uint8_t code) {
  const auto r = replyBytes(code);
  return Bytes(r.begin(), r.end());
}

Bytes port16(std::uint16_t port) { return {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)}; }

Bytes connectTo(std::string_view address, std::uint16_t port) {
  const auto a = asio::ip::make_address(address);
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return Bytes{5, 1, 0, 1} + Bytes(b.begin(), b.end()) + port16(port);
  }
  const auto b = a.to_v6().to_bytes();
  return Bytes{5, 1, 0, 4} + Bytes(b.begin(), b.end()) + port16(port);
}

Bytes connectName(std::string_view name, std::uint16_t port) {
  return Bytes{5, 1, 0, 3, static_cast<std::uint8_t>(name.size())} + text(name) + port16(port);
}

// A blocking client socket on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    timeval tv{static_cast<time_t>(kGuard.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) error_ = errno;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // 0 when connected, else the errno of the connect.
  int error() const { return error_; }

  bool send(const Bytes& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  void shutdownSend() { ::shutdown(fd_, SHUT_WR); }

  // Up to `n` bytes: fewer when the connection ends first.
  Bytes read(std::size_t n) {
    Bytes out(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }

  struct End {
    Bytes bytes;
    bool closed = false;  // end of stream or reset seen (false: the guard time ran out)
  };
  End readToEnd() {
    End end;
    std::uint8_t buf[16384];
    for (int i = 0; i < 100000; ++i) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r > 0) {
        end.bytes.insert(end.bytes.end(), buf, buf + r);
        continue;
      }
      end.closed = r == 0 || errno == ECONNRESET;
      break;
    }
    return end;
  }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// A loopback server for one connection, on a thread of its own.
class Target {
 public:
  enum class Mode {
    echo,    // echoes everything; with a limit, closes after echoing that many bytes
    answer,  // reads `limit` bytes, sends `answer`, closes
    silent,  // reads and never answers; ends when the proxy closes
  };

  explicit Target(Mode mode, std::size_t limit = SIZE_MAX, std::string answer = {})
      : mode_(mode), limit_(limit), answer_(std::move(answer)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    acceptor_.async_accept(socket_, [this](boost::system::error_code ec) {
      if (ec) return finish();
      if (mode_ == Mode::echo) return echo();
      if (mode_ == Mode::silent) return drain();
      buf_.resize(limit_);
      asio::async_read(socket_, asio::buffer(buf_), [this](boost::system::error_code rec, std::size_t) {
        if (rec) return finish();
        asio::async_write(socket_, asio::buffer(answer_), [this](boost::system::error_code, std::size_t) { finish(); });
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Target() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // Whether the connection has ended (the target closed it, or the proxy did).
  bool waitEnded() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGuard, [this] { return ended_; });
  }

 private:
  void echo() {
    buf_.resize(16384);
    socket_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return finish();
      asio::async_write(socket_, asio::buffer(buf_.data(), n), [this, n](boost::system::error_code wec, std::size_t) {
        echoed_ += n;
        if (wec || echoed_ >= limit_) return finish();
        echo();
      });
    });
  }

  void drain() {
    buf_.resize(16384);
    socket_.async_read_some(asio::buffer(buf_), [this](boost::system::error_code ec, std::size_t) {
      if (ec) return finish();
      drain();
    });
  }

  void finish() {
    boost::system::error_code ignored;
    socket_.close(ignored);
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Mode mode_;
  std::size_t limit_;
  std::string answer_;
  std::size_t echoed_ = 0;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  tcp::socket socket_{io_};
  std::vector<std::uint8_t> buf_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// The JSON events the logger emits while it lives.
class LogCapture {
 public:
  LogCapture()
      : handle_(log::AddJsonSink([this](std::string_view line) {
          std::lock_guard lock(mu_);
          events_.push_back(nlohmann::json::parse(line));
        })) {}

  std::vector<nlohmann::json> withMessage(std::string_view message) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : events_) {
      if (e.value("message", "") == message) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> events_;
  log::SinkHandle handle_;
};

std::unique_ptr<Server> startServer(Options options = {}) {
  options.listen_address = "127.0.0.1";
  auto server = Server::Start(0, std::move(options));
  if (!server) ADD_FAILURE() << server.error().message();
  return server ? std::move(server).value() : nullptr;
}

// Loopback targets allowed, and no address counted as the machine's own.
Options widened() {
  Options o;
  o.target_allowed = [](const asio::ip::address&) { return true; };
  o.own_addresses = [] { return std::vector<asio::ip::address>{}; };
  return o;
}

class Socks5Server : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { log::SetConsole(false); }
  LogCapture logs_;
};

struct ExchangeCase {
  const char* name;
  Bytes send;
  Bytes expect;              // everything the client receives before the proxy closes the connection
  bool target_not_allowed;  // a "target not allowed" warning is logged
};

// The command API's port: what a refused CONNECT would reach on this machine.
constexpr std::uint16_t kLocalPort = 52789;

TEST_F(Socks5Server, AnswersEachClientByTheProtocol) {
  const Bytes not_allowed = kNoAuth + reply(kReplyNotAllowed);
  const ExchangeCase cases[] = {
      {"version 4 greeting", {4, 1, 0}, {}, false},
      {"username/password only", Bytes{5, 1, 2} + connectTo("127.0.0.1", kLocalPort), not_allowed, true},
      {"bind", kGreeting + Bytes{5, 2, 0, 1, 192, 0, 2, 80, 0, 80}, kNoAuth, false},
      {"udp associate", kGreeting + Bytes{5, 3, 0, 1, 192, 0, 2, 80, 0, 80}, kNoAuth, false},
      {"unknown address type", kGreeting + Bytes{5, 1, 0, 9, 192, 0, 2, 80, 0, 80}, kNoAuth, false},
      {"loopback", kGreeting + connectTo("127.0.0.1", kLocalPort), not_allowed, true},
      {"other loopback", kGreeting + connectTo("127.8.9.10", kLocalPort), not_allowed, true},
      {"ipv6 loopback", kGreeting + connectTo("::1", kLocalPort), not_allowed, true},
      {"ipv4-mapped loopback", kGreeting + connectTo("::ffff:127.0.0.1", kLocalPort), not_allowed, true},
      {"unspecified", kGreeting + connectTo("0.0.0.0", kLocalPort), not_allowed, true},
      {"ipv6 unspecified", kGreeting + connectTo("::", kLocalPort), not_allowed, true},
      {"link-local", kGreeting + connectTo("169.254.169.254", 80), not_allowed, true},
      {"name of loopback", kGreeting + connectName("localhost", kLocalPort), not_allowed, true},
      {"empty name", kGreeting + connectName("", kLocalPort), not_allowed, true},
      {"loopback name as text", kGreeting + connectName("127.0.0.1", kLocalPort), not_allowed, true},
      {"name with a NUL byte", kGreeting + connectName(std::string("127.0.0.1\0x", 11), kLocalPort),
       kNoAuth + reply(kReplyRefused), false},
  };
  auto server = startServer();
  ASSERT_TRUE(server);
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server->port());
    ASSERT_EQ(client.error(), 0);
    ASSERT_TRUE(client.send(c.send));
    const auto end = client.readToEnd();
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.bytes, c.expect);

    // The warning is logged before the reply is written; it names the port and never the destination.
    const auto events = logs_.withMessage("target not allowed");
    ASSERT_EQ(events.size(), warnings + (c.target_not_allowed ? 1 : 0));
    if (c.target_not_allowed) {
      const auto& e = events.back();
      EXPECT_EQ(e.value("level", ""), "warn");
      EXPECT_TRUE(e.contains("port"));
      const std::string line = e.dump();
      for (const char* host : {"127.", "::", "0.0.0.0", "169.254", "localhost"}) {
        EXPECT_EQ(line.find(host), std::string::npos) << line;
      }
      ++warnings;
    }
  }
}

TEST_F(Socks5Server, ConnectFailureGetsReplyFive) {
  // Bound but not listening: a connect to it is refused.
  asio::io_context io;
  tcp::acceptor closed(io);
  closed.open(tcp::v4());
  closed.bind({asio::ip::address_v4::loopback(), 0});
  const std::uint16_t closed_port = closed.local_endpoint().port();

  auto server = startServer(widened());
  ASSERT_TRUE(server);
  for (const Bytes& request : {connectTo("127.0.0.1", closed_port), connectName("localhost", closed_port)}) {
    RawClient client(server->port());
    ASSERT_EQ(client.error(), 0);
    ASSERT_TRUE(client.send(kGreeting + request));
    const auto end = client.readToEnd();
    EXPECT_TRUE(end.closed);
    EXPECT_EQ(end.bytes, kNoAuth + Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
  }
}

TEST_F(Socks5Server, RelaysPipelinedDataAndEndsWhenTheTargetCloses) {
  Bytes payload(256 * 1024);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  Target target(Target::Mode::echo, payload.size());
  auto server = startServer(widened());
  ASSERT_TRUE(server);

  RawClient client(server->port());
  ASSERT_EQ(client.error(), 0);
  // Greeting, request and data in one go: the proxy must not swallow the data while reading the request.
  bool sent = false;
  std::thread sender([&] { sent = client.send(kGreeting + connectName("localhost", target.port()) + payload); });
  const auto end = client.readToEnd();
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(end.closed);
  ASSERT_EQ(end.bytes.size(), 2 + 10 + payload.size());
  EXPECT_EQ(end.bytes, kNoAuth + reply(kReplySucceeded) + payload);
}

TEST_F(Socks5Server, ClientHalfCloseStillReceivesTheAnswer) {
  // A long answer, so that the proxy is still relaying it when it sees the end of the client's data.
  std::string answer(1024 * 1024, '\0');
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>('a' + i % 26);
  Target target(Target::Mode::answer, 4, answer);
  auto server = startServer(widened());
  ASSERT_TRUE(server);

  RawClient client(server->port());
  ASSERT_EQ(client.error(), 0);
  ASSERT_TRUE(client.send(kGreeting + connectTo("127.0.0.1", target.port()) + text("ping")));
  client.shutdownSend();
  const auto end = client.readToEnd();
  EXPECT_TRUE(end.closed);
  ASSERT_EQ(end.bytes.size(), 2 + 10 + answer.size());
  EXPECT_EQ(end.bytes, kNoAuth + reply(kReplySucceeded) + text(answer));
  EXPECT_TRUE(target.waitEnded());
}

TEST_F(Socks5Server, DestroyingTheServerEndsRunningRelays) {
  Target target(Target::Mode::echo);
  auto server = startServer(widened());
  ASSERT_TRUE(server);

  RawClient client(server->port());
  ASSERT_EQ(client.error(), 0);
  ASSERT_TRUE(client.send(kGreeting + connectTo("127.0.0.1", target.port()) + text("abc")));
  ASSERT_EQ(client.read(2 + 10 + 3), kNoAuth + reply(kReplySucceeded) + text("abc"));

  server.reset();
  const auto end = client.readToEnd();
  EXPECT_TRUE(end.closed);
  EXPECT_TRUE(end.bytes.empty());
  EXPECT_TRUE(target.waitEnded());
}

TEST_F(Socks5Server, CloseEndsTheAcceptLoopAndAnotherStartWorks) {
  auto first = startServer();
  ASSERT_TRUE(first);
  const std::uint16_t first_port = first->port();
  const auto running = logs_.withMessage("SOCKS5 server is running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].value("level", ""), "info");
  EXPECT_EQ(running[0].value("port", 0), first_port);

  // A client accepted before Close is still served.
  RawClient early(first_port);
  ASSERT_EQ(early.error(), 0);
  ASSERT_TRUE(early.send(kGreeting));
  ASSERT_EQ(early.read(2), kNoAuth);

  ASSERT_TRUE(first->Close().ok());
  RawClient late(first_port);
  EXPECT_EQ(late.error(), ECONNREFUSED);
  EXPECT_TRUE(first->Close().ok());

  ASSERT_TRUE(early.send(connectTo("127.0.0.1", kLocalPort)));
  EXPECT_EQ(early.readToEnd().bytes, reply(kReplyNotAllowed));

  auto second = startServer();
  ASSERT_TRUE(second);
  RawClient client(second->port());
  ASSERT_EQ(client.error(), 0);
  ASSERT_TRUE(client.send(kGreeting));
  EXPECT_EQ(client.read(2), kNoAuth);
}

// Out of descriptors, accepting fails; once descriptors are free again the proxy serves new clients, and the
// failure is logged (throttled) rather than ending the accept loop.
TEST_F(Socks5Server, KeepsAcceptingAfterRunningOutOfDescriptors) {
  auto server = startServer();
  ASSERT_TRUE(server);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  std::vector<int> held;
  {
    // A low limit and every descriptor below it taken: the kernel queues the client, accept fails.
    rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int i = 0; i < 256; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
    // One descriptor back for the client's own socket; the proxy finds none for the connection.
    ASSERT_FALSE(held.empty());
    ::close(held.back());
    held.pop_back();
    RawClient starved(server->port());
    ASSERT_EQ(starved.error(), 0);
    for (int i = 0; i < 200 && logs_.withMessage("socks5 accept error").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (const int fd : held) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
    // The client that waited in the queue meanwhile is taken on the next try.
    ASSERT_TRUE(starved.send(kGreeting));
    EXPECT_EQ(starved.read(2), kNoAuth);
  }
  EXPECT_FALSE(logs_.withMessage("socks5 accept error").empty());
  RawClient later(server->port());
  ASSERT_EQ(later.error(), 0);
  ASSERT_TRUE(later.send(kGreeting));
  EXPECT_EQ(later.read(2), kNoAuth);
}

TEST_F(Socks5Server, StartFailuresAreListenerErrors) {
  asio::io_context io;
  tcp::acceptor busy(io, {asio::ip::address_v4::loopback(), 0});  // listening
  struct Case {
    const char* name;
    std::string address;
    std::uint16_t port;
    std::string prefix;
  };
  const Case cases[] = {
      {"port in use", "127.0.0.1", busy.local_endpoint().port(),
       "new listener error: listen tcp 127.0.0.1:" + std::to_string(busy.local_endpoint().port()) + ": bind: "},
      {"not an address", "localhost", 0, "new listener error: listen tcp localhost: address: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.listen_address = c.address;
    auto server = Server::Start(c.port, std::move(o));
    ASSERT_FALSE(server.ok());
    EXPECT_EQ(server.error().message().rfind(c.prefix, 0), 0u) << server.error().message();
  }
  EXPECT_TRUE(logs_.withMessage("SOCKS5 server is running").empty());
}


// Every address of the machine is refused like loopback: a CONNECT there would reach the core's own
// services, or chain the proxy into itself. The list is the machine's at the time of the CONNECT.
TEST_F(Socks5Server, RefusesTheMachinesOwnAddresses) {
  Target target(Target::Mode::echo);
  const auto v4 = [](const char* a) { return asio::ip::make_address(a); };
  const struct {
    const char* name;
    std::vector<asio::ip::address> own;
    bool refused;
  } cases[] = {
      {"the target's address", {v4("192.0.2.7"), v4("127.0.0.1")}, true},
      {"its IPv4-mapped form", {v4("::ffff:127.0.0.1")}, true},
      {"other addresses only", {v4("127.0.0.2"), v4("::1")}, false},
  };
  for (const auto& c : cases) {
    Options options = widened();
    options.own_addresses = [own = c.own] { return own; };
    auto server = startServer(options);
    ASSERT_TRUE(server);
    RawClient client(server->port());
    ASSERT_TRUE(client.send(kGreeting + connectTo("127.0.0.1", target.port())));
    EXPECT_EQ(client.read(12), kNoAuth + reply(c.refused ? kReplyNotAllowed : kReplySucceeded)) << c.name;
  }

  // Without a list of its own the proxy asks the system: an address of any interface is refused, also
  // when the target check alone would let it through.
  std::string external;
  for (const std::string& a : system::getUsedInterfaces()) {
    const auto address = asio::ip::make_address(a);
    if (address.is_v4() && !address.is_loopback()) external = a;
  }
  if (external.empty()) GTEST_SKIP() << "no IPv4 address besides loopback on this machine";
  Options options;
  options.target_allowed = [](const asio::ip::address&) { return true; };
  auto server = startServer(options);
  ASSERT_TRUE(server);
  RawClient client(server->port());
  ASSERT_TRUE(client.send(kGreeting + connectTo(external, kLocalPort)));
  EXPECT_EQ(client.read(12), kNoAuth + reply(kReplyNotAllowed));
}

// A client that never finishes its request, a relay silent both ways, and a relay whose client has closed
// while the target says nothing are all ended by their limits; the target's connection goes too.
TEST_F(Socks5Server, SilentConnectionsEndByTheirLimits) {
  using namespace std::chrono_literals;
  enum class Phase { request, idle, halfClosed };
  for (Phase phase : {Phase::request, Phase::idle, Phase::halfClosed}) {
    Target target(Target::Mode::silent);
    Options options = widened();
    options.request_time = 200ms;
    options.idle_time = phase == Phase::idle ? 200ms : kGuard * 2;
    options.half_close_time = 200ms;
    auto server = startServer(options);
    ASSERT_TRUE(server);
    RawClient client(server->port());
    ASSERT_EQ(client.error(), 0);
    Bytes expect;
    if (phase == Phase::request) {
      ASSERT_TRUE(client.send({5, 1}));  // half a greeting
    } else {
      ASSERT_TRUE(client.send(kGreeting + connectTo("127.0.0.1", target.port()) + text("x")));
      expect = kNoAuth + reply(kReplySucceeded);
      ASSERT_EQ(client.read(expect.size()), expect);
      if (phase == Phase::halfClosed) client.shutdownSend();
    }
    const auto began = std::chrono::steady_clock::now();
    const auto end = client.readToEnd();
    EXPECT_TRUE(end.closed) << static_cast<int>(phase);
    EXPECT_TRUE(end.bytes.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - began, kGuard) << static_cast<int>(phase);
    if (phase != Phase::request) {
      EXPECT_TRUE(target.waitEnded());
    }
  }
}

// A client may hold a bounded number of connections; a connection over the cap is closed unanswered, and
// one that ends makes room again.
TEST_F(Socks5Server, CapsTheConnectionsOfOneClient) {
  Options options = widened();
  options.connections_per_client = 2;
  auto server = startServer(options);
  ASSERT_TRUE(server);
  auto first = std::make_unique<RawClient>(server->port());
  RawClient second(server->port());
  for (RawClient* c : {first.get(), &second}) {
    ASSERT_TRUE(c->send(kGreeting));
    ASSERT_EQ(c->read(2), kNoAuth);
  }
  RawClient third(server->port());
  third.send(kGreeting);
  const auto end = third.readToEnd();
  EXPECT_TRUE(end.closed);
  EXPECT_TRUE(end.bytes.empty());
  EXPECT_EQ(logs_.withMessage("socks5 connection over limit").size(), 1u);

  first.reset();
  for (int i = 0; i < 100; ++i) {  // the proxy sees the close asynchronously
    RawClient again(server->port());
    again.send(kGreeting);
    if (again.read(2) == kNoAuth) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no room after a connection ended";
}

}  // namespace
}  // namespace veyra::socks5
