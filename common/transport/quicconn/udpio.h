// Datagrams in batches, for both ends of a QUIC connection: one system call sends a run of equal-sized
// datagrams (UDP segmentation offload, UDP_SEGMENT), and one receives a run the kernel coalesced (UDP_GRO),
// which is split here. A kernel or a route without the offloads gets the same datagrams one call each.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace veyra::quicconn {

// The most datagrams one segmented send carries (the kernel's limit is 64 on older releases).
inline constexpr std::size_t kMaxSegments = 64;
// The largest run of bytes one send or receive moves (the IP length field's limit).
inline constexpr std::size_t kMaxBatchBytes = 65507;

class UdpIo {
 public:
  // Asks the kernel to hand coalesced runs to this socket; without it every datagram comes alone.
  explicit UdpIo(int fd);

  // `data` holds datagrams of `segment` bytes each but the last, which may be shorter. `to` null: the
  // socket's connected peer. A send buffer that stays full for half a second drops the rest (QUIC resends
  // what it lost); other errors (ICMP reports and the like) drop the batch as a network would.
  void Send(std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to = nullptr,
            socklen_t toLen = 0);

  using Deliver = std::function<void(std::span<const std::uint8_t> datagram, const sockaddr_storage& from,
                                     socklen_t fromLen)>;
  // Takes up to `maxCalls` receive calls' worth of what is waiting, without blocking, and hands over each
  // datagram. Returns false when a call failed with something other than "nothing waiting".
  bool Receive(int maxCalls, const Deliver& deliver);

 private:
  void sendOne(std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to, socklen_t toLen);
  // The run one datagram a call.
  void sendEach(std::span<const std::uint8_t> data, std::size_t segment, const sockaddr* to, socklen_t toLen);

  int fd_;
  bool gro_ = false;
  std::vector<std::uint8_t> buf_;
  static std::atomic<bool> gsoBroken_;  // the kernel refused a segmented send once: split from then on
};

}  // namespace veyra::quicconn
