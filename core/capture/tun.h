// The TUN capture device: the adapter "veyra0" on /dev/net/tun. Once the routes point the machine's IPv4
// traffic at it, every outgoing packet is read here, judged by the routing brain and either handed to the
// node in batches, sent around the tunnel through a bypass route, or dropped; packets from the node are
// judged again and written into the adapter. The flow, its threads and its locks are described at the top
// of tun.cpp.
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
#include "capture/ostun.h"
#include "capture/pending.h"
#include "concurrency/end_report.h"
#include "concurrency/sink_slot.h"
#include "concurrency/worker.h"
#include "killswitch/killswitch.h"
#include "networkchecker/networkchecker.h"
#include "routes/routes.h"

namespace veyra::capture {

struct TunOptions {
  routes::Options routes;                // adapter name, resolv.conf of the WAN
  networkchecker::Options checker;       // the check pages of the network watch
  std::chrono::milliseconds checkEvery{10000};
  // When set, every bypass route added is also let through its rules (they forget them with the routes).
  killswitch::KillSwitch* killSwitch = nullptr;
  // A core on a router: the LAN's traffic takes the tunnel too (routes::Routes::shareTunnelWithLan).
  bool shareWithLan = false;
};

// Removes the routes (and a router's LAN table) an earlier run left when it ended without cleaning up (a
// crash, kill -9).
Status RemoveLeftoverRoutes();

// The IPv4 ranges of the rules' return addresses and return ranges that can take their bypass route before
// any packet: the first connection to one of them then starts on the direct way with the machine's own
// source address (a packet that went into the adapter first already carries the tunnel's, and a bypass
// route added afterwards would send it out with that address). Left out: IPv6, ranges shorter than /2 (the
// adapter's own halves win over them), and every range that overlaps a lock address or lock range (lock
// outranks return; such destinations keep being judged packet by packet). Canonical prefix texts, sorted,
// without twins.
std::vector<std::string> PreRoutedReturns(const brain::Rules& rules);

// Creates the TUN device in its initial state; cannot fail.
std::unique_ptr<OsTun> NewTun(killswitch::KillSwitch* killSwitch = nullptr, bool shareWithLan = false);

class Tun final : public OsTun {
 public:
  explicit Tun(TunOptions options = {});
  ~Tun() override;
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  Status PruneRoutingRules(const brain::Brain& brain) override;
  // Forgets every learned destination (their bypass routes, their leave through the kill switch); the end
  // of a run does this.
  Status ClearRoutingRules();
  void Close() override;
  void Attach(BatchSink* sink) override;
  Status Run(std::stop_token ctx, std::string_view nodeIp, const brain::Brain* brain, Counters counters,
             bool proxyEnabled, std::uint16_t proxyPort) override;
  Status TunnelUp(std::string_view tunnelAddr) override;
  Status Wait() override;
  Status Write(const PacketBatch& batch) override;
  const Connections* connections() const override { return &conns_; }

  // The tunnel address in force ("" while the tunnel is not up); for tests.
  std::string tunIP() const;

 private:
  struct Adapter;
  // A job of the route worker: bypass routes to add, and the DNS answer that taught them, held back
  // until they exist.
  struct Exclusion {
    std::vector<helpers::Addr16> addrs;
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> heldAnswer;  // empty: nothing to write afterwards
  };
  void readLoop(std::stop_token stop);
  brain::Decision judgeOut(std::span<const std::uint8_t> packet, std::uint64_t& dnsQueries, FlowCounter& flows);
  bool deliver(PacketBatch& batch);
  void eventWatch(std::stop_token stop, int sock);
  void networkWatch(std::stop_token stop, std::shared_ptr<networkchecker::Signal> failed);
  void excludeAsync(const helpers::Addr16& addr);
  // Whether the answer must wait for the routes of `addrs`: then it is in the route worker's hands.
  bool holdForRoutes(std::span<const helpers::Addr16> addrs, std::span<const std::uint8_t> answer);
  // Queues the routes of the addresses not yet known (and the held answer); false when nothing needed to
  // wait, or when the worker was busy (the new addresses are then forgotten, so a later packet asks again).
  bool scheduleExclusion(std::span<const helpers::Addr16> addrs, std::span<const std::uint8_t> answer);
  void addExclusion(Exclusion& job);
  // Makes the pre-routed return ranges those of `rules` (PreRoutedReturns): routes of ranges gone are
  // removed, new ones added (and let through the kill switch). Under excRouteMu_; adds nothing once the
  // run is ending.
  Status syncReturnRanges(const brain::Rules& rules);
  // The kill switch's direct set: every learned destination with a route, and the pre-routed ranges.
  Status resetDirect();
  void writeAlone(std::span<const std::uint8_t> packet);
  void error(std::optional<Error> err) noexcept { ends_.Offer(std::move(err)); }
  void closeAdapter();

  const TunOptions options_;
  const routes::Routes routes_;

  std::stop_source runStop_;  // the run's context, a child of the one given to Run
  std::optional<std::stop_callback<std::function<void()>>> parentHook_;
  std::unique_ptr<Adapter> ifce_;  // replaced under wmu_ (Write reads it)
  std::string tunName_;
  mutable std::mutex tunIPMu_;
  std::string tunIP_;  // guarded by tunIPMu_
  std::string nodeIp_;
  // TunnelUp and the end of the run agree here: routes are added only while the run is live, and the end
  // removes them after any TunnelUp in progress has finished. Guards checker_ and netWatchTask_ too.
  std::mutex upMu_;
  std::atomic<bool> live_{false};  // written under upMu_; the route worker reads it under excRouteMu_
  bool dnsLinkSet_ = false;        // guarded by upMu_: the adapter is systemd-resolved's DNS link
  bool lanShared_ = false;         // guarded by upMu_: the LAN's traffic takes the tunnel

  concurrency::EndReport ends_;
  concurrency::SinkSlot<BatchSink> sink_;
  const brain::Brain* brain_ = nullptr;
  std::atomic<std::uint64_t> ownInput_{0}, ownOutput_{0}, ownDns_{0}, ownLocked_{0};
  Counters counters_{&ownInput_, &ownOutput_, &ownDns_, &ownLocked_};
  std::atomic<std::uint64_t> dropped_{0};  // packets from the node the adapter refused this run
  Connections conns_;  // the recent flows, across runs; has its own lock

  std::mutex wmu_;  // one writer into the adapter at a time; guards ifce_ against closeAdapter

  PendingSet excl_;  // destinations with a bypass route, made or being made by the route worker
  std::mutex excRouteMu_;  // one route change at a time: an exclusion, or clearing them all
  std::vector<std::string> ranges_;  // pre-routed return ranges in place (guarded by excRouteMu_)
  bool rangesOn_ = false;            // the tunnel is up: ranges follow the rules (guarded by excRouteMu_)

  std::jthread readTask_, eventTask_, netWatchTask_;
  std::unique_ptr<networkchecker::NetworkChecker> checker_;
  concurrency::Worker<Exclusion> routeWorker_;  // last: its thread uses the members above
};

}  // namespace veyra::capture
