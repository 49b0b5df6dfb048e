// The server over real loopback connections. The client is a plain socket with a Beast response parser;
// every wait on the server is bounded (a poll with a generous limit) so that a hang fails the test
// instead of stalling it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmdapi/cmdapi.h"
#include "log/log.h"

namespace veyra::cmdapi {
namespace {

namespace http = boost::beast::http;
using Response = http::response<http::string_body>;

constexpr int kWaitLimitMs = 30000;  // a hang guard, not a speed expectation

// One client connection to the server on loopback.
class Client {
 public:
  // `from`: the IPv4 loopback address the client connects from (127.0.0.1 when null).
  explicit Client(std::uint16_t port, bool ipv6 = false, const char* from = nullptr) {
    fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    int rc = -1;
    if (ipv6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      sa.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // The next response, or nullopt when the connection ended or nothing came within the hang guard.
  std::optional<Response> read(bool headRequest = false) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.skip(headRequest);
    for (int round = 0; round < 100000; ++round) {
      if (!pending_.empty()) {
        boost::system::error_code ec;
        const std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return std::nullopt;
        if (parser.is_done()) return parser.release();
        if (used != 0 && !pending_.empty()) continue;
      }
      if (!fill()) return std::nullopt;
    }
    return std::nullopt;
  }

  // True when the server closed the connection (end of stream or reset) within the hang guard.
  bool closedByServer() {
    pending_.clear();
    for (int round = 0; round < 100000; ++round) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kWaitLimitMs) != 1) return false;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
    return false;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitLimitMs) != 1) return false;
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string pending_;
};

// Replies with what the server handed over: the command and the exact text of "data" as a JSON string
// (null when "data" was absent).
std::string echo(const Request& r) {
  nlohmann::json reply;
  reply["cmd"] = r.cmd;
  reply["data"] = r.data ? nlohmann::json(*r.data) : nlohmann::json(nullptr);
  return reply.dump();
}

std::string request(std::string_view method, std::string_view target, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& headers = {{"Host", "127.0.0.1"}}) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers) out.append(name).append(": ").append(value).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return out;
}

Options listenAt(std::uint16_t port, std::string address) {
  Options options;
  options.port = port;
  options.listen_address = std::move(address);
  return options;
}

std::unique_ptr<Server> startServer(Handler handler = echo, Limits limits = {}) {
  Options options = listenAt(0, "127.0.0.1");
  options.limits = limits;
  auto server = Server::Start(std::move(handler), std::move(options));
  if (!server.ok()) {
    ADD_FAILURE() << server.error().message();
    return nullptr;
  }
  return std::move(server).value();
}

class ServerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { log::SetConsole(false); }
  static void TearDownTestSuite() { log::SetConsole(true); }
};

struct HttpCase {
  const char* name;
  std::string raw;  // the whole request as sent
  unsigned status;
  const char* contentType;
  std::string body;
};

TEST_F(ServerTest, Answers) {
  const auto json = "application/json";
  const auto text = "text/plain; charset=utf-8";
  const std::vector<HttpCase> cases = {
      {"PostEnvelope", request("POST", "/cmd", R"({"cmd":"status"})"), 200, json,
       "{\"cmd\":\"status\",\"data\":null}\n"},
      {"QueryIgnored", request("POST", "/cmd?x=1&y", R"({"cmd":"a","data":null})"), 200, json,
       "{\"cmd\":\"a\",\"data\":\"null\"}\n"},
      {"DataObjectRaw", request("POST", "/cmd", R"({"cmd":"settings","data": { "socks5_port" :1081}})"), 200,
       json, R"({"cmd":"settings","data":"{ \"socks5_port\" :1081}"})" "\n"},
      {"DataStringRaw", request("POST", "/cmd", R"({"cmd":"ban_node","data":"ab\u0063"})"), 200, json,
       R"({"cmd":"ban_node","data":"\"ab\\u0063\""})" "\n"},
      {"FirstValueUsed", request("PUT", "/cmd", R"({"cmd":"a"}{"cmd":"b"})"), 200, json,
       "{\"cmd\":\"a\",\"data\":null}\n"},
      {"AnyMethod", request("BREW", "/cmd", R"({"cmd":"x"})"), 200, json, "{\"cmd\":\"x\",\"data\":null}\n"},
      {"ChunkedBody",
       "POST /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\n{\"cmd\r\n9\r\n\":\"ping\"}\r\n0\r\n\r\n",
       200, json, "{\"cmd\":\"ping\",\"data\":null}\n"},
      {"NoHostHeader", request("POST", "/cmd", R"({"cmd":"x"})", {}), 200, json, "{\"cmd\":\"x\",\"data\":null}\n"},
      {"HostIpv4WithPort", request("POST", "/cmd", "{}", {{"Host", "127.0.0.1:52789"}}), 200, json,
       "{\"cmd\":\"\",\"data\":null}\n"},
      {"HostIpv6WithPort", request("POST", "/cmd", "{}", {{"Host", "[::1]:52789"}}), 200, json,
       "{\"cmd\":\"\",\"data\":null}\n"},
      {"HostLocalhost", request("POST", "/cmd", "{}", {{"Host", "localhost"}}), 200, json,
       "{\"cmd\":\"\",\"data\":null}\n"},
      {"HostLocalhostUpper", request("POST", "/cmd", "{}", {{"Host", "LOCALHOST:52789"}}), 200, json,
       "{\"cmd\":\"\",\"data\":null}\n"},

      {"GetEmptyBody", request("GET", "/cmd", ""), 400, text, "bad json\n"},
      {"ArrayBody", request("POST", "/cmd", "[1]"), 400, text, "bad json\n"},
      {"CmdNotString", request("POST", "/cmd", R"({"cmd":5})"), 400, text, "bad json\n"},
      {"TruncatedBody", request("POST", "/cmd", "nul"), 400, text, "bad json\n"},

      {"OtherPath", request("POST", "/other", R"({"cmd":"x"})"), 404, text, "404 page not found\n"},
      {"PathPrefix", request("POST", "/cmd/x", R"({"cmd":"x"})"), 404, text, "404 page not found\n"},

      {"Origin", request("POST", "/cmd", R"({"cmd":"x"})", {{"Host", "127.0.0.1"}, {"Origin", "http://a.example"}}),
       403, text, "forbidden\n"},
      {"Referer", request("POST", "/cmd", R"({"cmd":"x"})", {{"Referer", "http://a.example/"}}), 403, text,
       "forbidden\n"},
      {"SecFetchSite", request("POST", "/cmd", R"({"cmd":"x"})", {{"Sec-Fetch-Site", "cross-site"}}), 403, text,
       "forbidden\n"},
      {"HostName", request("POST", "/cmd", R"({"cmd":"x"})", {{"Host", "evil.example"}}), 403, text, "forbidden\n"},
      {"HostNameWithPort", request("POST", "/cmd", R"({"cmd":"x"})", {{"Host", "evil.example:52789"}}), 403, text,
       "forbidden\n"},
      {"RefusedBeforePath", request("GET", "/other", "", {{"Origin", "null"}}), 403, text, "forbidden\n"},

      {"MalformedRequestLine", "NOT HTTP\r\n\r\n", 400, text, "bad request\n"},
      {"BodyOverLimit", "POST /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 9000000\r\n\r\n", 413, text,
       "request body too large\n"},
      {"HeadOverLimit", request("POST", "/cmd", "{}", {{"X-Filler", std::string(20000, 'a')}}), 431, text,
       "request header too large\n"},
  };

  std::vector<std::string> handled;
  std::mutex handledMu;
  auto server = startServer([&](const Request& r) {
    std::lock_guard lock(handledMu);
    handled.push_back(r.cmd);
    return echo(r);
  });
  ASSERT_TRUE(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(handledMu);
      handled.clear();
    }
    Client client(server->port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.raw));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    EXPECT_EQ((*res)[http::field::content_type], c.contentType);
    EXPECT_EQ(res->body(), c.body);
    std::lock_guard lock(handledMu);
    EXPECT_EQ(handled.size(), c.status == 200 ? 1u : 0u) << "the handler runs only for served requests";
  }
}

TEST_F(ServerTest, RefusalIsLoggedWithReasonOnly) {
  std::vector<nlohmann::json> events;
  std::mutex eventsMu;
  auto sink = log::AddJsonSink([&](std::string_view line) {
    std::lock_guard lock(eventsMu);
    events.push_back(nlohmann::json::parse(line));
  });
  auto server = startServer();
  ASSERT_TRUE(server);
  Client client(server->port());
  ASSERT_TRUE(client.send(request("POST", "/cmd", "{}", {{"Host", "evil.example"}})));
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 403u);

  std::lock_guard lock(eventsMu);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["level"], "warn");
  EXPECT_EQ(events[0]["message"], "command request refused");
  EXPECT_EQ(events[0]["reason"], "host not allowed");
  EXPECT_EQ(events[0].dump().find("127.0.0.1"), std::string::npos);
}

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto server = startServer();
  ASSERT_TRUE(server);
  Client client(server->port());
  // A HEAD answer has a length but no body; the next answer must still line up.
  ASSERT_TRUE(client.send(request("HEAD", "/cmd", "") + request("POST", "/cmd", R"({"cmd":"one"})")));
  auto head = client.read(/*headRequest=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 400u);
  auto first = client.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "{\"cmd\":\"one\",\"data\":null}\n");

  ASSERT_TRUE(client.send(request("POST", "/cmd", R"({"cmd":"two","data":[2]})")));
  auto second = client.read();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "{\"cmd\":\"two\",\"data\":\"[2]\"}\n");
  EXPECT_TRUE(second->keep_alive());

  ASSERT_TRUE(client.send(request("POST", "/cmd", R"({"cmd":"three"})", {{"Connection", "close"}})));
  auto third = client.read();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->result_int(), 200u);
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ServerTest, BlockingHandlerDoesNotStallOtherRequests) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto server = startServer([&](const Request& r) {
    if (r.cmd == "block") {
      entered.set_value();
      released.wait();
    }
    return echo(r);
  });
  ASSERT_TRUE(server);

  Client blocked(server->port());
  ASSERT_TRUE(blocked.send(request("POST", "/cmd", R"({"cmd":"block"})")));
  entered.get_future().wait();

  Client other(server->port());
  ASSERT_TRUE(other.send(request("POST", "/cmd", R"({"cmd":"status"})")));
  auto res = other.read();
  release.set_value();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "{\"cmd\":\"status\",\"data\":null}\n");

  auto late = blocked.read();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->body(), "{\"cmd\":\"block\",\"data\":null}\n");
}

// What a command wants done after its answer (the core ending its process for a restart) comes only once
// the answer is out: a server that stops right then has delivered it whole. A client that went away before
// its answer does not keep it from happening.
TEST_F(ServerTest, AfterWriteComesOnceTheAnswerIsOut) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> ran[2];
  std::atomic<int> runs{0};
  auto server = startServer([&](const Request& r) {
    if (r.cmd == "slow") {
      entered.set_value();
      released.wait();
    }
    Reply reply(echo(r));
    reply.afterWrite = [&, cmd = r.cmd] {
      if (const int n = runs.fetch_add(1); n < 2) ran[n].set_value(cmd);
    };
    return reply;
  });
  ASSERT_TRUE(server);

  {
    Client gone(server->port());
    ASSERT_TRUE(gone.send(request("POST", "/cmd", R"({"cmd":"slow"})")));
    entered.get_future().wait();
  }
  release.set_value();
  auto first = ran[0].get_future();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(first.get(), "slow");

  auto second = ran[1].get_future();
  Client client(server->port());
  ASSERT_TRUE(client.send(request("POST", "/cmd", R"({"cmd":"settings","data":{"capture_method":"nfqueue"}})")));
  ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  server.reset();  // the process ends at once
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), R"({"cmd":"settings","data":"{\"capture_method\":\"nfqueue\"}"})" "\n");
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(ServerTest, HandlerExceptionGivesServerError) {
  auto server = startServer([](const Request&) -> std::string { throw std::runtime_error("boom"); });
  ASSERT_TRUE(server);
  Client client(server->port());
  ASSERT_TRUE(client.send(request("POST", "/cmd", R"({"cmd":"x"})")));
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 500u);
}

TEST_F(ServerTest, StopClosesIdleAndHalfSentConnections) {
  auto server = startServer();
  ASSERT_TRUE(server);
  Client idle(server->port());
  ASSERT_TRUE(idle.send(request("POST", "/cmd", R"({"cmd":"x"})")));
  ASSERT_TRUE(idle.read());
  Client partial(server->port());
  ASSERT_TRUE(partial.send("POST /cmd HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"cmd\""));
  // Make sure the second connection is being served before stopping.
  Client probe(server->port());
  ASSERT_TRUE(probe.send(request("POST", "/cmd", "{}")));
  ASSERT_TRUE(probe.read());

  const std::uint16_t port = server->port();
  server.reset();  // must return although both clients keep their connections open
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_TRUE(partial.closedByServer());
  Client late(port);
  EXPECT_FALSE(late.connected()) << "the listener is closed";
}

TEST_F(ServerTest, ExpectContinueGetsInterimAnswer) {
  auto server = startServer();
  ASSERT_TRUE(server);
  Client client(server->port());
  const std::string body = R"({"cmd":"big"})";
  ASSERT_TRUE(client.send("POST /cmd HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  auto interim = client.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->result_int(), 100u);
  ASSERT_TRUE(client.send(body));
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), "{\"cmd\":\"big\",\"data\":null}\n");
}

TEST_F(ServerTest, ListenErrors) {
  auto first = startServer();
  ASSERT_TRUE(first);
  const struct {
    const char* name;
    Options options;
  } cases[] = {
      {"PortInUse", listenAt(first->port(), "127.0.0.1")},
      {"NotAnAddress", listenAt(0, "not-an-address")},
      {"NotLocal", listenAt(0, "192.0.2.1")},
  };
  for (const auto& c : cases) {
    auto got = Server::Start(echo, c.options);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message().rfind("listen error: ", 0), 0u) << got.error().message();
  }
}

// The listen address "::" takes IPv4 and IPv6 on one socket; an IPv4 peer shows up as an IPv4-mapped
// address and must still count as loopback.
TEST_F(ServerTest, DualStackListenerServesBothFamilies) {
  auto server = Server::Start(echo, listenAt(0, "::"));
  ASSERT_TRUE(server.ok()) << server.error().message();
  const std::uint16_t port = (*server)->port();

  Client v4(port);
  ASSERT_TRUE(v4.connected());
  ASSERT_TRUE(v4.send(request("POST", "/cmd", R"({"cmd":"v4"})")));
  auto res = v4.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);

  Client v6(port, /*ipv6=*/true);
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ASSERT_TRUE(v6.send(request("POST", "/cmd", R"({"cmd":"v6"})", {{"Host", "[::1]:1"}})));
  res = v6.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
}


// A client that sends nothing, one that sends its head a line at a time (slowloris), and one that stops
// half way through its body are closed by the limit of the part they are in, without an answer.
TEST_F(ServerTest, TimeLimitsCloseSlowAndSilentConnections) {
  using namespace std::chrono_literals;
  Limits limits;
  limits.idle = 300ms;
  limits.head = 300ms;
  limits.body = 300ms;
  auto server = startServer(echo, limits);
  ASSERT_TRUE(server);

  Client silent(server->port());
  EXPECT_TRUE(silent.closedByServer()) << "idle";

  Client slow(server->port());
  ASSERT_TRUE(slow.send("POST /cmd HTTP/1.1\r\n"));
  bool stillOpen = true;
  for (int i = 0; i < 20 && stillOpen; ++i) {  // a header line every 100 ms keeps no head alive
    std::this_thread::sleep_for(100ms);
    stillOpen = slow.send("X-Slow-" + std::to_string(i) + ": 1\r\n");
  }
  EXPECT_TRUE(!stillOpen || slow.closedByServer()) << "head";

  Client partial(server->port());
  ASSERT_TRUE(partial.send("POST /cmd HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"cmd\""));
  EXPECT_TRUE(partial.closedByServer()) << "body";

  // A prompt client is still served.
  Client prompt(server->port());
  ASSERT_TRUE(prompt.send(request("POST", "/cmd", R"({"cmd":"x"})")));
  auto res = prompt.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
}

// Connections past the cap of their peer, or past the total, are closed as they come; closing one makes
// room again. 127.0.0.x addresses are separate peers.
TEST_F(ServerTest, CapsConnectionsPerPeerAndInTotal) {
  Limits limits;
  limits.connectionsPerPeer = 2;
  limits.connections = 3;
  auto server = startServer(echo, limits);
  ASSERT_TRUE(server);
  const auto served = [&](Client& c) {
    if (!c.send(request("POST", "/cmd", R"({"cmd":"x"})"))) return false;
    auto res = c.read();
    return res && res->result_int() == 200u;
  };
  auto a1 = std::make_unique<Client>(server->port());
  Client a2(server->port());
  ASSERT_TRUE(served(*a1));
  ASSERT_TRUE(served(a2));
  Client a3(server->port());
  EXPECT_TRUE(a3.closedByServer()) << "third of one peer";

  Client b1(server->port(), false, "127.0.0.2");
  ASSERT_TRUE(b1.connected());
  ASSERT_TRUE(served(b1));
  Client b2(server->port(), false, "127.0.0.2");
  EXPECT_TRUE(b2.closedByServer()) << "fourth in total";

  a1.reset();
  bool room = false;
  for (int i = 0; i < 100 && !room; ++i) {  // the server sees the close asynchronously
    Client c(server->port(), false, "127.0.0.3");
    room = served(c);
    if (!room) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(room);
}

// Bodies are buffered only within a server-wide budget: a request whose body does not fit while another
// is arriving is answered 503 at once, and fits again once the other is done.
TEST_F(ServerTest, BodyBytesAreBudgeted) {
  Limits limits;
  limits.bodyBytes = 1000;
  auto server = startServer(echo, limits);
  ASSERT_TRUE(server);
  const auto padded = [](std::string_view cmd, std::size_t size) {
    std::string body = R"({"cmd":")" + std::string(cmd) + R"("})";
    body.resize(size, ' ');
    return body;
  };

  Client big(server->port());
  const std::string bigBody = padded("big", 800);
  ASSERT_TRUE(big.send("POST /cmd HTTP/1.1\r\nContent-Length: 800\r\n\r\n" + bigBody.substr(0, 10)));
  // Make sure the big head has been read before the others come.
  bool holding = false;
  for (int i = 0; i < 100 && !holding; ++i) {
    Client probe(server->port());
    probe.send(request("POST", "/cmd", padded("probe", 300)));
    auto res = probe.read();
    holding = res && res->result_int() == 503u;
    if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(holding);

  Client small(server->port());
  ASSERT_TRUE(small.send(request("POST", "/cmd", padded("small", 100))));
  auto smallRes = small.read();
  ASSERT_TRUE(smallRes);
  EXPECT_EQ(smallRes->result_int(), 200u) << "fits beside the big one";

  ASSERT_TRUE(big.send(bigBody.substr(10)));
  auto bigRes = big.read();
  ASSERT_TRUE(bigRes);
  EXPECT_EQ(bigRes->body(), "{\"cmd\":\"big\",\"data\":null}\n");

  Client later(server->port());
  ASSERT_TRUE(later.send(request("POST", "/cmd", padded("later", 300))));
  auto laterRes = later.read();
  ASSERT_TRUE(laterRes);
  EXPECT_EQ(laterRes->result_int(), 200u);
}


// Runs `body` on a thread that entered the network namespace `ns`; false when it could not enter. Sockets
// made there stay in the namespace.
bool inNamespace(const std::string& ns, const std::function<void()>& body) {
  bool entered = false;
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (entered) body();
  }).join();
  return entered;
}

// Connects from `address` to `address`:port (both in the caller's namespace), sends a request and says
// whether it was answered 200; false also when the server closed the connection unanswered.
bool servedFrom(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &sa.sin_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool served = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string req = request("POST", "/cmd", R"({"cmd":"x"})");
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[64] = {};
    const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
    served = n > 0 && std::string_view(buf, static_cast<std::size_t>(n)).starts_with("HTTP/1.1 200");
  }
  ::close(fd);
  return served;
}

// Who gets an answer, in a namespace of the test's own where 10.1.2.3 (a private address) and 192.0.2.10 (a
// public one) are addresses of the machine: a desktop core answers neither, a router core the private peer
// unless it is on the WAN side, and never the public one. A refused peer is closed before anything is read
// (the handler never runs) and the refusals are logged as one line with their count.
TEST_F(ServerTest, PeersAreCheckedAtAccept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string ns = "veyra-t-api-" + std::to_string(::getpid());
  if (std::system(("ip netns add " + ns + " >/dev/null 2>&1").c_str()) != 0) GTEST_SKIP() << "cannot create a namespace";
  struct Cleanup {
    std::string ns;
    ~Cleanup() { (void)std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str()); }
  } cleanup{ns};
  ASSERT_EQ(std::system(("ip -n " + ns + " link set lo up && ip -n " + ns + " addr add 10.1.2.3/8 dev lo && ip -n " +
                         ns + " addr add 192.0.2.10/24 dev lo")
                            .c_str()),
            0);

  std::vector<std::string> refusals;
  std::mutex refusalsMu;
  auto sink = log::AddJsonSink([&](std::string_view line) {
    auto event = nlohmann::json::parse(line);
    std::lock_guard lock(refusalsMu);
    if (event["message"] == "command connection refused") refusals.push_back(event.dump());
  });
  std::atomic<int> handled{0};
  const struct {
    const char* name;
    Audience audience;
    bool wanSide;
    bool privateServed, publicServed;
  } cases[] = {
      {"desktop", Audience::machine, false, false, false},
      {"router, LAN side", Audience::lan, false, true, false},
      {"router, WAN side", Audience::lan, true, false, false},
  };
  for (const auto& c : cases) {
    handled = 0;
    bool privateServed = false, publicServed = false, loopbackServed = false;
    ASSERT_TRUE(inNamespace(ns, [&] {
      Options options = listenAt(0, "0.0.0.0");
      options.audience = c.audience;
      options.wan_side = [&](const boost::asio::ip::address&) { return c.wanSide; };
      auto server = Server::Start(
          [&](const Request& r) {
            ++handled;
            return echo(r);
          },
          options);
      ASSERT_TRUE(server.ok()) << server.error().message();
      privateServed = servedFrom("10.1.2.3", (*server)->port());
      publicServed = servedFrom("192.0.2.10", (*server)->port());
      loopbackServed = servedFrom("127.0.0.1", (*server)->port());
    })) << c.name;
    EXPECT_EQ(privateServed, c.privateServed) << c.name;
    EXPECT_EQ(publicServed, c.publicServed) << c.name;
    EXPECT_TRUE(loopbackServed) << c.name;
    EXPECT_EQ(handled, 1 + (c.privateServed ? 1 : 0)) << c.name;
  }
  std::lock_guard lock(refusalsMu);
  ASSERT_GE(refusals.size(), 1u);  // one line per 10 s, each with its count
  EXPECT_NE(refusals[0].find("\"count\":1"), std::string::npos) << refusals[0];
  for (const auto& r : refusals) EXPECT_EQ(r.find("10.1.2.3"), std::string::npos) << r;
}

}  // namespace
}  // namespace veyra::cmdapi
