// The TUN capture device: the adapter "veyra0" on /dev/net/tun. Once the routes point the machine's IPv4
// traffic at it, every outgoing packet is read here, judged by the routing brain and either handed to the
// node in batches, sent around the tunnel through a bypass route, or dropped; packets from the node are
// judged again and written into the adapter.
//
// Tasks per run: the read loop, the deliver loop, the event watch (link notifications of the adapter),
// after TunnelUp the network watch, and at most four exclusion tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "brain/brain.h"
#include "capture/ostun.h"
#include "networkchecker/networkchecker.h"
#include "routes/routes.h"

namespace veyra::capture {

struct TunOptions {
  routes::Options routes;                // adapter name, resolv.conf of the WAN
  networkchecker::Options checker;       // the check pages of the network watch
  std::chrono::milliseconds checkEvery{10000};
};

// Creates the TUN device in its initial state; cannot fail.
std::unique_ptr<OsTun> NewTun();

class Tun final : public OsTun {
 public:
  explicit Tun(TunOptions options = {});
  ~Tun() override;
  Tun(const Tun&) = delete;
  Tun& operator=(const Tun&) = delete;

  Status ClearRoutingRules() override;
  void Close() override;
  void OnReceive(BatchReceiver receiver) override;
  Status Run(std::stop_token ctx, std::string_view nodeIp, const brain::Brain* brain, Counters counters,
             bool proxyEnabled, std::uint16_t proxyPort) override;
  Status TunnelUp(std::string_view tunnelAddr) override;
  Status Wait() override;
  Status Write(const PacketBatch& batch) override;

  // The tunnel address in force ("" while the tunnel is not up); for tests.
  std::string tunIP() const;

 private:
  struct TxQueue;
  struct Adapter;

  void readLoop(std::stop_token stop, std::shared_ptr<TxQueue> queue);
  void deliverLoop(std::shared_ptr<TxQueue> queue);
  void eventWatch(std::stop_token stop, int sock);
  void networkWatch(std::stop_token stop, std::shared_ptr<networkchecker::Signal> failed);
  void excludeAsync(const helpers::Addr16& addr);
  void error(std::optional<Error> err) noexcept;
  void closeAdapter();
  void reapExclusions(bool all);

  const TunOptions options_;
  const routes::Routes routes_;

  std::stop_source runStop_;  // the run's context, a child of the one given to Run
  std::optional<std::stop_callback<std::function<void()>>> parentHook_;
  std::unique_ptr<Adapter> ifce_;
  std::string tunName_;
  mutable std::mutex tunIPMu_;
  std::string tunIP_;
  std::string nodeIp_;

  std::mutex errMu_;
  std::condition_variable errCv_;
  std::deque<std::optional<Error>> errorCh_;  // at most two

  std::mutex recvMu_;
  std::shared_ptr<const BatchReceiver> onReceive_;
  const brain::Brain* brain_ = nullptr;
  std::atomic<std::uint64_t> ownInput_{0}, ownOutput_{0}, ownDns_{0}, ownLocked_{0};
  Counters counters_{&ownInput_, &ownOutput_, &ownDns_, &ownLocked_};

  std::mutex wmu_;

  std::shared_mutex excMu_;
  std::unordered_set<helpers::Addr16, brain::Addr16Hash> excl_;
  std::uint64_t excGeneration_ = 0;
  std::mutex excRouteMu_;
  std::atomic<std::int32_t> excBusy_{0};
  std::mutex excTasksMu_;
  struct ExclTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<ExclTask> excTasks_;

  std::jthread readTask_, deliverTask_, eventTask_, netWatchTask_;
  std::unique_ptr<networkchecker::NetworkChecker> checker_;
};

}  // namespace veyra::capture
