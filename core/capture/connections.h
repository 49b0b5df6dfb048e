// The recent flows the capture device carried, for the "connections" command: one row per flow (protocol,
// remote address and port, and the local port of a TCP or UDP flow), with the decision its first packet got
// and the rule behind it, the name its address was learned from, and its bytes both ways.
//
// Bounded: at most kMaxFlows rows, none idle for longer than kMaxAge; a new flow takes the place of the one
// idle longest. The rule is worked out once per flow, when it is new (outside the table's lock); a packet of
// a known flow costs a hash lookup under a shared lock and two relaxed atomic stores, and the devices count
// the packets of a flow that come in a row with one (FlowCounter). Times are unix
// milliseconds given by the caller, read once per batch from the coarse clock (NowMs).
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "brain/brain.h"
#include "helpers/addr.h"
#include "helpers/packet.h"

namespace veyra::capture {

// Unix milliseconds from the coarse real-time clock (a few ms of resolution, no system call).
std::int64_t NowMs() noexcept;

struct FlowKey {
  helpers::Addr16 addr{};     // the remote end
  std::uint16_t port = 0;     // its port (0 for protocols without ports)
  std::uint16_t srcPort = 0;  // the local port of a TCP or UDP flow
  helpers::Proto proto = helpers::Proto::none;

  // The flow of a packet leaving the machine, and of one arriving for it.
  static FlowKey Out(const helpers::PacketInfo& info) noexcept { return {info.dst, info.dst_port, info.src_port, info.proto}; }
  static FlowKey In(const helpers::PacketInfo& info) noexcept { return {info.src, info.src_port, info.dst_port, info.proto}; }
  friend bool operator==(const FlowKey&, const FlowKey&) = default;
};

struct FlowKeyHash {
  std::size_t operator()(const FlowKey& k) const noexcept {
    const std::size_t a = brain::Addr16Hash{}(k.addr);
    const std::uint64_t ports = (std::uint64_t{k.port} << 24) | (std::uint64_t{k.srcPort} << 8) |
                                static_cast<std::uint8_t>(k.proto);
    return a ^ static_cast<std::size_t>(ports * 0x9E3779B97F4A7C15ull);
  }
};

class Connections {
 public:
  static constexpr std::size_t kMaxFlows = 512;
  static constexpr std::int64_t kMaxAgeMs = 10 * 60 * 1000;

  Connections();
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // A packet of the flow left the machine: its bytes are counted and true returned when the flow is known
  // (and not idle beyond kMaxAge); false when it is new, and the caller judges it with its rule and Adds it.
  bool CountOut(const FlowKey& key, std::uint64_t bytes, std::int64_t nowMs) noexcept;
  // A packet arrived for the flow: counted when the flow is known, ignored otherwise.
  void CountIn(const FlowKey& key, std::uint64_t bytes, std::int64_t nowMs) noexcept;
  // A new flow with its first packet's bytes; a flow of an excluded address is not recorded. A full table
  // gives up the flow idle longest. Out of memory: the flow is not recorded.
  void Add(const FlowKey& key, brain::Decision decision, const brain::RuleRef& rule, std::string_view name,
           std::uint32_t bytes, std::int64_t nowMs) noexcept;
  // Addresses never recorded (the node's); rows of them are dropped.
  void Exclude(std::vector<helpers::Addr16> addrs);
  // The same for the node of a run, given as its IP address text (a name excludes nothing: a device is
  // given the address it dials).
  void ExcludeNode(std::string_view nodeIp);

  struct Row {
    FlowKey key;
    brain::Decision decision = brain::DecisionNone;
    brain::RuleRef rule;
    std::string name;
    std::uint64_t bytesOut = 0;
    std::uint64_t bytesIn = 0;
    std::int64_t firstSeen = 0;
    std::int64_t lastSeen = 0;
  };
  // The rows not idle beyond kMaxAge at `nowMs`, newest first (by first seen).
  std::vector<Row> Snapshot(std::int64_t nowMs) const;
  std::size_t size() const;

 private:
  struct Slot {
    FlowKey key;
    bool used = false;
    brain::Decision decision = brain::DecisionNone;
    brain::RuleRef rule;
    std::string name;
    std::int64_t firstSeen = 0;
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::int64_t> lastSeen{0};
  };
  bool excluded(const helpers::Addr16& a) const noexcept;

  mutable std::shared_mutex mu_;  // shared: counting; exclusive: adding, excluding
  std::unique_ptr<Slot[]> slots_;
  std::unordered_map<FlowKey, std::uint16_t, FlowKeyHash> index_;  // key -> slot
  std::vector<helpers::Addr16> excluded_;
};

// Counts one batch of a device's packets (one direction) into the table flow by flow: packets of the same flow
// in a row (the segments of one read, the replies of one transfer) are added up and counted once, when the flow
// changes or the batch ends (flush, or the end of the counter's life). Used by one task at a time.
class FlowCounter {
 public:
  FlowCounter() = default;
  FlowCounter(Connections* table, std::int64_t nowMs) : table_(table), now_(nowMs) {}
  FlowCounter(const FlowCounter&) = delete;
  FlowCounter& operator=(const FlowCounter&) = delete;
  ~FlowCounter() { flush(); }

  // A new batch at `nowMs` (what the last one held is counted first).
  void start(Connections* table, std::int64_t nowMs) {
    flush();
    table_ = table;
    now_ = nowMs;
  }
  // A packet leaving the machine: true when its flow is known (the bytes are counted); false when the flow is
  // new, and the caller judges it with its rule and adds it.
  bool Out(const FlowKey& key, std::uint32_t bytes) {
    if (have_ && key == key_) {
      pending_ += bytes;
      return true;
    }
    flush();
    if (!table_->CountOut(key, bytes, now_)) return false;
    key_ = key;
    have_ = true;
    return true;
  }
  void Add(const FlowKey& key, brain::Decision decision, const brain::RuleRef& rule, std::string_view name,
           std::uint32_t bytes) {
    table_->Add(key, decision, rule, name, bytes, now_);
  }
  // A packet arriving for a flow (none known: not counted).
  void In(const FlowKey& key, std::uint32_t bytes) {
    if (!(have_ && key == key_)) {
      flush();
      key_ = key;
      have_ = true;
      inward_ = true;
    }
    pending_ += bytes;
  }
  void flush() noexcept {
    if (have_ && pending_ > 0) {
      if (inward_) table_->CountIn(key_, pending_, now_);
      else (void)table_->CountOut(key_, pending_, now_);
    }
    have_ = false;
    inward_ = false;
    pending_ = 0;
  }

 private:
  Connections* table_ = nullptr;
  std::int64_t now_ = 0;
  FlowKey key_;
  bool have_ = false;
  bool inward_ = false;
  std::uint64_t pending_ = 0;
};

}  // namespace veyra::capture
