// How a session ends, over each real transport (chunked POST, WebSocket, QUIC) against the test node run
// as a child process on loopback. The node pushes "status" every 20 ms on every connection, so a link that
// outlived its session would keep feeding commands to the owner: whichever way the session ends, Run
// returns only once the link's read task is done, and nothing reaches the owner or the link's command
// callback afterwards, while the session object is still alive.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "concurrency/fd.h"
#include "engine/fakes.h"
#include "engine/session.h"
#include "log/log.h"
#include "quicclient/quicclient.h"
#include "tcpclient/tcpclient.h"
#include "testpeer/testpeer.h"
#include "wsclient/wsclient.h"

namespace veyra::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusEvery = "0.02";  // seconds between the node's "status" pushes
constexpr auto kQuiet = 300ms;         // watched after Run returned: some fifteen pushes' worth
constexpr auto kActWithin = 10s;       // bound on waiting for the session to get where a case acts

// The test node (tools/testnode) as a child process on 127.0.0.1: TLS (chunked POST and WebSocket) on a
// TCP port, QUIC on the UDP port of the same number. Its log goes to a file in the certificates' folder.
class TestNode {
 public:
  TestNode(const testpeer::Certs& certs, const std::string& name, std::vector<std::string> flags) {
    const std::string logPath = certs.Path(name + ".log");
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
      const std::uint16_t candidate = freePort();
      if (candidate == 0) continue;
      std::vector<std::string> args = {VEYRA_TESTNODE, "--listen=127.0.0.1", "--port=" + std::to_string(candidate),
                                       "--cert=" + certs.Path("node.pem"), "--key=" + certs.Path("node.key"),
                                       std::string("--status-every=") + kStatusEvery};
      args.insert(args.end(), flags.begin(), flags.end());
      if (start(args, logPath) && waitListening(logPath)) port = candidate;
      else stop();  // the port was taken meanwhile, most likely: another one
    }
  }
  ~TestNode() { stop(); }
  TestNode(const TestNode&) = delete;
  TestNode& operator=(const TestNode&) = delete;

  std::uint16_t port = 0;  // 0: the node did not start

 private:
  // A port number free on loopback for TCP and UDP alike.
  static std::uint16_t freePort() {
    concurrency::Fd tcp(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!tcp || ::bind(tcp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(tcp.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return 0;
    concurrency::Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!udp || ::bind(udp.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    return ntohs(addr.sin_port);
  }

  bool start(std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    concurrency::Fd log(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!log) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(log.get(), STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }

  // The node logs "listening" once for QUIC and then once for TCP, when it accepts.
  bool waitListening(const std::string& logPath) {
    for (int i = 0; i < 400; ++i) {
      std::ifstream in(logPath);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      std::size_t seen = 0;
      for (auto at = text.find(R"("message":"listening")"); at != std::string::npos;
           at = text.find(R"("message":"listening")", at + 1))
        ++seen;
      if (seen >= 2) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

enum class NodeKind { answering, silent, closing };

// The session's owner: counts what reaches it, and what reaches it after the session ended.
class RecordingOwner final : public SessionOwner {
 public:
  dto::RegisterClientRequest registerRequest() const override { return {}; }
  std::optional<dto::RegisterClientResponse> nodeReply(std::string_view cmd, std::string_view data) override {
    dto::RegisterClientResponse reply;
    const bool read = dto::MergeResponse(data, reply).ok();
    {
      std::lock_guard lock(mu_);
      if (ended_) {
        ++late_;
      } else if (cmd == "status") {
        ++statuses_;
      }
    }
    cv_.notify_all();
    if (!read) return std::nullopt;
    return reply;
  }
  void tunnelReady(std::string_view) override {}
  void registered() override {
    {
      std::lock_guard lock(mu_);
      registered_ = true;
    }
    cv_.notify_all();
  }
  void transportUnavailable(TransportKind) override {}

  // Waits for two status pushes and, with `registered`, for the registration; whether they came in time.
  bool WaitUntilPushed(bool registered) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kActWithin, [&] { return statuses_ >= 2 && (registered_ || !registered); });
  }
  void End() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }
  int late() const {
    std::lock_guard lock(mu_);
    return late_;
  }
  bool wasRegistered() const {
    std::lock_guard lock(mu_);
    return registered_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  bool registered_ = false;
  int statuses_ = 0;
  int late_ = 0;
};

enum class Ending {
  welcomeTimeout,     // the node never answers "welcome"
  deviceFails,        // the capture device does not start
  nodeCloses,         // the node closes the link once the session is up
  userReload,         // the user asks for a reload while the session is up
  cancelRegistering,  // the session context is cancelled while the welcome is awaited
  cancelUp,           // the session context is cancelled while the session is up
};

struct EndCase {
  const char* name;
  NodeKind node;
  Ending how;
  std::string_view failure;  // SessionEnd::failure's message; empty: none
  bool registers;
};

// Over QUIC the node sees the stream only with the client's first bytes (the welcome): a session whose
// device fails before it has nothing pushed to it there.
const EndCase kCases[] = {
    {"WelcomeTimeout", NodeKind::silent, Ending::welcomeTimeout, "welcome response timeout after 300ms", false},
    {"DeviceStartFails", NodeKind::answering, Ending::deviceFails, "run os tun error: no tun device", false},
    {"NodeClosesTheLink", NodeKind::closing, Ending::nodeCloses, "", true},
    {"UserReload", NodeKind::answering, Ending::userReload, "", true},
    {"CancelledWhileRegistering", NodeKind::silent, Ending::cancelRegistering, "context canceled", false},
    {"CancelledWhileUp", NodeKind::answering, Ending::cancelUp, "", true},
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

struct Over {
  TransportChoice transport;
};
void PrintTo(const Over& o, std::ostream* os) { *os << o.transport.name; }

const Over kTransports[] = {{{TransportKind::post, "http_post"}},
                            {{TransportKind::websocket, "websocket"}},
                            {{TransportKind::quic, "quic"}}};

class SessionLinkEnd : public ::testing::TestWithParam<std::tuple<EndCase, Over>> {
 protected:
  static void SetUpTestSuite() {
    log::SetConsole(false);
    certs_ = std::make_unique<testpeer::Certs>();
    trust_ = std::make_unique<testpeer::Certs::Trust>(*certs_);  // chunked POST and WebSocket
    nodes_[0] = std::make_unique<TestNode>(*certs_, "answering", std::vector<std::string>{});
    nodes_[1] = std::make_unique<TestNode>(*certs_, "silent", std::vector<std::string>{"--no-welcome"});
    nodes_[2] = std::make_unique<TestNode>(*certs_, "closing", std::vector<std::string>{"--close-after=0.5"});
  }
  static void TearDownTestSuite() {
    for (auto& n : nodes_) n.reset();
    trust_.reset();
    certs_.reset();
  }

  // Dials the real transport to the test node; every command the link hands over is counted once the
  // session has ended.
  TransportFactory dialer(std::uint16_t port) {
    return [this, port](std::stop_token ctx, TransportKind kind, const Node& node,
                        transport::CommandCallback callback) -> Result<std::unique_ptr<transport::Transport>> {
      transport::CommandCallback counted = [this, callback = std::move(callback)](std::string_view cmd,
                                                                                std::string_view data) {
        if (owner_.ended()) ++lateCommands_;
        return callback(cmd, data);
      };
      switch (kind) {
        case TransportKind::post: {
          auto link = tcpclient::TcpClient::New(ctx, node.Ip, node.Domain, "/sync/upload", std::move(counted),
                                                {.port = port});
          if (!link) return link.error();
          return std::unique_ptr<transport::Transport>(std::move(*link));
        }
        case TransportKind::websocket: {
          auto link = transport::WsClient::New(ctx, node.Ip, node.Domain, "/sync/data", std::move(counted),
                                               {.port = port});
          if (!link) return link.error();
          return std::unique_ptr<transport::Transport>(std::move(*link));
        }
        case TransportKind::quic: {
          transport::QuicOptions options;
          options.port = port;
          options.caFile = certs_->Path("ca.pem");
          auto link = transport::QuicClient::New(ctx, node.Ip, node.Domain, std::move(counted), options);
          if (!link) return link.error();
          return std::unique_ptr<transport::Transport>(std::move(*link));
        }
      }
      return Error("unknown transport");
    };
  }

  static inline std::unique_ptr<testpeer::Certs> certs_;
  static inline std::unique_ptr<testpeer::Certs::Trust> trust_;
  static inline std::unique_ptr<TestNode> nodes_[3];

  RecordingOwner owner_;
  std::atomic<int> lateCommands_{0};
};

TEST_P(SessionLinkEnd, NothingOfTheLinkOutlivesRun) {
  const auto& [c, over] = GetParam();
  const TestNode& node = *nodes_[static_cast<int>(c.node)];
  ASSERT_NE(node.port, 0) << "the test node did not start";

  testing::FakeTun tun;
  if (c.how == Ending::deviceFails) tun.runError = "no tun device";
  std::stop_source stop;
  concurrency::OneSlot reload;
  std::atomic<std::uint64_t> userReloads{0};
  std::atomic<bool> paused{false};

  SessionParams params;
  params.ctx = stop.get_token();
  params.dial = dialer(node.port);
  params.welcomeTimeout = c.how == Ending::welcomeTimeout ? 300ms : 10s;
  params.owner = &owner_;
  params.device = &tun;
  params.reload = &reload;
  params.userReloads = &userReloads;
  params.paused = &paused;
  auto session = std::make_unique<Session>(std::move(params), Node{"node.test", "127.0.0.1", "", true, true, true},
                                           over.transport);

  // The user's side, for the cases that end by the user's hand.
  bool reached = true;
  std::jthread user;
  if (c.how == Ending::userReload || c.how == Ending::cancelRegistering || c.how == Ending::cancelUp) {
    user = std::jthread([&] {
      reached = owner_.WaitUntilPushed(c.how != Ending::cancelRegistering);
      if (c.how == Ending::userReload) {
        ++userReloads;
        reload.Raise();
      } else {
        stop.request_stop();
      }
    });
  }

  const SessionEnd end = session->Run();
  owner_.End();
  if (user.joinable()) user.join();
  EXPECT_TRUE(reached) << "the session never got where the case acts";

  if (c.failure.empty()) {
    EXPECT_TRUE(end.failure.ok()) << end.failure.error().message();
  } else {
    ASSERT_FALSE(end.failure.ok());
    EXPECT_EQ(end.failure.error().message(), c.failure);
  }
  EXPECT_EQ(end.byUser, c.how == Ending::userReload);
  EXPECT_EQ(owner_.wasRegistered(), c.registers);
  EXPECT_EQ(session->state(), SessionState::ended);
  EXPECT_EQ(tun.waits.load(), c.how == Ending::deviceFails ? 0 : 1);  // a device that ran was waited for once

  // The node goes on pushing; the ended session is still there, its link must not be.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(lateCommands_.load(), 0) << "the link's read task ran after Run returned";
  EXPECT_EQ(owner_.late(), 0) << "a node command reached the owner after Run returned";
  session.reset();
}

INSTANTIATE_TEST_SUITE_P(Transports, SessionLinkEnd,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::ValuesIn(kTransports)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::string(std::get<1>(info.param).transport.name);
                         });

}  // namespace
}  // namespace veyra::engine
