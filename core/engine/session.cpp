// One session with one node: transport, capture device, registration, pumps, keepalive, and the verdict
// on how the session ended.
#include <exception>
#include <future>

#include "engine/core.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::engine {

namespace {

const framereader::PacketBatch& pingBatch() {
  static const framereader::PacketBatch batch{framereader::Packet::Copy("ping")};
  return batch;
}

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace

Status Core::Run() {
  // A fault inside the session must not end the process: it ends this session only.
  try {
    return runSession();
  } catch (const std::exception& e) {
    log::error("session fault", {{"err", e.what()}});
  } catch (...) {
    log::error("session fault", {{"err", "unknown"}});
  }
  return {};
}

Status Core::runSession() {
  // The device is shared by every session: the previous session's capture watcher must have seen it stop
  // and clean up before this session starts it again (its Close came from the previous keepalive).
  if (captureStopped_.valid()) captureStopped_.wait();
  reapWatchers(false);
  const std::int64_t gen = tunnelGen_.fetch_add(1) + 1;
  localSetupErr_.store({});

  const std::optional<Node> chosen = bestNode();
  if (!chosen) return Error::wrap("run transport error", Error("no node selected"));
  const Node& node = *chosen;
  const std::string hash = helpers::NodeHash(node.Ip);
  const config::Config cfg = store_.Snapshot();
  const TransportChoice choice = chooseTransport(cfg.Transport, node);
  log::info("node try connect", {{"node", hash}, {"transport", choice.name}});

  auto dialed = deps_.dial(ctx_, choice.kind, node, [this](std::string_view cmd, std::string_view data) {
    return transportCommandCallback(cmd, data);
  });
  if (!dialed) return Error::wrap("run transport error", dialed.error());
  std::shared_ptr<transport::Transport> link = std::move(*dialed);
  {
    std::lock_guard lock(transportMu_);
    transport_ = link;
  }
  log::info("node has been successfully connected", {{"node", hash}, {"transport", choice.name}});

  const bool wasPaused = paused_.load();
  if (!wasPaused) {
    capture::Counters counters{&stats_.inputTraffic, &stats_.outputTraffic, &stats_.dnsQueries,
                               &stats_.dnsLockDomains};
    if (auto st = osTun_->Run(ctx_, node.Ip, brain_.get(), counters, cfg.Socks5Enabled,
                              static_cast<std::uint16_t>(cfg.Socks5Port));
        !st) {
      link->Close();
      return Error::wrap("run os tun error", st.error());
    }
    log::info("tun has been successfully connected");
    tunUp_.store(true);
  }
  // Stops the device this session started, when the session ends before its watchers exist.
  auto stopDevice = [&] {
    if (wasPaused) return;
    tunUp_.store(false);
    osTun_->Close();
    if (auto st = osTun_->Wait(); !st) log::error("os tun close with error", {log::Err(st.error())});
  };

  const dto::RegisterClientRequest request = buildRegisterRequest();
  welcomeCh_.Take();
  if (auto st = link->Call("welcome", dto::ToJson(request)); !st) {
    stopDevice();
    link->Close();
    return Error::wrap("welcome error", st.error());
  }
  log::info("send welcome message");

  switch (welcomeCh_.WaitUntil(std::chrono::steady_clock::now() + deps_.welcomeTimeout, ctx_)) {
    case OneSlot::Woke::stopped:
      stopDevice();  // the process is ending: the device still restores the routes
      link->Close();
      return Error("context canceled");
    case OneSlot::Woke::timeout:
      stopDevice();
      link->Close();
      return Error::format("welcome response timeout after {}", durationText(deps_.welcomeTimeout));
    case OneSlot::Woke::signal:
      break;
  }

  lastDroppedNode_.store({});
  setConnected(true);

  // Pumps: batches pass through as they are, both ways.
  osTun_->OnReceive([link](framereader::PacketBatch& batch) -> Status {
    if (auto st = link->Write(batch); !st) return Error::wrap("write to transport error", st.error());
    return {};
  });
  link->OnReceive([this](framereader::PacketBatch& batch) -> Status {
    packetSeen_.store(1);
    if (paused_.load()) return {};
    if (auto st = osTun_->Write(batch); !st) return Error::wrap("write to tun error", st.error());
    return {};
  });

  // Signals raised before this point do not end the new session; those of its own watchers do, even when
  // they come before the keepalive starts (a device that failed to take the tunnel address stops at once).
  needReloadCh_.Take();
  reloadByUser_.store(false);
  startWatcher([this, link] {
    if (auto st = link->Wait(); !st) log::error("transport close with error", {log::Err(st.error())});
    setConnected(false);
    needReloadCh_.Raise();
  });
  // The capture watcher exists only when this session started the device: a device that is not running
  // has nothing to report, and a stop request it never answers must not end a later session.
  if (!wasPaused) {
    auto stopped = std::make_shared<std::promise<void>>();
    captureStopped_ = stopped->get_future().share();
    startWatcher([this, gen, stopped] {
      if (auto st = osTun_->Wait(); !st) log::error("os tun close with error", {log::Err(st.error())});
      if (tunnelGen_.load() == gen) tunUp_.store(false);
      stopped->set_value();
      needReloadCh_.Raise();
    });
  }

  const auto began = std::chrono::steady_clock::now();
  keepalive(*link);
  const bool byUser = reloadByUser_.exchange(false);
  if (std::chrono::steady_clock::now() - began >= deps_.quickDrop || paused_.load() || byUser) return {};

  if (std::string reason = localSetupErr_.load(); !reason.empty()) {
    log::warn("local tun setup failed, node is not quarantined", {{"reason", reason}});
    return Error::format("local tun setup failed: {}", reason);
  }
  quarantine_.Add(node.Domain);
  lastDroppedNode_.store(node.Domain);
  log::warn("node dropped connection too quickly, quarantined", {{"node", hash}});
  return Error("connection was lost too quickly");
}

// Ends when the reload signal is raised or when nothing at all came from the node for four ticks; pings
// go out on the first three ticks of a silent window, never while traffic flows.
void Core::keepalive(transport::Transport& link) {
  auto next = std::chrono::steady_clock::now() + deps_.keepaliveTick;
  int ticks = 0;
  for (;;) {
    if (needReloadCh_.WaitUntil(next) == OneSlot::Woke::signal) break;
    next += deps_.keepaliveTick;
    const std::int32_t seen = packetSeen_.load();
    if (++ticks == 4) {
      if (seen == 0) {
        log::error("keepalive seen timeout");
        break;
      }
      packetSeen_.store(0);
      ticks = 0;
      continue;
    }
    if (seen == 0) {
      if (auto st = link.Write(pingBatch()); !st) {
        log::error("keepalive write error", {log::Err(st.error())});
        break;
      }
    }
  }
  tunUp_.store(false);
  osTun_->Close();
  link.Close();
  log::info("keepalive exit");
}

}  // namespace veyra::engine
