// The server side of QuicConn: one UDP socket, one driver thread and one timer (the earliest expiry of
// its connections) for every connection of a listener. Datagrams are routed to their connection by the
// destination connection id; an Initial for an unknown id opens a new connection (up to kMaxConnections).
//
// Each new connection is handed to `accept` (on the driver thread) before its handshake; the receiver
// keeps it and uses its stream from threads of its own (WaitHandshake, Read, Write, Close).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "concurrency/fd.h"
#include "quicconn/quicconn.h"
#include "quicconn/udpio.h"

namespace veyra::quicconn {

class QuicServer {
 public:
  static constexpr std::size_t kMaxConnections = 256;
  static constexpr std::size_t kCidLen = 16;

  // The peer's address as text, and its connection.
  using Accept = std::function<void(std::shared_ptr<QuicConn> conn, std::string peerIp)>;

  // Binds UDP `address`:`port` (port 0: any) and starts the driver.
  static Result<std::unique_ptr<QuicServer>> Listen(std::string_view address, std::uint16_t port,
                                                    std::shared_ptr<Credentials> cred, Settings settings,
                                                    Accept accept);
  // Closes every connection (application error 0) and stops.
  ~QuicServer();
  QuicServer(const QuicServer&) = delete;
  QuicServer& operator=(const QuicServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }

 private:
  struct Waker;
  struct Entry;
  QuicServer() = default;
  void drive();
  void receive(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, socklen_t fromLen);
  void sendTo(std::span<const std::uint8_t> data, std::size_t segment, const sockaddr_storage& to, socklen_t toLen);
  void flushAll();
  void reap();

  concurrency::Fd sock_;
  std::unique_ptr<UdpIo> io_;  // on sock_
  std::shared_ptr<Waker> waker_;
  std::shared_ptr<Credentials> cred_;
  Settings settings_;
  Accept accept_;
  sockaddr_storage local_{};
  socklen_t localLen_ = 0;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread driver_;

  // Driver thread only.
  std::vector<std::shared_ptr<Entry>> entries_;
  std::map<std::string, std::shared_ptr<Entry>> byCid_;
};

}  // namespace veyra::quicconn
