// One netfilter queue, bound over a netlink socket of our own (libmnl with libnetfilter_queue's message
// helpers): the kernel hands the packets an NFQUEUE rule sends to it, whole, and holds each until it gets a
// verdict. Receive takes whatever is waiting in few system calls (recvmmsg); Verdicts gives many verdicts in
// one.
//
// Tuning: up to 8192 packets wait in the kernel and a 4 MiB socket buffer bounds their bytes; when either
// is full the kernel drops (fail-open is off, so nothing slips past the capture). A queue opened with
// `whole` gets a sender's large packets as they are (a TCP "super-packet" of up to 64 KiB, its checksum
// possibly left to finish) instead of the segments the kernel would otherwise cut them into.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "concurrency/fd.h"

struct mnl_socket;

namespace veyra::nfqueue {

inline constexpr std::uint32_t kQueueLength = 8192;
inline constexpr int kQueueBytes = 4 * 1024 * 1024;

// none: the verdict is given later, by someone else.
enum class Verdict : std::uint8_t { accept, drop, none };

struct QueuedPacket {
  std::uint32_t id = 0;
  std::span<std::uint8_t> bytes;  // the packet, in the queue's receive buffers (valid until the next Receive)
  bool large = false;             // not yet cut into segments (a `whole` queue only)
  bool checksumPending = false;   // the transport checksum is still to be finished (a `whole` queue only)
  std::uint32_t outIfindex = 0;   // the interface it was routed to (0: unknown)
};

class Queue {
 public:
  // Binds queue `num` for IPv4 packets.
  static Result<std::unique_ptr<Queue>> Open(std::uint16_t num, bool whole = false);
  // Whether this kernel has netfilter queues at all: binds and unbinds queue `num` ("busy" counts as yes).
  static Status Probe(std::uint16_t num);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  int fd() const noexcept;
  // Appends what is waiting (without blocking) to `out`, at most `limit` packets; the packets' bytes stay
  // valid until the next call. An empty result means nothing was waiting.
  Status Receive(std::vector<QueuedPacket>& out, std::size_t limit);
  // One verdict per packet id, sent in one message batch. Safe from several threads.
  Status Verdicts(std::span<const std::pair<std::uint32_t, Verdict>> verdicts);

 private:
  Queue(mnl_socket* nl, std::uint16_t num);
  Status configure(bool whole);

  mnl_socket* nl_;
  const std::uint16_t num_;
  std::uint32_t portid_ = 0;
  std::vector<std::uint8_t> rx_;  // kSlots receive slots of kSlotBytes each
};

}  // namespace veyra::nfqueue
