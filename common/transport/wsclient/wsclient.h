// The WebSocket transport: a secure WebSocket to port 443 of the node, always dialled at the node's IP
// address with the node's domain as TLS server name (certificate verified for it against the system's
// trusted roots). Each Write is one binary message; the binary messages from the node are joined into one
// frame stream (WsStream). Logged as "websocket".
//
// The connection lives on an event loop thread of its own, where Beast runs at most one read and one write
// at a time (control frames are answered by Beast inside them). The link's read task and the writers
// only hand their buffer over and wait for the result, so a read side held back by a slow sink never
// stops a write.
//
// Shutting the link closes the TCP connection under the WebSocket on the event loop, without a close
// message: the node sees the connection end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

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
  struct Conn;
  // One operation handed to the event loop and waited for.
  struct Op {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    MessagePiece piece;
    void Start();
    void Finish(MessagePiece result);
    MessagePiece Await();
  };

  WsClient(std::stop_token ctx, CommandCallback callback, WsOptions options);

  Status dial(std::string_view ip, std::string_view domain, std::string_view path);
  MessagePiece ReadSome(std::span<std::uint8_t> into) override;
  Status connWrite(std::span<const std::uint8_t> bytes) override;
  // Closes the TCP connection under the WebSocket on the event loop and returns once it is closed.
  void shutConnection() noexcept override;
  void stopLoop();

  const WsOptions options_;
  std::unique_ptr<Conn> conn_;
  std::thread loop_;
  std::string target_;
  WsStream stream_{*this};
  Op readOp_;   // the read task's
  Op writeOp_;  // under writeMu_
};

}  // namespace veyra::transport
