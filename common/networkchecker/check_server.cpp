/*
 * Runs a small HTTP server whose answers a test releases by count. The acceptor thread polls three
 * listeners and gives each connection its own thread, which reads the request head, records the
 * request, waits for an allowance and then acts out the reply set for that path. mu_ guards the
 * replies, requests, allowances and stop flag. At shutdown, threads waiting on cv_ are released by
 * stopping_ and those in poll by wake_.
 */
#include "check_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "concurrency/fd.h"

namespace veyra::networkchecker::testing {

namespace {

using concurrency::Fd;

int listenOn(const char* addr, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, addr, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a vanished client
    // into an error instead of SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// The kernel picks a free port on the first address, but that port may be taken on the other two.
// Then the sockets of this attempt are closed and another port is tried, up to 20 times. If all
// attempts fail, port_ stays 0 and no thread starts.
CheckServer::CheckServer() {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const std::array<const char*, 3> addrs{"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
    std::array<int, 3> fds{-1, -1, -1};
    fds[0] = listenOn(addrs[0], 0);
    const std::uint16_t port = fds[0] >= 0 ? boundPort(fds[0]) : 0;
    bool ok = port != 0;
    for (std::size_t i = 1; ok && i < fds.size(); ++i) {
      fds[i] = listenOn(addrs[i], port);
      ok = fds[i] >= 0;
    }
    if (ok) {
      listeners_ = fds;
      port_ = port;
    } else {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  }
  if (port_ != 0 && wake_ >= 0) acceptor_ = std::jthread([this] { acceptLoop(); });
}

// The order matters. The acceptor is joined first because it adds to handlers_, the handlers are
// joined without mu_ because they need it to finish, and the descriptors are closed last because
// the threads poll them.
CheckServer::~CheckServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_ >= 0) {
    const std::uint64_t one = 1;
    // Nobody reads the eventfd, so it stays readable and this one write wakes every poll, present
    // and later.
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  handlers_.clear();  // joins every connection
  for (int fd : listeners_) {
    if (fd >= 0) ::close(fd);
  }
  if (wake_ >= 0) ::close(wake_);
}

void CheckServer::Set(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

void CheckServer::Allow(std::size_t n) {
  {
    std::lock_guard lock(mu_);
    allowed_ += n;
  }
  // Held requests and WaitRequests share cv_, so waking a single waiter could pick the wrong one.
  cv_.notify_all();
}

std::vector<Request> CheckServer::WaitRequests(std::size_t n) {
  std::unique_lock lock(mu_);
  // On timeout the result holds fewer than n requests, so a caller has to check its size.
  cv_.wait_for(lock, std::chrono::minutes(1), [&] { return requests_.size() >= n; });
  return requests_;
}

// Waits until `fd` has something to read (or its peer closed); false once the server shuts down.
bool CheckServer::waitReadable(int fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (true) {
    const int r = ::poll(p, 2, -1);
    if (r < 0) return false;
    if (p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

void CheckServer::acceptLoop() {
  std::array<pollfd, 4> p{};
  for (std::size_t i = 0; i < 3; ++i) p[i] = {listeners_[i], POLLIN, 0};
  p[3] = {wake_, POLLIN, 0};
  while (true) {
    if (::poll(p.data(), p.size(), -1) < 0) return;
    if (p[3].revents != 0) return;
    for (int i = 0; i < 3; ++i) {
      if ((p[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(listeners_[i], nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      // fd and i are captured by value because both change while the new thread runs.
      handlers_.emplace_back([this, fd, i] { serve(fd, i); });
    }
  }
}

void CheckServer::serve(int rawFd, int host) {
  Fd fd(rawFd);
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
    if (!waitReadable(fd.get())) return;
    char buf[2048];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  // "GET /path HTTP/1.1"
  const auto sp1 = head.find(' ');
  // Without any space sp1 is npos and sp1 + 1 wraps to 0; the check below rejects that case.
  const auto sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  // For "GET /ip HTTP/1.1" the spaces are at 3 and 7, so three characters from position 4 give
  // "/ip".
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);

  Reply reply;
  {
    std::unique_lock lock(mu_);
    requests_.push_back({host, path});
    cv_.notify_all();
    cv_.wait(lock, [&] { return stopping_ || allowed_ > 0; });
    if (stopping_) return;
    --allowed_;
    // Looked up only after the allowance, so a test can still change the reply while the request
    // is held. The copy lets the sending happen without mu_.
    const auto it = replies_.find(path);
    reply = it != replies_.end() ? it->second : Reply{Reply::Kind::answer, 404, "", ""};
  }

  const std::string statusLine = "HTTP/1.1 " + std::to_string(reply.status) + " Check\r\n";
  switch (reply.kind) {
    case Reply::Kind::answer:
      sendAll(fd.get(), statusLine + "Content-Length: " + std::to_string(reply.body.size()) +
                            "\r\nConnection: close\r\n" + reply.headers + "\r\n" + reply.body);
      return;
    case Reply::Kind::close:
      return;
    case Reply::Kind::stallBody:
      // Promises 1000 bytes more than are sent: a 20-byte body is announced as 1020, so the client
      // keeps waiting.
      sendAll(fd.get(), statusLine + "Content-Length: " + std::to_string(reply.body.size() + 1000) +
                            "\r\nConnection: close\r\n" + reply.headers + "\r\n" + reply.body);
      [[fallthrough]];
    case Reply::Kind::stall:
      // Hold the connection until the client goes away or the server shuts down.
      while (waitReadable(fd.get())) {
        // Incoming bytes are read and dropped; left unread, they would make every poll return at
        // once.
        char buf[512];
        if (::recv(fd.get(), buf, sizeof buf, 0) <= 0) return;
      }
      return;
  }
}

}  // namespace veyra::networkchecker::testing
