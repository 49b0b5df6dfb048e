#include "tcpclient/tcpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "log/log.h"

namespace veyra::tcpclient {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeadBufferSize = 4096;
constexpr std::size_t kMaxHeadSize = 1 << 20;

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

TcpClient::TcpClient(std::stop_token ctx, transport::CommandCallback callback, Options options)
    : LinkBase(std::move(ctx), std::move(callback), {.readErrorPhrase = {}}), options_(options) {}

TcpClient::~TcpClient() { teardown(); }

Result<std::unique_ptr<TcpClient>> TcpClient::New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                                   std::string_view path, transport::CommandCallback callback,
                                                   Options options) {
  std::unique_ptr<TcpClient> client(new TcpClient(std::move(ctx), std::move(callback), options));
  if (auto dialed = client->dial(ip, domain); !dialed) return Error::wrap("conn error", dialed.error());
  if (auto shook = client->handshake(domain, path); !shook) return shook.error();
  client->startTasks(*client);
  return client;
}

Result<SslCtx> ClientContext() {
  SslCtx ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error("tls: no context");
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Error("load trusted roots: failed");
  return ctx;
}

Result<std::unique_ptr<tlsconn::TlsConn>> DialTls(std::string_view ip, std::uint16_t port, std::string_view domain,
                                                  SSL_CTX* ctx, tlsconn::Clock::time_point deadline,
                                                  tlsconn::Options options) {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  const std::string text(ip);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addrLen = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr); ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addrLen = sizeof(sockaddr_in6);
  } else {
    return Error("dial tcp: invalid address");
  }

  concurrency::Fd sock(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return Error::format("dial tcp: {}", std::strerror(errno));
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), addrLen) < 0) {
    if (errno != EINPROGRESS) return Error::format("dial tcp: {}", std::strerror(errno));
    pollfd pfd{sock.get(), POLLOUT, 0};
    int ready;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return Error("dial tcp: i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    if (ready < 0) err = errno;
    else if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) return Error::format("dial tcp: {}", std::strerror(err));
  }

  // Frames leave at once: a small frame written while an earlier one is still unacknowledged must not
  // wait for the node's delayed acknowledgement. TCP keep-alive every 15 s.
  const int on = 1;
  const int period = 15;
  if (::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) < 0)
    return Error::format("set no-delay: {}", std::strerror(errno));
  ::setsockopt(sock.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  // BBR where the kernel has it: the connection carries TCP flows whose own congestion control already
  // answers every loss; a loss-driven controller here (Cubic, the usual default) would halve the whole
  // tunnel for each random loss of a Wi-Fi or mobile link as well. Without it, the system's default stays.
  static constexpr char kBbr[] = "bbr";
  (void)::setsockopt(sock.get(), IPPROTO_TCP, TCP_CONGESTION, kBbr, sizeof kBbr - 1);
  return tlsconn::TlsConn::Client(std::move(sock), ctx, domain, deadline, options);
}

Status TcpClient::dial(std::string_view ip, std::string_view domain) {
  // Verification is on: the system's trusted roots, and the certificate must name the node's domain.
  auto ctx = ClientContext();
  if (!ctx) return ctx.error();
  tls_ = std::move(*ctx);
  // One 10-second limit for connect and handshake together.
  auto conn = DialTls(ip, options_.port, domain, tls_.get(), Clock::now() + options_.dialTimeout,
                      {.writeTimeout = options_.writeTimeout});
  if (!conn) return conn.error();
  conn_ = std::move(*conn);
  return {};
}

Status TcpClient::handshake(std::string_view domain, std::string_view path) {
  target_ = RequestTarget(path, NewUUID());
  const std::string head = RequestHead(target_, domain);
  const auto deadline = Clock::now() + options_.headTimeout;

  if (auto sent = conn_->Write({reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}); !sent)
    return Error::wrap("send headers error", sent.error());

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
    const Chunk got = conn_->ReadBy({headBuf_.data() + end, headBuf_.size() - end}, deadline);
    end += got.n;
    if (got.err) return Error::wrap("read headers error", *got.err);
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
  return conn_->Read(into);
}

Status TcpClient::connWrite(std::span<const std::uint8_t> bytes) { return conn_->Write(bytes); }

// A TCP shutdown both ways without a TLS close: the node reads the end of the stream.
void TcpClient::shutConnection() noexcept {
  if (conn_) conn_->Shutdown();
}

}  // namespace veyra::tcpclient
