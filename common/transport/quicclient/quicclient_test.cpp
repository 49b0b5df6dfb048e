// The QUIC transport against a loopback server built on the same connection code, with certificates made
// by the openssl command line for this test. (Interop with independent QUIC peers is tested in the lab.)
#include "quicclient/quicclient.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "log/log.h"
#include "quicconn/quicserver.h"
#include "testpeer/testpeer.h"

namespace veyra::transport {
namespace {

using quicconn::QuicConn;
using quicconn::QuicServer;

using testpeer::Certs;

// A loopback server whose connections echo the stream back and record how they ended.
class EchoServer {
 public:
  EchoServer(const Certs& certs, const std::string& leaf, quicconn::Settings settings = NodeSettings()) {
    auto cred = quicconn::Credentials::Server(certs.Path(leaf + ".pem"), certs.Path(leaf + ".key"));
    EXPECT_TRUE(cred.ok()) << cred.error().message();
    if (!cred) return;
    auto server = QuicServer::Listen("127.0.0.1", 0, *cred, settings,
                                     [this](std::shared_ptr<QuicConn> conn, std::string) { serve(std::move(conn)); });
    EXPECT_TRUE(server.ok()) << server.error().message();
    if (server) server_ = std::move(*server);
  }
  ~EchoServer() {
    server_.reset();
    for (auto& t : threads_) t.join();
  }
  static quicconn::Settings NodeSettings() {
    quicconn::Settings s;
    s.keepAlive = std::chrono::milliseconds(0);
    s.peerBidiStreams = 1;
    return s;
  }
  std::uint16_t port() const { return server_ ? server_->port() : 0; }

  // The end every finished connection saw, and the server name its client sent.
  std::vector<std::string> Ends(std::size_t want) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return ends_.size() >= want; });
    return ends_;
  }
  std::string serverName() {
    std::lock_guard lock(mu_);
    return serverName_;
  }

 private:
  void serve(std::shared_ptr<QuicConn> conn) {
    threads_.emplace_back([this, conn] {
      std::string end;
      if (auto shook = conn->WaitHandshake({}); !shook) {
        end = shook.error().message();
      } else {
        {
          std::lock_guard lock(mu_);
          serverName_ = conn->ServerName();
        }
        std::vector<std::uint8_t> buf(65536);
        for (;;) {
          const auto got = conn->Read(buf);
          if (got.n > 0) {
            if (auto written = conn->Write({buf.data(), got.n}); !written) {
              end = written.error().message();
              break;
            }
          }
          if (got.err) {
            end = got.err->message();
            break;
          }
        }
      }
      std::lock_guard lock(mu_);
      ends_.push_back(end);
      cv_.notify_all();
    });
  }

  std::unique_ptr<QuicServer> server_;
  std::vector<std::thread> threads_;  // the driver thread adds, the destructor joins after the driver ended
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> ends_;
  std::string serverName_;
};

class QuicClientPeer : public ::testing::Test {
 protected:
  void SetUp() override { log::SetConsole(false); }
  QuicOptions Options(std::uint16_t port) {
    QuicOptions o;
    o.port = port;
    o.caFile = certs_.Path("ca.pem");
    return o;
  }
  static CommandCallback Ignore() {
    return [](std::string_view, std::string_view) -> Result<std::optional<nlohmann::json>> {
      return std::optional<nlohmann::json>{};
    };
  }
  Certs certs_;
};

TEST_F(QuicClientPeer, FramesBothWaysThenWaitClosesWithCodeZero) {
  EchoServer server(certs_, "node");
  ASSERT_NE(server.port(), 0);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> commands, packets;
  framereader::FnSink sink([&](PacketBatch& batch) {
    std::lock_guard lock(mu);
    for (auto& p : batch) packets.emplace_back(p.text());
    cv.notify_all();
    return Status{};
  });
  auto client = QuicClient::New({}, "127.0.0.1", "node.test",
                                [&](std::string_view cmd, std::string_view) -> Result<std::optional<nlohmann::json>> {
                                  std::lock_guard lock(mu);
                                  commands.emplace_back(cmd);
                                  cv.notify_all();
                                  return std::optional<nlohmann::json>{};
                                },
                                Options(server.port()));
  ASSERT_TRUE(client.ok()) << client.error().message();
  (*client)->Attach(&sink);
  // A request echoed back comes in as a command; a batch of packets larger than the stream's first window
  // comes back whole and in order.
  ASSERT_TRUE((*client)->Call("hello").ok());
  PacketBatch big;
  std::vector<std::string> sent;
  for (int i = 0; i < 2000; ++i) {
    std::string p(1200, static_cast<char>('A' + i % 26));
    p[0] = 0x45;
    p += std::to_string(i);
    sent.push_back(p);
    big.push_back(Packet::Copy(std::string_view(p)));
  }
  ASSERT_TRUE((*client)->Write(big).ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20),
                            [&] { return packets.size() >= sent.size() && commands.size() >= 2; }));
    // The echoed request, then the echo of the client's own answer to it (a response, not answered).
    EXPECT_EQ(commands, (std::vector<std::string>{"hello", "hello"}));
    EXPECT_EQ(packets, sent);
  }
  EXPECT_EQ(server.serverName(), "node.test");
  // Close closes the connection with application error 0 before anyone waits; a write fails, and Wait
  // reports a normal end.
  (*client)->Close();
  const Status after = (*client)->Write({Packet::Copy(std::string_view("\x45" "after close"))});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "use of closed network connection");
  EXPECT_EQ(server.Ends(1), std::vector<std::string>{"application error 0x0 (remote)"});
  EXPECT_TRUE((*client)->Wait().ok());
}

TEST_F(QuicClientPeer, CertificateMustVerifyForTheDomain) {
  for (const char* leaf : {"other", "stranger"}) {
    SCOPED_TRACE(leaf);
    EchoServer server(certs_, leaf);
    auto client = QuicClient::New({}, "127.0.0.1", "node.test", Ignore(), Options(server.port()));
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message().rfind("conn error: tls: failed to verify certificate: ", 0), 0u)
        << client.error().message();
  }
}

TEST_F(QuicClientPeer, DialFailures) {
  auto opts = Options(1);  // nothing listens on UDP port 1 of loopback
  opts.settings.handshakeTimeout = std::chrono::milliseconds(800);
  auto silent = QuicClient::New({}, "127.0.0.1", "node.test", Ignore(), opts);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().message(), "conn error: timeout: handshake did not complete in time");

  auto bad = QuicClient::New({}, "node.test", "node.test", Ignore(), opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "conn error: dial udp: invalid address");

  // Cancelling the session context aborts the dial at once.
  std::stop_source session;
  std::thread cancel([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    session.request_stop();
  });
  opts.settings.handshakeTimeout = std::chrono::seconds(10);
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = QuicClient::New(session.get_token(), "127.0.0.1", "node.test", Ignore(), opts);
  cancel.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "conn error: operation was canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(QuicClientPeer, NodeThatAllowsNoStreamFailsTheStream) {
  auto settings = EchoServer::NodeSettings();
  settings.peerBidiStreams = 0;
  EchoServer server(certs_, "node", settings);
  auto opts = Options(server.port());
  opts.settings.handshakeTimeout = std::chrono::milliseconds(1500);
  auto client = QuicClient::New({}, "127.0.0.1", "node.test", Ignore(), opts);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "create stream error: timeout: stream not opened in time");
  EXPECT_EQ(server.Ends(1), std::vector<std::string>{"application error 0x0 (remote)"});
}

TEST_F(QuicClientPeer, CancelledSessionEndsNormally) {
  EchoServer server(certs_, "node");
  std::stop_source session;
  std::mutex mu;
  std::condition_variable cv;
  bool echoed = false;
  framereader::FnSink sink([&](PacketBatch&) {
    std::lock_guard lock(mu);
    echoed = true;
    cv.notify_all();
    return Status{};
  });
  auto client = QuicClient::New(session.get_token(), "127.0.0.1", "node.test", Ignore(), Options(server.port()));
  ASSERT_TRUE(client.ok()) << client.error().message();
  (*client)->Attach(&sink);
  // One round trip first: until the handshake is confirmed QUIC may only send a transport-level close.
  ASSERT_TRUE((*client)->Write({Packet::Copy(std::string_view("\x45" "echo me"))}).ok());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return echoed; }));
  }
  session.request_stop();
  const Status end = (*client)->Wait();
  EXPECT_TRUE(end.ok()) << end.error().message();
  EXPECT_EQ(server.Ends(1), std::vector<std::string>{"application error 0x0 (remote)"});
}

}  // namespace
}  // namespace veyra::transport
