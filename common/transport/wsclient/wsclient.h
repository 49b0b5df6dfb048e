// The WebSocket transport: a secure WebSocket to port 443 of the node, always dialled at the node's IP
// address with the node's domain as TLS server name (certificate verified for it against the system's
// trusted roots). Each Write is one binary message; the binary messages from the node are joined into one
// frame stream (WsStream). Logged as "websocket".
//
// The connection has no thread of its own, like the POST transport's (see TlsConn): the link's read task
// reads, decrypts and unframes on its own thread, answering the node's pings itself, and a writer frames,
// masks and encrypts its message on its own thread. A read side held back by a slow sink never stops a
// write.
//
// Shutting the link shuts the TCP connection under the WebSocket without a close message: the node sees
// the connection end.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "tcpclient/tcpclient.h"
#include "tlsconn/tlsconn.h"
#include "transport/transport.h"
#include "wsclient/wsstream.h"

namespace veyra::transport {

struct WsOptions {
  std::uint16_t port = 443;  // nodes listen on 443; tests on loopback use other ports
  std::chrono::milliseconds dialTimeout{10000};  // TCP connect, TLS and the upgrade together
  std::size_t maxMessage = 8u << 20;             // a larger message from the node ends the link
};

class WsClient final : public LinkBase, private MessageReader {
 public:
  // Dials `ip` (an IP address literal) and opens the WebSocket at `path` with v=2 and a new connection id;
  // "dial error: %w" on failure or after the dial timeout.
  static Result<std::unique_ptr<WsClient>> New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                               std::string_view path, CommandCallback callback,
                                               WsOptions options = {});
  ~WsClient() override;

  // The request target of the upgrade (with its connection id), for tests.
  const std::string& target() const noexcept { return target_; }

 private:
  WsClient(std::stop_token ctx, CommandCallback callback, WsOptions options);

  Status dial(std::string_view ip, std::string_view domain, std::string_view path);
  Status upgrade(std::string_view host, tlsconn::Clock::time_point deadline);
  MessagePiece ReadSome(std::span<std::uint8_t> into) override;
  Status connWrite(std::span<const std::uint8_t> bytes) override;
  void shutConnection() noexcept override;

  // Read task: the next frame's head (control frames are handled whole here), until a data frame starts.
  Status nextFrame();
  // Read task: at least `need` bytes buffered from rpos_ on.
  Status fill(std::size_t need);
  // One frame, masked, in `buf`, sent in one Write.
  Status sendFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& buf);

  const WsOptions options_;
  tcpclient::SslCtx tls_{nullptr, SSL_CTX_free};
  std::unique_ptr<tlsconn::TlsConn> conn_;  // set once by New, before any task runs
  std::string target_;
  WsStream stream_{*this};

  // Read task only (and dial, before it starts).
  std::vector<std::uint8_t> rbuf_;  // bytes read but not yet taken: [rpos_, rend_)
  std::size_t rpos_ = 0, rend_ = 0;
  bool inFrame_ = false;    // a data frame's payload is being read
  std::uint64_t left_ = 0;  // of that payload
  bool fin_ = false;        // that frame ends its message
  bool inMessage_ = false;  // a message has begun and not ended
  bool binary_ = true;      // its kind
  std::uint64_t messageBytes_ = 0;
  std::vector<std::uint8_t> controlBuf_;  // pongs and the close answer

  std::vector<std::uint8_t> wbuf_;  // under the link's writer lock
};

}  // namespace veyra::transport
