// What the core needs of a capture device: the thing that takes the machine's outgoing packets, hands them
// to the core in batches, and injects the packets that come back from the node.
#pragma once

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "base/result.h"
#include "framereader/packet.h"

namespace veyra::brain {
class Brain;
}

namespace veyra::capture {

class Connections;

using framereader::BatchSink;
using framereader::PacketBatch;

// The core's statistics the device adds to (atomic additions only).
struct Counters {
  std::atomic<std::uint64_t>* input = nullptr;           // bytes injected from the node
  std::atomic<std::uint64_t>* output = nullptr;          // bytes handed to the node
  std::atomic<std::uint64_t>* dnsQueries = nullptr;
  std::atomic<std::uint64_t>* dnsLockDomains = nullptr;
};

class OsTun {
 public:
  virtual ~OsTun() = default;
  // The routing rules changed (`brain` has the new ones): the destinations the device sends around the
  // tunnel that the new rules no longer send around lose their bypass routes (and their leave through the
  // kill switch); the others keep them, so their connections go on. The next packet is judged by the new
  // rules, and what they send around is learned as packets and DNS answers arrive. Harmless while the
  // device is not running.
  virtual Status PruneRoutingRules(const brain::Brain& brain) = 0;
  // Asks the device to stop and returns at once; harmless when repeated or when the device is not running.
  virtual void Close() = 0;
  // Where captured batches go from now on (the session); nullptr: discard them. Returns once no delivery
  // into the previous sink is running, so a detached sink may go away at once. An error from the sink
  // ends the run.
  virtual void Attach(BatchSink* sink) = 0;
  // Starts capturing (traffic to `nodeIp` excluded); returns once the device runs, or with an error.
  virtual Status Run(std::stop_token ctx, std::string_view nodeIp, const brain::Brain* brain, Counters counters,
                     bool proxyEnabled, std::uint16_t proxyPort) = 0;
  // Takes the client's tunnel address and starts redirecting the machine's traffic into the device.
  // May be called again with the same address.
  virtual Status TunnelUp(std::string_view tunnelAddr) = 0;
  // Blocks until the device has stopped, cleans up, and returns the cause.
  virtual Status Wait() = 0;
  // Injects packets from the node into the machine.
  virtual Status Write(const PacketBatch& batch) = 0;
  // The recent flows the device carried (none: it keeps no such table). The node's address is never in it.
  virtual const Connections* connections() const { return nullptr; }
};

}  // namespace veyra::capture
