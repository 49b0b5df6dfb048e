/*
 * Runs one outgoing QUIC connection over a connected UDP socket. New dials, waits for the
 * handshake and the stream, and only then starts the link's tasks. A driver thread, started by the
 * dial, moves datagrams between socket and connection and serves its timers, while other threads
 * queue work on the connection and wake the driver through an eventfd. Closing the connection is
 * what ends the driver's loop, so shutdown closes first and joins afterwards.
 */
#include "quicclient/quicclient.h"

#include "quicconn/udpio.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace veyra::transport {

namespace {

constexpr int kRecvBurst = 64;  // receive calls before the connection gets to answer

}  // namespace

// Accepts literal addresses, IPv4 first and then IPv6; names are not resolved. On false, len is
// untouched and out must not be used.
bool QuicRemote(std::string_view ip, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
  out = {};
  const std::string text(ip);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&out); ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&out); ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

QuicClient::QuicClient(std::stop_token ctx, CommandCallback callback)
    : LinkBase(std::move(ctx), std::move(callback), {.readErrorPhrase = {}}) {}

QuicClient::~QuicClient() {
  teardown();
  // The driver uses the socket, the eventfd and the connection, so it has to be joined before the
  // members are destroyed.
  shutdown();
}

Result<std::unique_ptr<QuicClient>> QuicClient::New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                                    CommandCallback callback, QuicOptions options) {
  std::unique_ptr<QuicClient> client(new QuicClient(ctx, std::move(callback)));
  if (auto dialed = client->dial(ip, domain, options); !dialed) return Error::wrap("conn error", dialed.error());

  {
    // Cancelling the session closes the connection: an unfinished dial fails at once. Once the read task
    // runs, the link's own hook does the same.
    std::stop_callback onStop(ctx, [c = client.get()] { c->conn_->Close(); });
    if (auto shook = client->conn_->WaitHandshake(ctx); !shook) {
      client->shutdown();
      // A cancelled session reads as such, whichever the wait saw first: the stop or the close it caused.
      if (ctx.stop_requested()) return Error::wrap("conn error", Error("operation was canceled"));
      return Error::wrap("conn error", shook.error());
    }
    // The handshake is done: the stream is open as soon as the node's limit allows it. A node that never
    // allows one would hold the session for good, so the wait is bounded like the dial.
    const auto deadline = quicconn::Clock::now() + options.settings.handshakeTimeout;
    if (auto opened = client->conn_->WaitOpen(ctx, deadline); !opened) {
      client->shutdown();
      if (ctx.stop_requested()) return Error::wrap("create stream error", Error("operation was canceled"));
      return Error::wrap("create stream error", opened.error());
    }
  }
  // onStop is gone by now, and its destructor waits for a callback running on another thread, so
  // its raw client pointer is not used past this point.
  client->startTasks(*client->conn_);
  return client;
}

Status QuicClient::dial(std::string_view ip, std::string_view domain, const QuicOptions& options) {
  // Errors leave the node's address out: they end up in logs, where only the node hash may appear.
  quicconn::Path path;
  if (!QuicRemote(ip, options.port, path.remote, path.remoteLen)) return Error("dial udp: invalid address");
  sock_.reset(::socket(path.remote.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock_) return Error::format("dial udp: {}", std::strerror(errno));
  quicconn::SizeSocketBuffers(sock_.get());
  // Connecting a UDP socket sends nothing. It fixes the peer, so the kernel drops datagrams from
  // other addresses, and it chooses the local address that getsockname reads next.
  if (::connect(sock_.get(), reinterpret_cast<const sockaddr*>(&path.remote), path.remoteLen) != 0)
    return Error::format("dial udp: {}", std::strerror(errno));
  // Read as the buffer's capacity and overwritten with the real length, so it must be set before
  // the call.
  path.localLen = sizeof path.local;
  if (::getsockname(sock_.get(), reinterpret_cast<sockaddr*>(&path.local), &path.localLen) != 0)
    return Error::format("dial udp: {}", std::strerror(errno));
  // Opened before the connection is made, because the connection's wake callback writes to it.
  wakeFd_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_) return Error::format("eventfd: {}", std::strerror(errno));

  auto cred = quicconn::Credentials::Client(options.caFile);
  if (!cred) return cred.error();
  domain_ = std::string(domain);
  auto conn = quicconn::QuicConn::Client(path, domain, std::move(*cred), options.settings, &tokens_,
                                         [this] { wake(); });
  if (!conn) return conn.error();
  // Must be set before the thread starts, since drive() uses conn_ straight away.
  conn_ = std::move(*conn);
  try {
    driver_ = std::thread([this] { drive(); });
  } catch (const std::system_error& e) {
    return Error::format("start driver: {}", e.what());
  }
  return {};
}

// Wakes add up in the eventfd's counter until the driver reads it. If the counter is full the
// write fails, but the descriptor is then readable anyway, so the result can be ignored.
void QuicClient::wake() noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
}

void QuicClient::drive() {
  quicconn::UdpIo io(sock_.get());
  const quicconn::SendFn send = [&io](std::span<const std::uint8_t> d, std::size_t segment) { io.Send(d, segment); };
  // The socket is connected, so the sender is already known and no address is passed on.
  const quicconn::UdpIo::Deliver deliver = [this](std::span<const std::uint8_t> d, const sockaddr_storage&,
                                                  socklen_t) { conn_->Feed(d, nullptr, 0); };
  conn_->Flush(send);  // the first Initial
  while (!conn_->Finished()) {
    const auto expiry = conn_->Expiry();
    timespec ts{};
    // Without a pending timer the pointer stays null, and ppoll waits until a datagram or a wake
    // arrives.
    timespec* timeout = nullptr;
    if (expiry) {
      // An expiry already past counts as zero, which polls without waiting; ppoll rejects a
      // negative timeout.
      const auto left = std::max(*expiry - quicconn::Clock::now(), quicconn::Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // For example, 1.5 s is 1500000000 ns, giving 1 second and 500000000 ns.
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    const int ready = ::ppoll(fds, 2, timeout, nullptr);
    // A signal is no reason to stop: the descriptors are skipped for this turn, but timers and
    // output are still served.
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      // One read resets the counter; left unread, it would make each following ppoll return at
      // once.
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(wakeFd_.get(), &count, sizeof count);
    }
    if (ready > 0 && (fds[0].revents & (POLLIN | POLLERR)) != 0) io.Receive(kRecvBurst, deliver);
    // Asked again because the datagrams just fed may have moved the timer.
    if (const auto due = conn_->Expiry(); due && *due <= quicconn::Clock::now()) conn_->OnExpiry(send);
    // Runs on each turn, whatever ended the wait, so data queued before a wake goes out here.
    conn_->Flush(send);
  }
}

void QuicClient::shutdown() {
  // Reached from a failed New and again from the destructor. Close comes before join, because the
  // loop runs until the connection is finished.
  std::call_once(shutdownOnce_, [this] {
    if (conn_) conn_->Close();
    if (driver_.joinable()) driver_.join();
  });
}

Status QuicClient::connWrite(std::span<const std::uint8_t> bytes) { return conn_->Write(bytes); }

void QuicClient::shutConnection() noexcept {
  // Closes without joining; conn_ is null when the dial failed before creating it.
  if (conn_) conn_->Close();
}

}  // namespace veyra::transport
