// Test doubles for the session engine: a node link and a capture device driven by the test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/connections.h"
#include "capture/ostun.h"
#include "concurrency/end_report.h"
#include "concurrency/sink_slot.h"
#include "killswitch/killswitch.h"
#include "transport/transport.h"

namespace veyra::engine::testing {

// What the fake node does.
struct NodeScript {
  std::optional<std::string> welcomeReply;  // none: never answers "welcome"
  bool answerPings = true;
  std::chrono::milliseconds closeAfter{0};  // after the welcome reply; 0: stays open
  std::chrono::milliseconds trafficEvery{0};  // pushes a data batch this often; 0: none
};

class FakeLink final : public transport::Transport {
 public:
  FakeLink(NodeScript script, transport::CommandCallback callback);
  ~FakeLink() override;
  void Close() override;
  void Attach(transport::BatchSink* sink) override;
  Status Wait() override;
  Status Write(const transport::PacketBatch& batch) override;

  // Observations.
  int pings() const { return pings_.load(); }
  std::vector<std::string> calls();  // "cmd data" per Call
  bool closed();

 protected:
  Status callRaw(std::string_view cmd, std::string_view rawData) override;

 private:
  void deliver(transport::PacketBatch batch);
  void nodeLoop(std::stop_token stop);

  const NodeScript script_;
  const transport::CommandCallback callback_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
  bool welcomed_ = false;
  std::vector<std::string> calls_;
  concurrency::SinkSlot<transport::BatchSink> sink_;
  std::atomic<int> pings_{0};
  std::jthread node_;
};

class FakeTun final : public capture::OsTun {
 public:
  Status PruneRoutingRules(const brain::Brain& brain) override;
  void Close() override;
  void Attach(capture::BatchSink*) override {}
  Status Run(std::stop_token ctx, std::string_view nodeIp, const brain::Brain* brain, capture::Counters counters,
             bool proxyEnabled, std::uint16_t proxyPort) override;
  Status TunnelUp(std::string_view tunnelAddr) override;
  Status Wait() override;
  Status Write(const capture::PacketBatch& batch) override;
  const capture::Connections* connections() const override { return &flows; }

  capture::Connections flows;                // the test fills it
  std::optional<std::string> runError;       // set before the session: Run fails with it
  std::optional<std::string> tunnelUpError;  // set before the session
  std::atomic<int> runs{0}, waits{0}, closes{0}, prunes{0};
  std::vector<std::string> tunnelUps();

 private:
  concurrency::EndReport stops_;
  std::mutex mu_;
  std::vector<std::string> tunnelUps_;  // guarded by mu_
};

// Records what the core asks of the kill switch: "engage a,b", "nodes a,b", "release" (nodes joined by
// commas), and keeps the engaged state as the real one does.
class FakeKillSwitch final : public killswitch::KillSwitch {
 public:
  Status Engage(std::span<const std::string> nodes) override;
  Status AllowNodes(std::span<const std::string> nodes) override;
  Status AllowDirect(std::string_view) override { return {}; }
  Status SetDirect(std::span<const std::string>) override { return {}; }
  Status Release() override;
  bool engaged() const override;

  // The calls so far, and forgets them.
  std::vector<std::string> take();

 private:
  mutable std::mutex mu_;
  bool engaged_ = false;            // guarded by mu_
  std::vector<std::string> calls_;  // guarded by mu_
};

}  // namespace veyra::engine::testing
