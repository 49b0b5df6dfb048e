#include "capture/tun.h"

#include <condition_variable>
#include <mutex>

namespace veyra::capture {

namespace {

// This build has no TUN device yet: it refuses to start, so a core started with the tunnel paused
// selects, registers and serves its API while capturing nothing, and a resumed tunnel reports the
// missing device as the session's error. Close and Wait keep the device contract: Wait returns once a
// stop was asked for (at most two requests are remembered).
class MissingTun final : public OsTun {
 public:
  Status ClearRoutingRules() override { return {}; }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (stops_ < 2) ++stops_;
    }
    cv_.notify_all();
  }
  void OnReceive(BatchReceiver) override {}
  Status Run(std::stop_token, std::string_view, const brain::Brain*, Counters, bool, std::uint16_t) override {
    return Error("tun device is not available in this build");
  }
  Status TunnelUp(std::string_view) override { return Error("tun device is not running"); }
  Status Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return stops_ > 0; });
    --stops_;
    return {};
  }
  Status Write(const PacketBatch&) override { return Error("tun device is not running"); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int stops_ = 0;
};

}  // namespace

std::unique_ptr<OsTun> NewTun() { return std::make_unique<MissingTun>(); }

}  // namespace veyra::capture
