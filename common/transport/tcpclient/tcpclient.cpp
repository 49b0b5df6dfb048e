#include "tcpclient/tcpclient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <condition_variable>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "log/log.h"

namespace veyra::tcpclient {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeadBufferSize = 4096;
constexpr std::size_t kMaxHeadSize = 1 << 20;

// Errors of the connection in the words the rest of the core expects.
Error ConnError(const error_code& ec, bool timedOut) {
  if (timedOut) return Error("i/o timeout");
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return framereader::EndOfStream();
  return Error(ec.message());
}

}  // namespace

std::string DialAddress(std::string_view ip, std::uint16_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

std::string RequestTarget(std::string_view path, std::string_view sid) {
  const char sep = path.find('?') != std::string_view::npos ? '&' : '?';
  return fmt::format("{}{}sId={}", path, sep, sid);
}

std::string RequestHead(std::string_view target, std::string_view domain) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Mozilla/5.0\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n",
      target, domain);
}

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source failing is not something to limp on with a weaker id.
    log::fatal("random source failed");
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

struct TcpClient::Op {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool timedOut = false;
  error_code ec;
  std::size_t n = 0;
};

TcpClient::TcpClient(std::stop_token ctx, transport::CommandCallback callback, Options options)
    : LinkBase(std::move(ctx), std::move(callback),
               {.queueLimit = 4096, .readErrorPhrase = {}}),
      options_(options),
      work_(asio::make_work_guard(io_)),
      tls_(ssl::context::tls_client),
      stream_(io_, tls_) {
  ioThread_ = std::thread([this] { io_.run(); });
}

TcpClient::~TcpClient() {
  Close();
  joinTasks();
  work_.reset();
  ioThread_.join();
}

template <class Initiate>
std::pair<error_code, std::size_t> TcpClient::blocking(Initiate initiate, std::chrono::milliseconds deadline) {
  auto op = std::make_shared<Op>();
  asio::post(io_, [this, op, initiate = std::move(initiate), deadline]() mutable {
    std::shared_ptr<asio::steady_timer> timer;
    if (deadline.count() > 0) {
      timer = std::make_shared<asio::steady_timer>(io_, deadline);
      timer->async_wait([this, op](const error_code& ec) {
        if (ec) return;
        op->timedOut = true;
        error_code ignored;
        stream_.lowest_layer().cancel(ignored);
      });
    }
    initiate([op, timer](const error_code& ec, std::size_t n) {
      if (timer) timer->cancel();
      std::lock_guard lock(op->mu);
      op->ec = ec;
      op->n = n;
      op->done = true;
      op->cv.notify_all();
    });
  });
  std::unique_lock lock(op->mu);
  op->cv.wait(lock, [&] { return op->done; });
  return {op->ec, op->n};
}

Result<std::unique_ptr<TcpClient>> TcpClient::New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                                   std::string_view path, transport::CommandCallback callback,
                                                   Options options) {
  std::unique_ptr<TcpClient> client(new TcpClient(std::move(ctx), std::move(callback), options));
  if (auto dialed = client->dial(ip, domain); !dialed) return Error::wrap("conn error", dialed.error());
  if (auto shook = client->handshake(domain, path); !shook) {
    client->closeConn();
    return shook.error();
  }
  // Cancelling the session context closes the connection; the read task then sees a normal end.
  {
    std::lock_guard lock(client->hookMu_);
    client->hook_.emplace(client->ctx_, [c = client.get()] { c->closeConn(); });
  }
  client->startTasks(*client);
  return client;
}

Status TcpClient::dial(std::string_view ip, std::string_view domain) {
  error_code ec;
  const auto address = asio::ip::make_address(std::string(ip), ec);
  // Errors leave the node's address out: they end up in logs, where only the node hash may appear.
  if (ec) return Error("dial tcp: invalid address");
  const tcp::endpoint endpoint(address, options_.port);

  // Verification is on: the system's trusted roots, and the certificate must name the node's domain.
  tls_.set_default_verify_paths(ec);
  if (ec) return Error::format("load trusted roots: {}", ec.message());
  SSL* ssl = stream_.native_handle();
  const std::string name(domain);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return Error("set server name failed");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1) return Error("set verify host failed");
  stream_.set_verify_mode(ssl::verify_peer);

  // One 10-second limit for connect and handshake together.
  const auto deadline = std::chrono::steady_clock::now() + options_.dialTimeout;
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  auto [cec, cn] = blocking(
      [this, endpoint](auto handler) {
        stream_.lowest_layer().async_connect(endpoint, [handler](const error_code& e) mutable { handler(e, 0); });
      },
      remaining());
  (void)cn;
  if (cec) return Error::wrap("dial tcp", ConnError(cec, false));

  // Frames leave at once: a small frame written while an earlier one is still unacknowledged must not
  // wait for the node's delayed acknowledgement. TCP keep-alive every 15 s.
  auto& sock = stream_.lowest_layer();
  error_code oec;
  sock.set_option(tcp::no_delay(true), oec);
  if (oec) return Error::format("set no-delay: {}", oec.message());
  const int on = 1;
  const int period = 15;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);

  auto [hec, hn] = blocking(
      [this](auto handler) {
        stream_.async_handshake(ssl::stream_base::client, [handler](const error_code& e) mutable { handler(e, 0); });
      },
      remaining());
  (void)hn;
  if (hec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return Error::format("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify));
    }
    return Error::format("tls handshake: {}", ConnError(hec, false).message());
  }
  return {};
}

Status TcpClient::handshake(std::string_view domain, std::string_view path) {
  target_ = RequestTarget(path, NewUUID());
  const std::string head = RequestHead(target_, domain);
  const auto deadline = std::chrono::steady_clock::now() + options_.headTimeout;
  auto remaining = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };

  auto [wec, wn] = blocking(
      [this, &head](auto handler) { asio::async_write(stream_, asio::buffer(head), handler); }, remaining());
  (void)wn;
  if (wec) return Error::wrap("send headers error", ConnError(wec, false));

  // The reply head is read line by line up to an empty line ("\r\n") and dropped, whatever it says.
  headBuf_.assign(kHeadBufferSize, 0);
  std::size_t end = 0;         // bytes buffered
  std::size_t line_start = 0;  // first byte of the line being read
  for (;;) {
    const auto nl = std::find(headBuf_.begin() + static_cast<std::ptrdiff_t>(line_start),
                              headBuf_.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    if (nl != headBuf_.begin() + static_cast<std::ptrdiff_t>(end)) {
      const std::size_t line_end = static_cast<std::size_t>(nl - headBuf_.begin()) + 1;
      const bool blank = line_end - line_start == 2 && headBuf_[line_start] == '\r';
      line_start = line_end;
      if (blank) break;
      continue;
    }
    if (line_start > 0) {  // keep only the unfinished line
      std::copy(headBuf_.begin() + static_cast<std::ptrdiff_t>(line_start),
                headBuf_.begin() + static_cast<std::ptrdiff_t>(end), headBuf_.begin());
      end -= line_start;
      line_start = 0;
    }
    if (end == headBuf_.size()) {
      if (headBuf_.size() >= kMaxHeadSize) return Error::wrap("read headers error", Error("header line too long"));
      headBuf_.resize(headBuf_.size() * 2);
    }
    auto [rec, rn] = blocking(
        [this, end](auto handler) {
          stream_.async_read_some(asio::buffer(headBuf_.data() + end, headBuf_.size() - end), handler);
        },
        remaining());
    end += rn;
    if (rec) {
      const bool timedOut = std::chrono::steady_clock::now() >= deadline;
      return Error::wrap("read headers error", ConnError(rec, timedOut));
    }
  }
  // Frame bytes that came with the head stay buffered for the frame reader.
  headBuf_.resize(end);
  headPos_ = line_start;
  return {};
}

framereader::ByteSource::Chunk TcpClient::Read(std::span<std::uint8_t> into) {
  if (headPos_ < headBuf_.size()) {
    const std::size_t n = std::min(into.size(), headBuf_.size() - headPos_);
    std::copy_n(headBuf_.begin() + static_cast<std::ptrdiff_t>(headPos_), n, into.begin());
    headPos_ += n;
    if (headPos_ == headBuf_.size()) {
      headBuf_ = {};
      headPos_ = 0;
    }
    return {n, std::nullopt};
  }
  auto [ec, n] = blocking(
      [this, into](auto handler) { stream_.async_read_some(asio::buffer(into.data(), into.size()), handler); },
      std::chrono::milliseconds(0));
  if (ec) return {n, ConnError(ec, false)};
  return {n, std::nullopt};
}

Status TcpClient::Write(const transport::PacketBatch& batch) {
  if (closed_.load()) return Error("use of closed network connection");
  return LinkBase::Write(batch);
}

Status TcpClient::connWrite(std::span<const std::uint8_t> bytes) {
  auto [ec, n] = blocking(
      [this, bytes](auto handler) { asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()), handler); },
      options_.writeTimeout);
  (void)n;
  if (ec) {
    if (closed_.load()) return Error("use of closed network connection");
    // A write that missed its deadline cancelled the connection's operations.
    return ConnError(ec, ec == asio::error::operation_aborted);
  }
  return {};
}

bool TcpClient::normalEnd() const { return closed_.load() || LinkBase::normalEnd(); }

void TcpClient::closeConn() {
  asio::post(io_, [this] {
    auto& sock = stream_.lowest_layer();
    if (!sock.is_open()) return;
    error_code ec;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
    if (ec && ec != asio::error::bad_descriptor) log::debug("close conn error", {log::Err(Error(ec.message()))});
  });
}

void TcpClient::Close() {
  std::call_once(closeOnce_, [this] {
    closed_.store(true);
    {
      std::lock_guard lock(hookMu_);
      hook_.reset();
    }
    closeConn();
    closeQueue();
    fail(std::nullopt);
  });
}

Status TcpClient::Wait() {
  std::optional<Error> report = takeReport();
  Close();
  joinTasks();
  if (report) return *report;
  return {};
}

}  // namespace veyra::tcpclient
