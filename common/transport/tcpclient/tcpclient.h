// The TLS chunked-POST transport: one TLS connection to port 443 of the node, the head of a chunked POST
// upload to "/sync/upload?sId=<uuid>", the node's reply head read and dropped, then raw frames both ways
// on the same connection (no chunk-size lines, whatever the head announced). Logged as "http_post".
//
// The connection has no thread of its own: the link's read task reads and decrypts, and whoever writes
// (the capture device's read task with a batch, the session with a command) encrypts and sends on its own
// thread (see TlsConn), so a read side held by back-pressure never stops writes.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tlsconn/tlsconn.h"
#include "transport/transport.h"

namespace veyra::tcpclient {

struct Options {
  std::uint16_t port = 443;  // nodes listen on 443; tests on loopback use other ports
  std::chrono::milliseconds dialTimeout{10000};
  std::chrono::milliseconds headTimeout{10000};
  std::chrono::milliseconds writeTimeout{5000};
};

// "ip:443", or "[ip]:443" for an IPv6 address.
std::string DialAddress(std::string_view ip, std::uint16_t port);
// `path` + "?" (or "&" when it already holds a query) + "sId=" + the connection id.
std::string RequestTarget(std::string_view path, std::string_view sid);
std::string RequestHead(std::string_view target, std::string_view domain);
// A random version-4 UUID, canonical lower-case form.
std::string NewUUID();

using SslCtx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
// A client context that verifies peers against the system's trusted roots.
Result<SslCtx> ClientContext();
// The TCP connection to ip:port (no-delay, keep-alive every 15 s) and the TLS handshake for `domain`, both
// by `deadline`. Errors leave the address out: they end up in logs, where only the node hash may appear.
Result<std::unique_ptr<tlsconn::TlsConn>> DialTls(std::string_view ip, std::uint16_t port, std::string_view domain,
                                                  SSL_CTX* ctx, tlsconn::Clock::time_point deadline,
                                                  tlsconn::Options options);

class TcpClient final : public transport::LinkBase, private framereader::ByteSource {
 public:
  // Connects (TCP and TLS within 10 s, certificate verified for `domain` against the system's trusted
  // roots), exchanges the HTTP heads (within 10 s) and starts the read task.
  static Result<std::unique_ptr<TcpClient>> New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                                std::string_view path, transport::CommandCallback callback,
                                                Options options = {});
  ~TcpClient() override;

  // The request target sent in the head (with its connection id), for logs and tests.
  const std::string& target() const noexcept { return target_; }

 private:
  TcpClient(std::stop_token ctx, transport::CommandCallback callback, Options options);

  Status dial(std::string_view ip, std::string_view domain);
  Status handshake(std::string_view domain, std::string_view path);
  Status connWrite(std::span<const std::uint8_t> bytes) override;
  void shutConnection() noexcept override;
  Chunk Read(std::span<std::uint8_t> into) override;

  const Options options_;
  SslCtx tls_{nullptr, SSL_CTX_free};
  std::unique_ptr<tlsconn::TlsConn> conn_;  // set once by New, before any task runs

  std::string target_;
  // Bytes that arrived with the reply head; served before the connection is read again.
  std::vector<std::uint8_t> headBuf_;
  std::size_t headPos_ = 0;
};

}  // namespace veyra::tcpclient
