// The flows the NFQUEUE device has sent through the node, and the machine's own source address each one
// left with: a reply from the node comes addressed to the tunnel address and is given that address back
// before it is put into the machine. A flow is keyed as the machine sees it going out: destination address,
// destination port, source port (neither the source address nor the protocol).
//
// Entries expire. The table keeps two generations: an outgoing packet records its flow in the current one;
// every `idle` period, or as soon as the current one holds `limit` flows, the current generation becomes the
// old one and the old one is forgotten. A flow therefore lives between one and two idle periods after its
// last outgoing packet, and the table never holds more than 2 x `limit` entries, however many flows a
// long-running core sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "helpers/addr.h"

namespace veyra::nfqueue {

struct FlowKey {
  helpers::Addr16 dst{};
  std::uint16_t dstPort = 0;
  std::uint16_t srcPort = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept;
};

class FlowTable {
 public:
  using Clock = std::chrono::steady_clock;
  // A forgotten flow's replies are dropped until the machine sends on it again, as behind a NAT that timed it
  // out: five minutes is what home routers commonly give an idle flow.
  static constexpr std::chrono::seconds kIdle{300};
  static constexpr std::size_t kLimit = 65536;

  struct Flow {
    FlowKey key;
    std::uint32_t source = 0;  // the machine's IPv4 source address, network byte order
  };
  struct Entry {
    std::uint32_t source = 0;
    std::uint16_t peerMss = 0;  // the maximum segment size the other end announced (TCP); 0: not seen
  };

  explicit FlowTable(std::chrono::seconds idle = kIdle, std::size_t limit = kLimit, Clock::time_point now = Clock::now());

  // Records (or refreshes) the flows of one batch of outgoing packets under one lock.
  void Record(std::span<const Flow> flows, Clock::time_point now = Clock::now());
  // What is known of the flow; nullopt when it was never sent through the node or has expired.
  std::optional<Entry> Find(const FlowKey& key) const;
  // Notes the segment size the other end of a known flow announced (its SYN-ACK); nothing for an unknown one.
  void SetPeerMss(const FlowKey& key, std::uint16_t mss);
  // Entries held in both generations (a refreshed flow may be counted twice).
  std::size_t size() const;

 private:
  void rotate(Clock::time_point now);

  const Clock::duration idle_;
  const std::size_t limit_;
  mutable std::shared_mutex mu_;
  std::unordered_map<FlowKey, Entry, FlowKeyHash> current_, old_;
  Clock::time_point rotated_;
};

}  // namespace veyra::nfqueue
