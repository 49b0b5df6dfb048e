// The packet-diversion capture device: instead of an adapter and routes, an iptables rule hands the
// machine's outgoing IPv4 packets to a netfilter queue; each is judged by the routing brain and either
// handed to the node (and dropped here), let go on its normal way, or dropped. Replies from the node are
// put into the machine through a raw socket, only for flows that went through the node. No route, address
// or adapter of the machine is changed. The flow, its threads and its locks are described at the top of
// nfqueue.cpp.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "brain/brain.h"
#include "capture/connections.h"
#include "capture/divert.h"
#include "capture/ostun.h"
#include "capture/pending.h"
#include "concurrency/end_report.h"
#include "concurrency/fd.h"
#include "concurrency/sink_slot.h"
#include "concurrency/worker.h"
#include "killswitch/killswitch.h"
#include "nfqueue/flowtable.h"
#include "nfqueue/injector.h"
#include "nfqueue/queue.h"

namespace veyra::capture {

// The TCP queue; the next number is the queue of everything else.
inline constexpr std::uint16_t kCaptureQueue = 4242;

struct NfQueueOptions {
  std::uint16_t queueNum = kCaptureQueue;
  // When set and in force, a destination judged "return" is let through its rules before its first packet
  // goes on (forgotten when the rules no longer send it around, and at the end of the run).
  killswitch::KillSwitch* killSwitch = nullptr;
};

class NfQueue final : public OsTun {
 public:
  explicit NfQueue(NfQueueOptions options = {});
  ~NfQueue() override;
  NfQueue(const NfQueue&) = delete;
  NfQueue& operator=(const NfQueue&) = delete;

  Status PruneRoutingRules(const brain::Brain& brain) override;
  // Forgets every destination let through the kill switch; the end of a run does this.
  Status ClearRoutingRules();
  void Close() override;
  void Attach(BatchSink* sink) override;
  Status Run(std::stop_token ctx, std::string_view nodeIp, const brain::Brain* brain, Counters counters,
             bool proxyEnabled, std::uint16_t proxyPort) override;
  Status TunnelUp(std::string_view tunnelAddr) override;
  Status Wait() override;
  Status Write(const PacketBatch& batch) override;
  const Connections* connections() const override { return &conns_; }

  // Entries in the flow table; for tests and the closing log line.
  std::size_t flows() const { return flows_.size(); }

 private:
  // A packet held back until its destination is let through the kill switch.
  struct Allow {
    helpers::Addr16 addr{};
    std::size_t queue = 0;
    std::uint32_t id = 0;
    bool add = false;  // false: an earlier job adds it; this one only gives the verdict
    std::uint64_t run = 0;
    std::uint64_t generation = 0;
  };
  struct Judged;
  void readLoop(std::stop_token stop);
  nfqueue::Verdict judge(const nfqueue::QueuedPacket& p, std::size_t queue, Judged& j);
  bool toNode(const nfqueue::QueuedPacket& p, const helpers::PacketInfo& info, std::uint32_t tunAddr, Judged& j);
  bool holdForKillSwitch(const helpers::Addr16& addr, std::size_t queue, std::uint32_t id);
  void allow(Allow& job);
  bool deliver(PacketBatch& batch);
  void error(std::optional<Error> err) noexcept { ends_.Offer(std::move(err)); }
  void wake() const;

  const NfQueueOptions options_;

  std::stop_source runStop_;
  std::optional<std::stop_callback<std::function<void()>>> parentHook_;
  concurrency::Fd wake_;
  // [0]: TCP, large packets whole; [1]: the rest. Replaced under qmu_; the read task uses them without it.
  std::unique_ptr<nfqueue::Queue> queues_[2];
  std::mutex qmu_;
  std::uint64_t run_ = 0;  // counts runs, under qmu_: a held verdict of an earlier run is not given
  std::string nodeIp_;
  std::atomic<std::uint32_t> tunAddr_{0};  // network byte order; 0 before TunnelUp
  std::mutex ruleMu_;  // orders installing the capture rule (TunnelUp) and removing it (Wait)
  bool ruleInstalled_ = false;  // guarded by ruleMu_
  bool ending_ = true;          // guarded by ruleMu_: not running, or Wait has begun; TunnelUp installs nothing
  bool proxyEnabled_ = false;
  std::uint16_t proxyPort_ = 0;

  concurrency::EndReport ends_;
  concurrency::SinkSlot<BatchSink> sink_;
  const brain::Brain* brain_ = nullptr;
  std::atomic<std::uint64_t> ownInput_{0}, ownOutput_{0}, ownDns_{0}, ownLocked_{0};
  Counters counters_{&ownInput_, &ownOutput_, &ownDns_, &ownLocked_};
  std::atomic<std::uint64_t> dropped_{0};  // replies the kernel had no room for this run

  nfqueue::FlowTable flows_;  // lives as long as the device
  Connections conns_;         // the recent flows, for the "connections" command; has its own lock

  std::mutex wmu_;  // one Write at a time; guards injector_ and the scratch buffers
  std::optional<nfqueue::Injector> injector_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::size_t> scratchEnds_;
  std::vector<std::span<const std::uint8_t>> sends_;

  PendingSet allowed_;  // destinations let through the kill switch, done or being done by the allow worker
  std::mutex allowMu_;  // one change of the kill switch's direct destinations at a time (allow, prune, clear)

  std::jthread readTask_;
  concurrency::Worker<Allow> allowWorker_;  // last: its thread uses the members above
};

}  // namespace veyra::capture
