// TlsConn over a socketpair, both ends ours, with a certificate made by the openssl command line.
#include "tlsconn/tlsconn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veyra::tlsconn {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One self-signed certificate for tls.test serves the whole suite, while each test gets fresh
// server and client contexts built from it.
class TlsConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("tlsconn-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=tls.test -addext subjectAltName=DNS:tls.test -keyout " +
                            (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() +
                            " >/dev/null 2>&1";
    // The command's output is discarded, so its exit status is the only sign of failure.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  void SetUp() override {
    server_.reset(SSL_CTX_new(TLS_server_method()));
    client_.reset(SSL_CTX_new(TLS_client_method()));
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_.get(), (dir_ / "cert.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_.get(), (dir_ / "key.pem").c_str(), SSL_FILETYPE_PEM), 1);
    // The certificate is self-signed, so the client trusts it directly as its own CA.
    ASSERT_EQ(SSL_CTX_load_verify_locations(client_.get(), (dir_ / "cert.pem").c_str(), nullptr), 1);
  }

  // A connected pair: client end verified for `name`, server end.
  struct Pair {
    // Holds an error until Connect stores the outcome, so tests that expect a refusal can inspect
    // it.
    Result<std::unique_ptr<TlsConn>> client = Error("unset");
    std::unique_ptr<TlsConn> server;
  };
  Pair Connect(std::string_view name, Options options = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto server = TlsConn::Server(concurrency::Fd(fds[1]), server_.get(), options);
    EXPECT_TRUE(server.ok());
    // Client returns only after its handshake, which needs the server to answer, so the server's
    // half runs on another thread.
    auto shook = std::async(std::launch::async, [&] { return (*server)->Handshake(Clock::now() + milliseconds(5000)); });
    Pair pair;
    pair.client = TlsConn::Client(concurrency::Fd(fds[0]), client_.get(), name, Clock::now() + milliseconds(5000), options);
    // Ends a server handshake still waiting for a client that gave up, instead of leaving it to
    // its 5 second deadline. The get() that follows must come before the move, since the task uses
    // `server` by reference.
    if (!pair.client) (*server)->Shutdown();
    (void)shook.get();
    pair.server = std::move(*server);
    return pair;
  }

  static inline fs::path dir_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client_{nullptr, SSL_CTX_free};
};

// The byte expected at stream offset i. The product alone repeats every 256 bytes; the shift
// changes it every 512, so Pattern(0) is 0 and Pattern(512) is 1, and data displaced by 512 bytes
// is noticed.
std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 131 + (i >> 9)); }

// The client writes 32 MiB from one thread while its reader takes the echo on another, and the server
// echoes from its one thread: every byte comes back, in order.
TEST_F(TlsConnTest, ReadsAndWritesRunAtOnceFromTheirOwnThreads) {
  Pair p = Connect("tls.test");
  ASSERT_TRUE(p.client.ok()) << p.client.error().message();
  TlsConn& client = **p.client;
  constexpr std::size_t kTotal = 32u << 20;

  std::thread echo([&] {
    std::vector<std::uint8_t> buf(100000);
    for (;;) {
      const auto got = p.server->Read(buf);
      // Echoes the bytes before looking at the error, as one Read may return both.
      if (got.n > 0 && !p.server->Write({buf.data(), got.n})) return;
      if (got.err) return;
    }
  });
  std::atomic<std::size_t> back{0};
  std::atomic<bool> intact{true};
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(70000);
    while (back.load() < kTotal) {
      const auto got = client.Read(buf);
      for (std::size_t i = 0; i < got.n; ++i) {
        // back is the stream offset of buf[0] and moves on only after the whole piece is compared.
        if (buf[i] != Pattern(back.load() + i)) intact = false;
      }
      back += got.n;
      if (got.err) return;
    }
  });
  // Seven bytes over four full 16384-byte records, so a full chunk ends in a tiny record. The 32
  // MiB take 512 writes, the last of 61959 bytes.
  std::vector<std::uint8_t> chunk(65536 + 7);
  for (std::size_t sent = 0; sent < kTotal;) {
    const std::size_t n = std::min(chunk.size(), kTotal - sent);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = Pattern(sent + i);
    ASSERT_TRUE(client.Write({chunk.data(), n}).ok());
    sent += n;
  }
  // The reader must have everything back before Shutdown, which would cut off echoes still under
  // way. Shutdown then gives the echo thread its end of stream, so its join returns.
  reader.join();
  EXPECT_EQ(back.load(), kTotal);
  EXPECT_TRUE(intact.load());
  client.Shutdown();
  echo.join();
}

TEST_F(TlsConnTest, ShutdownEndsABlockedReadAndLaterWrites) {
  Pair p = Connect("tls.test");
  ASSERT_TRUE(p.client.ok());
  TlsConn& client = **p.client;
  auto reading = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(100);
    return client.Read(buf);
  });
  // Still not ready after 100 ms: the Read is blocked, not failing at once.
  EXPECT_EQ(reading.wait_for(milliseconds(100)), std::future_status::timeout);
  client.Shutdown();
  const auto got = reading.get();
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->message(), "EOF");
  const std::uint8_t byte = 1;
  EXPECT_FALSE(client.Write({&byte, 1}).ok());
  // The other end reads the end of the stream (a TCP close, no TLS close).
  std::vector<std::uint8_t> buf(100);
  const auto peer = p.server->Read(buf);
  ASSERT_TRUE(peer.err.has_value());
  EXPECT_EQ(peer.err->message(), "EOF");
}

TEST_F(TlsConnTest, AWriteThePeerDoesNotTakeTimesOut) {
  Pair p = Connect("tls.test", {.writeTimeout = milliseconds(300)});
  ASSERT_TRUE(p.client.ok());
  // Nobody reads at the server end, so once the socket buffers fill, Write waits in poll until its
  // 300 ms are used up.
  std::vector<std::uint8_t> big(64u << 20, 7);  // far more than the socket buffers hold
  const Status st = (*p.client)->Write(big);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "i/o timeout");
}

TEST_F(TlsConnTest, ReadByGivesUpAtItsDeadlineAndTheNameIsVerified) {
  Pair p = Connect("tls.test");
  ASSERT_TRUE(p.client.ok());
  std::vector<std::uint8_t> buf(10);
  // The server sends no application data, so only the deadline can end this call.
  const auto got = (*p.client)->ReadBy(buf, Clock::now() + milliseconds(100));
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->message(), "i/o timeout");

  // The same trusted certificate, but it names only tls.test, so the refusal comes from the host
  // name check and not from the chain.
  Pair wrong = Connect("other.test");
  ASSERT_FALSE(wrong.client.ok());
  // Looks for the fixed part of the message only, as OpenSSL's own reason text follows it.
  EXPECT_NE(wrong.client.error().message().find("failed to verify certificate"), std::string::npos)
      << wrong.client.error().message();
}

}  // namespace
}  // namespace veyra::tlsconn
