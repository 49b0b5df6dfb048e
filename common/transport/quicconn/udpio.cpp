/*
 * Sends and receives runs of equal-sized datagrams over one UDP socket. Send chooses between a
 * plain call, one segmented call and a call for each datagram; sendOne makes the system call and
 * falls back to the last of these when the kernel refuses the segmented one. Receive does the
 * reverse, cutting a coalesced run into datagrams for the callback.
 */
#include "quicconn/udpio.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veyra::quicconn {

// Static, so one refusal turns segmentation off for every UdpIo of the process. Relaxed order is
// enough because the flag guards no other data: a thread that sees it late only meets a refusal of
// its own.
std::atomic<bool> UdpIo::gsoBroken_{false};

UdpIo::UdpIo(int fd) : fd_(fd), buf_(kMaxBatchBytes) {
  const int on = 1;
  gro_ = ::setsockopt(fd_, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

void UdpIo::Send(std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to, socklen_t toLen) {
  if (segment == 0 || data.empty()) return;
  if (data.size() <= segment) {
    sendOne(data, 0, to, toLen);
    return;
  }
  if (!gsoBroken_.load(std::memory_order_relaxed)) {
    sendOne(data, segment, to, toLen);
    return;
  }
  sendEach(data, segment, to, toLen);
}

void UdpIo::sendEach(std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to, socklen_t toLen) {
  for (std::size_t at = 0; at < data.size(); at += segment) {
    sendOne(data.subspan(at, std::min(segment, data.size() - at)), 0, to, toLen);
  }
}

// One sendmsg; `segment` non-zero: the kernel cuts `data` into datagrams of that size.
void UdpIo::sendOne(std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to, socklen_t toLen) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to != nullptr ? toLen : 0;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  if (segment != 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
  }
  // An interrupted call uses up a try as well, so the loop is bounded whatever the errors; 50
  // waits of at most 10 ms make the half second.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (::sendmsg(fd_, &msg, MSG_NOSIGNAL) >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{fd_, POLLOUT, 0};
      ::poll(&pfd, 1, 10);
      continue;
    }
    if (segment != 0 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // No segmentation on this path (a device without checksum offload, an old kernel): one at a time.
      gsoBroken_.store(true, std::memory_order_relaxed);
      // Send now finds the flag set and goes through sendEach, whose calls pass segment 0, so this
      // branch is not entered again.
      Send(data, segment, to, toLen);
    } else if (segment != 0 && errno == EMSGSIZE) {
      // A run led by a path-size probe larger than the path allows: the probe is lost (as it would be on
      // the wire), the datagrams after it still go.
      sendEach(data, segment, to, toLen);
    }
    return;
  }
}

bool UdpIo::Receive(int maxCalls, const Deliver& deliver) {
  for (int i = 0; i < maxCalls; ++i) {
    sockaddr_storage from{};
    iovec iov{buf_.data(), buf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == ECONNREFUSED) continue;  // ICMP unreachable: the idle timer decides
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    // Without a UDP_GRO message the whole read is one datagram. With one, 3000 bytes and a size of
    // 1200 are delivered as 1200, 1200 and 600. An empty datagram leaves segment at 0, but then
    // the loop below is not entered.
    std::size_t segment = static_cast<std::size_t>(n);
    if (gro_) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int size = 0;
          std::memcpy(&size, CMSG_DATA(c), sizeof size);
          if (size > 0) segment = static_cast<std::size_t>(size);
        }
      }
    }
    const std::span<const std::uint8_t> run(buf_.data(), static_cast<std::size_t>(n));
    for (std::size_t at = 0; at < run.size(); at += segment) {
      // The span points into buf_, which the next recvmsg overwrites, so the callback has to use
      // or copy the bytes before it returns.
      deliver(run.subspan(at, std::min(segment, run.size() - at)), from, msg.msg_namelen);
    }
  }
  return true;
}

}  // namespace veyra::quicconn
