// Puts IPv4 packets into the machine as they are, header included (a raw socket with IP_HDRINCL): the
// NFQUEUE device's way of handing the node's replies to the programs that wait for them. A packet for one
// of the machine's own addresses takes the loopback path, which the capture rule leaves alone.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "concurrency/fd.h"

namespace veyra::nfqueue {

class Injector {
 public:
  static Result<Injector> Open();
  // Sends each packet to its own destination, in order, many per system call. Returns how many were sent
  // before the first failure, with the failure; packets the kernel had no room for count as sent and are
  // reported in `dropped`.
  struct Outcome {
    std::size_t sent = 0;
    std::size_t dropped = 0;
    Status status;
  };
  Outcome Send(std::span<const std::span<const std::uint8_t>> packets);

 private:
  explicit Injector(concurrency::Fd fd) : fd_(std::move(fd)) {}
  concurrency::Fd fd_;
};

}  // namespace veyra::nfqueue
