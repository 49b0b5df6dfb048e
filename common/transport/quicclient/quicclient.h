// The QUIC transport: one QUIC connection to UDP port 443 of the node, ALPN exactly "h3", the node's
// domain as server name verified against the system's trusted roots, and one bidirectional stream that
// carries the frames both ways. Logged as "quic".
//
// Threads: the link's read task reads the stream; whoever writes (the capture device's task, the session)
// queues on the stream and returns; one driver thread owns the UDP socket and the connection's single
// timer and alone runs the QUIC library (see QuicConn). A read side held by back-pressure therefore never
// stops writes or keep-alives.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "concurrency/fd.h"
#include "quicconn/quicconn.h"
#include "transport/transport.h"

namespace veyra::transport {

struct QuicOptions {
  std::uint16_t port = 443;  // nodes listen on 443; tests on loopback use other ports
  std::string caFile;        // empty: the system's trusted roots (tests name a CA of their own)
  quicconn::Settings settings;
};

// The socket address of `ip` and `port`; false for anything but an IPv4 or IPv6 literal.
bool QuicRemote(std::string_view ip, std::uint16_t port, sockaddr_storage& out, socklen_t& len);

class QuicClient final : public LinkBase {
 public:
  // Dials (handshake within 10 s, ALPN checked, cancelled with `ctx`), opens the stream and starts the read
  // task. Failures: "conn error: %w", or "create stream error: %w" once the handshake was done.
  static Result<std::unique_ptr<QuicClient>> New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                                 CommandCallback callback, QuicOptions options = {});
  ~QuicClient() override;

 private:
  QuicClient(std::stop_token ctx, CommandCallback callback);

  Status dial(std::string_view ip, std::string_view domain, const QuicOptions& options);
  Status connWrite(std::span<const std::uint8_t> bytes) override;
  // Closes the connection with application error 0 (sent by the driver, which then stops).
  void shutConnection() noexcept override;
  void waitConnection() override { shutdown(); }
  void drive();
  void wake() noexcept;
  void shutdown();  // closes the connection and joins the driver

  concurrency::Fd sock_;
  concurrency::Fd wakeFd_;
  quicconn::TokenStore tokens_;  // a new store per connection; the driver alone touches it
  std::string domain_;
  std::unique_ptr<quicconn::QuicConn> conn_;  // set once by New, before any task runs
  std::thread driver_;
  std::once_flag shutdownOnce_;
};

}  // namespace veyra::transport
