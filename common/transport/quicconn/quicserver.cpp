/*
 * Serves many QUIC connections over one UDP socket from a single driver thread. The thread sleeps
 * until a datagram, a wake through the eventfd or the nearest connection timer, then takes
 * datagrams, fires due timers, flushes every connection and drops the finished ones, in that
 * order. Datagrams are routed by connection id; one with an unknown id may start a new connection,
 * which is handed to the accept callback. The routing map and the connection list are changed on
 * that thread, so they take no lock.
 */
#include "quicconn/quicserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veyra::quicconn {

namespace {

constexpr int kRecvBurst = 64;  // receive calls before the connections get to answer

// Ids are binary; building from iterators keeps zero bytes that a C string would stop at.
std::string Key(std::span<const std::uint8_t> cid) { return std::string(cid.begin(), cid.end()); }

// Gives the address without the port; a family other than IPv4 or IPv6 gives an empty text.
std::string AddressText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  } else if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a).sin6_addr;
    // An IPv6 socket can report an IPv4 peer as a mapped address; the IPv4 part is the last 4 of
    // its 16 bytes.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    }
  }
  return text;
}

}  // namespace

// Wakes the driver; shared with the connections, which may outlive the server.
struct QuicServer::Waker {
  concurrency::Fd fd;
  // The eventfd sums the writes, so several wakes before the driver reads cost it one turn. The
  // result can be ignored: a full counter is readable already.
  void wake() const noexcept {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd.get(), &one, sizeof one);
  }
};

// Held by entries_ and, under each of its ids, by byCid_. `cids` mirrors those keys so that reap
// can remove them without searching the map.
struct QuicServer::Entry {
  std::shared_ptr<QuicConn> conn;
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  std::vector<std::string> cids;  // routing keys of this connection
};

Result<std::unique_ptr<QuicServer>> QuicServer::Listen(std::string_view address, std::uint16_t port,
                                                      std::shared_ptr<Credentials> cred, Settings settings,
                                                      Accept accept) {
  std::unique_ptr<QuicServer> s(new QuicServer());
  s->cred_ = std::move(cred);
  s->settings_ = settings;
  s->accept_ = std::move(accept);

  sockaddr_storage addr{};
  socklen_t len = 0;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(address);
  if (auto* v4 = reinterpret_cast<sockaddr_in*>(&addr); ::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr); ::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  } else {
    return Error::format("listen udp: bad address {:?}", address);
  }
  s->sock_.reset(::socket(addr.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s->sock_) return Error::format("listen udp: {}", std::strerror(errno));
  SizeSocketBuffers(s->sock_.get());
  if (::bind(s->sock_.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0)
    return Error::format("listen udp: {}", std::strerror(errno));
  s->io_ = std::make_unique<UdpIo>(s->sock_.get());
  // In: the room in local_; out: the size of the real address. Reading it back also gives the port
  // the kernel chose when `port` is 0.
  s->localLen_ = sizeof s->local_;
  ::getsockname(s->sock_.get(), reinterpret_cast<sockaddr*>(&s->local_), &s->localLen_);
  s->port_ = ntohs(s->local_.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(s->local_).sin_port
                                                  : reinterpret_cast<sockaddr_in6&>(s->local_).sin6_port);
  s->waker_ = std::make_shared<Waker>();
  s->waker_->fd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!s->waker_->fd) return Error::format("eventfd: {}", std::strerror(errno));
  try {
    // Started last, since drive uses the socket, io_ and waker_ set above. The raw pointer holds
    // because the destructor joins the thread.
    s->driver_ = std::thread([p = s.get()] { p->drive(); });
  } catch (const std::system_error& e) {
    return Error::format("start driver: {}", e.what());
  }
  return s;
}

// stop_ is set before the wake, or the driver could go back to sleep without seeing it and the
// join would hang. The two checks cover a Listen that failed before the waker or the thread
// existed.
QuicServer::~QuicServer() {
  stop_ = true;
  if (waker_) waker_->wake();
  if (driver_.joinable()) driver_.join();
}

void QuicServer::sendTo(std::span<const std::uint8_t> data, std::size_t segment, const sockaddr_storage& to,
                        socklen_t toLen) {
  io_->Send(data, segment, reinterpret_cast<const sockaddr*>(&to), toLen);
}

void QuicServer::receive(std::span<const std::uint8_t> datagram, const sockaddr_storage& from, socklen_t fromLen) {
  ngtcp2_version_cid vc{};
  // Short headers do not carry the length of the id, so it is passed in; ids issued for this
  // server must therefore be kCidLen long.
  if (ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLen) != 0) return;
  std::shared_ptr<Entry> entry;
  if (auto it = byCid_.find(Key({vc.dcid, vc.dcidlen})); it != byCid_.end()) {
    entry = it->second;
  } else {
    ngtcp2_pkt_hd hd{};
    // Only a packet that can open a connection passes; a late datagram for a dropped connection
    // ends here.
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
    if (entries_.size() >= kMaxConnections) return;
    entry = std::make_shared<Entry>();
    entry->remote = from;
    entry->remoteLen = fromLen;
    Path path;
    path.local = local_;
    path.localLen = localLen_;
    path.remote = from;
    path.remoteLen = fromLen;
    ngtcp2_cid scid{};
    scid.datalen = kCidLen;
    RandomBytes({scid.data, scid.datalen});
    // The wake function holds the waker, not `this`, so a user may still call it after the server
    // is gone.
    auto conn = QuicConn::Server(path, hd, scid, cred_, settings_, [w = waker_] { w->wake(); });
    // Nothing is registered yet, so a failure leaves no trace.
    if (!conn) return;
    entry->conn = std::move(*conn);
    // A strong pointer would form a cycle: the entry owns the connection, which owns this
    // listener.
    std::weak_ptr<Entry> weak = entry;
    entry->conn->SetIdListener([this, weak](std::span<const std::uint8_t> cid, bool added) {
      auto e = weak.lock();
      if (!e) return;
      const std::string key = Key(cid);
      if (added) {
        byCid_[key] = e;
        e->cids.push_back(key);
      } else {
        byCid_.erase(key);
        std::erase(e->cids, key);
      }
    });
    // The client addresses its first packets to an id it made up, until it learns ours. Without
    // the first key, a repeated Initial would open a second connection.
    for (const std::string& key : {Key({hd.dcid.data, hd.dcid.datalen}), Key({scid.data, scid.datalen})}) {
      byCid_[key] = entry;
      entry->cids.push_back(key);
    }
    entries_.push_back(entry);
    // Runs on the driver thread before the first datagram is fed, so the callback must not wait
    // for the connection to open: nothing would move it on.
    accept_(entry->conn, AddressText(from));
  }
  entry->conn->Feed(datagram, reinterpret_cast<const sockaddr*>(&from), fromLen);
}

// A wake does not say which connection asked, so all are flushed.
void QuicServer::flushAll() {
  for (const auto& e : entries_) {
    e->conn->Flush([&](std::span<const std::uint8_t> d, std::size_t seg) { sendTo(d, seg, e->remote, e->remoteLen); });
  }
}

// Runs after flushAll, so a connection's last packets are out before its entry goes.
void QuicServer::reap() {
  std::erase_if(entries_, [&](const std::shared_ptr<Entry>& e) {
    if (!e->conn->Finished()) return false;
    for (const std::string& key : e->cids) byCid_.erase(key);
    // A user may still hold the connection, while the listener points into this server.
    e->conn->SetIdListener({});
    return true;
  });
}

void QuicServer::drive() {
  const UdpIo::Deliver deliver = [this](std::span<const std::uint8_t> d, const sockaddr_storage& from,
                                        socklen_t fromLen) { receive(d, from, fromLen); };
  while (!stop_.load()) {
    std::optional<Clock::time_point> next;
    for (const auto& e : entries_) {
      if (auto at = e->conn->Expiry(); at && (!next || *at < *next)) next = at;
    }
    timespec ts{};
    timespec* timeout = nullptr;
    if (next) {
      // A timer already overdue counts as zero, as ppoll rejects a negative timeout. 1.5 s left
      // becomes tv_sec 1 and tv_nsec 500000000. With no timer at all the timeout stays null and
      // ppoll waits without limit.
      const auto left = std::max(*next - Clock::now(), Clock::duration::zero());
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    pollfd fds[2] = {{sock_.get(), POLLIN, 0}, {waker_->fd.get(), POLLIN, 0}};
    const int ready = ::ppoll(fds, 2, timeout, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      // Resets the counter before the flush below; a wake that comes later makes the eventfd
      // readable again, so no request is lost.
      std::uint64_t count;
      [[maybe_unused]] const ssize_t n = ::read(waker_->fd.get(), &count, sizeof count);
    }
    // Datagrams beyond the burst stay in the socket, and the next ppoll returns at once for them.
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) io_->Receive(kRecvBurst, deliver);
    const auto now = Clock::now();
    for (const auto& e : entries_) {
      // Asked again, because feeding datagrams may have moved the timers since the wait was
      // computed.
      if (auto at = e->conn->Expiry(); at && *at <= now) {
        e->conn->OnExpiry([&](std::span<const std::uint8_t> d, std::size_t seg) { sendTo(d, seg, e->remote, e->remoteLen); });
      }
    }
    flushAll();
    reap();
  }
  // Every connection still up is closed with application error 0; its users see the end.
  for (const auto& e : entries_) {
    e->conn->Abandon([&](std::span<const std::uint8_t> d, std::size_t seg) { sendTo(d, seg, e->remote, e->remoteLen); });
  }
  for (const auto& e : entries_) e->conn->SetIdListener({});
  entries_.clear();
  byCid_.clear();
}

}  // namespace veyra::quicconn
