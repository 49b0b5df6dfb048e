/*
 * Stands in for the node link, the capture device and the kill switch, and records what the engine
 * asks of them. The link runs its own thread as the node: it waits for a welcome to arrive through
 * callRaw, hands the scripted reply to the callback, then pushes data packets and may close the
 * link. Flags guarded by mu_ carry events between the callers and that thread, with cv_ waking
 * whoever waits. The device and the kill switch have no thread and just count or list calls.
 */
#include "engine/fakes.h"

namespace veyra::engine::testing {

FakeLink::FakeLink(NodeScript script, transport::CommandCallback callback)
    : script_(std::move(script)), callback_(std::move(callback)) {
  // Started in the body, after all members the loop reads have been built.
  node_ = std::jthread([this](std::stop_token stop) { nodeLoop(stop); });
}

FakeLink::~FakeLink() {
  Close();
  // Assigning an empty jthread requests stop and joins, so the loop has ended before the other
  // members are destroyed.
  node_ = {};
}

void FakeLink::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool FakeLink::closed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakeLink::Attach(transport::BatchSink* sink) { sink_.Attach(sink); }

Status FakeLink::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
  return {};
}

Status FakeLink::Write(const transport::PacketBatch& batch) {
  if (closed()) return Error("use of closed connection");
  int n = 0;
  for (const auto& p : batch)
    if (p.text() == "ping") ++n;
  pings_ += n;
  // The answer holds as many pings as the batch did and is delivered on the writer's own thread:
  // "ping", "x", "ping" adds 2 to pings_ and returns two packets.
  if (n > 0 && script_.answerPings) deliver(transport::PacketBatch(n, framereader::Packet::Copy("ping")));
  return {};
}

std::vector<std::string> FakeLink::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

Status FakeLink::callRaw(std::string_view cmd, std::string_view rawData) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error("use of closed connection");
    calls_.push_back(std::string(cmd) + " " + std::string(rawData));
    // Without a scripted reply the call is still recorded and succeeds, but the node stays silent,
    // which is how a test gets an unanswered welcome. It also means nodeLoop finds a reply to
    // dereference once welcomed_ is set.
    if (cmd == "welcome" && script_.welcomeReply) welcomed_ = true;
  }
  cv_.notify_all();
  return {};
}

void FakeLink::deliver(transport::PacketBatch batch) {
  (void)sink_.With([&](transport::BatchSink& sink) { return sink.Take(batch); }, Status{});
}

// The node's side: answers the registration, pushes traffic, closes when told to.
void FakeLink::nodeLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return welcomed_ || closed_; }) || closed_) return;
  // The callback and deliver run without mu_, so code they reach may call closed() or calls()
  // without deadlock.
  lock.unlock();
  (void)callback_("welcome", *script_.welcomeReply);
  const auto welcomedAt = std::chrono::steady_clock::now();
  const auto step = script_.trafficEvery.count() > 0 ? script_.trafficEvery : std::chrono::milliseconds(20);
  lock.lock();
  for (;;) {
    // A timeout is the normal tick here. closeAfter is checked once per tick, so the close can
    // come up to about one step late.
    if (cv_.wait_for(lock, stop, step, [&] { return closed_; }) || stop.stop_requested()) return;
    if (script_.closeAfter.count() > 0 && std::chrono::steady_clock::now() - welcomedAt >= script_.closeAfter) {
      closed_ = true;
      cv_.notify_all();
      return;
    }
    if (script_.trafficEvery.count() > 0) {
      lock.unlock();
      deliver(transport::PacketBatch{framereader::Packet::Copy("data")});
      lock.lock();
    }
  }
}

Status FakeTun::PruneRoutingRules(const brain::Brain&) {
  ++prunes;
  return {};
}

void FakeTun::Close() {
  ++closes;
  stops_.Offer(std::nullopt);
}

Status FakeTun::Run(std::stop_token, std::string_view, const brain::Brain*, capture::Counters, bool, std::uint16_t) {
  ++runs;
  // A failing run is counted but leaves the stop slot as it was.
  if (runError) return Error(*runError);
  stops_.Reset();  // a fresh slot per run
  return {};
}

Status FakeTun::TunnelUp(std::string_view tunnelAddr) {
  std::lock_guard lock(mu_);
  tunnelUps_.emplace_back(tunnelAddr);
  if (tunnelUpError) return Error(*tunnelUpError);
  return {};
}

Status FakeTun::Wait() {
  ++waits;
  (void)stops_.Take();
  return {};
}

Status FakeTun::Write(const capture::PacketBatch&) { return {}; }

std::vector<std::string> FakeTun::tunnelUps() {
  std::lock_guard lock(mu_);
  return tunnelUps_;
}

namespace {
std::string joined(std::span<const std::string> nodes) {
  std::string out;
  for (const auto& n : nodes) out += (out.empty() ? "" : ",") + n;
  return out;
}
}  // namespace

Status FakeKillSwitch::Engage(std::span<const std::string> nodes) {
  std::lock_guard lock(mu_);
  engaged_ = true;
  calls_.push_back("engage " + joined(nodes));
  return {};
}

Status FakeKillSwitch::AllowNodes(std::span<const std::string> nodes) {
  std::lock_guard lock(mu_);
  // While not engaged the request succeeds and leaves no record.
  if (engaged_) calls_.push_back("nodes " + joined(nodes));
  return {};
}

Status FakeKillSwitch::Release() {
  std::lock_guard lock(mu_);
  engaged_ = false;
  calls_.push_back("release");
  return {};
}

bool FakeKillSwitch::engaged() const {
  std::lock_guard lock(mu_);
  return engaged_;
}

std::vector<std::string> FakeKillSwitch::take() {
  std::lock_guard lock(mu_);
  return std::exchange(calls_, {});
}

}  // namespace veyra::engine::testing
