// The TLS chunked-POST transport: one TLS connection to port 443 of the node, the head of a chunked POST
// upload to "/sync/upload?sId=<uuid>", the node's reply head read and dropped, then raw frames both ways
// on the same connection (no chunk-size lines, whatever the head announced). Logged as "http_post".
//
// The connection lives on one I/O thread (its strand): the read task's blocking reads and the writers'
// blocking writes are each handed to that thread as one outstanding async operation, so a read side held
// by back-pressure never stops writes (keepalive pings still leave).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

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

class TcpClient final : public transport::LinkBase, private framereader::ByteSource {
 public:
  // Connects (TCP and TLS within 10 s, certificate verified for `domain` against the system's trusted
  // roots), exchanges the HTTP heads (within 10 s) and starts the read and delivery tasks.
  static Result<std::unique_ptr<TcpClient>> New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                                std::string_view path, transport::CommandCallback callback,
                                                Options options = {});
  ~TcpClient() override;

  void Close() override;
  Status Wait() override;
  Status Write(const transport::PacketBatch& batch) override;

  // The request target sent in the head (with its connection id), for logs and tests.
  const std::string& target() const noexcept { return target_; }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Op;

  TcpClient(std::stop_token ctx, transport::CommandCallback callback, Options options);

  Status dial(std::string_view ip, std::string_view domain);
  Status handshake(std::string_view domain, std::string_view path);
  Status connWrite(std::span<const std::uint8_t> bytes) override;
  bool normalEnd() const override;
  Chunk Read(std::span<std::uint8_t> into) override;
  void closeConn();

  // Runs one async operation on the I/O thread and blocks until it completes or `deadline` passes
  // (zero: no deadline). On the deadline the connection's operations are cancelled.
  template <class Initiate>
  std::pair<boost::system::error_code, std::size_t> blocking(Initiate initiate, std::chrono::milliseconds deadline);

  const Options options_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ssl::context tls_;
  boost::asio::ssl::stream<tcp::socket> stream_;
  std::thread ioThread_;

  std::string target_;
  // Bytes that arrived with the reply head; served before the connection is read again.
  std::vector<std::uint8_t> headBuf_;
  std::size_t headPos_ = 0;

  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  std::mutex hookMu_;
  std::optional<std::stop_callback<std::function<void()>>> hook_;
};

}  // namespace veyra::tcpclient
