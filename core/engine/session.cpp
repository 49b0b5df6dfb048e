#include "engine/session.h"

#include <algorithm>
#include <utility>
#include <vector>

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

std::optional<TransportChoice> nextTransport(const Node& node, std::span<const TransportKind> tried) {
  const TransportChoice order[] = {{TransportKind::post, "http_post"},
                                   {TransportKind::websocket, "websocket"},
                                   {TransportKind::quic, "quic"}};
  for (const TransportChoice& c : order) {
    const bool allowed = c.kind == TransportKind::post        ? node.AllowPost
                         : c.kind == TransportKind::websocket ? node.AllowWebsocket
                                                              : node.AllowQuic;
    if (allowed && std::find(tried.begin(), tried.end(), c.kind) == tried.end()) return c;
  }
  return std::nullopt;
}

namespace {
constexpr std::string_view kUnavailable = " transport is not available in this build";
}  // namespace

Error TransportUnavailable(std::string_view name) { return Error(std::string(name) + std::string(kUnavailable)); }

bool IsTransportUnavailable(const Error& err) {
  const std::string& m = err.message();
  return m.size() >= kUnavailable.size() && m.compare(m.size() - kUnavailable.size(), kUnavailable.size(), kUnavailable) == 0;
}

Session::Session(SessionParams params, Node node, TransportChoice choice)
    : p_(std::move(params)),
      node_(std::move(node)),
      choice_(choice),
      nodeHash_(helpers::NodeHash(node_.Ip)),
      capturing_(!p_.paused->load()) {}

Session::~Session() { finish(); }

void Session::advance(SessionState next) {
  SessionState current = state_.load();
  while (current < next && !state_.compare_exchange_weak(current, next)) {
  }
}

Status Session::ToNode::Take(framereader::PacketBatch& batch) {
  if (auto st = s.link_->Write(batch); !st) return Error::wrap("write to transport error", st.error());
  return {};
}

Status Session::ToMachine::Take(framereader::PacketBatch& batch) {
  s.packetSeen_.store(1);
  if (s.p_.paused->load()) return {};
  if (auto st = s.p_.device->Write(batch); !st) return Error::wrap("write to tun error", st.error());
  return {};
}

SessionEnd Session::Run() {
  SessionEnd end;
  // Reloads raised before this session belong to the one before; a reload the user asks for from now on
  // ends this one, also when it comes while the session is still registering.
  userReloadsAtStart_ = p_.userReloads->load();
  p_.reload->Take();
  auto fail = [&](Error err) {
    finish();
    end.failure = std::move(err);
    return end;
  };
  log::info("node try connect", {{"node", nodeHash_}, {"transport", choice_.name}});
  Node target = node_;
  if (!p_.address.empty()) target.Ip = p_.address;
  // A transport this build cannot make is named once in the log, and the next one the node allows is tried.
  std::vector<TransportKind> tried;
  Result<std::unique_ptr<transport::Transport>> dialed = Error("no transport");
  for (;;) {
    dialed = p_.dial(p_.ctx, choice_.kind, target, [this](std::string_view cmd, std::string_view data) {
      return nodeCommand(cmd, data);
    });
    if (dialed || !IsTransportUnavailable(dialed.error())) break;
    p_.owner->transportUnavailable(choice_.kind);
    if (tried.empty()) {
      log::warn("transport is not available, trying the next one the node allows",
                {{"node", nodeHash_}, {"transport", choice_.name}, log::Err(dialed.error())});
    }
    tried.push_back(choice_.kind);
    const auto next = nextTransport(node_, tried);
    if (!next) break;
    choice_ = *next;
  }
  if (!dialed) return fail(Error::wrap("run transport error", dialed.error()));
  link_ = std::move(*dialed);
  advance(SessionState::registering);
  log::info("node has been successfully connected", {{"node", nodeHash_}, {"transport", choice_.name}});

  if (capturing_) {
    if (auto st = p_.device->Run(p_.ctx, target.Ip, p_.brain, p_.counters, p_.proxyEnabled, p_.proxyPort); !st)
      return fail(Error::wrap("run os tun error", st.error()));
    deviceRunning_.store(true);
    log::info("tun has been successfully connected");
  }

  welcome_.Take();
  if (auto st = link_->Call("welcome", dto::ToJson(p_.owner->registerRequest())); !st)
    return fail(Error::wrap("welcome error", st.error()));
  log::info("send welcome message");

  switch (welcome_.WaitUntil(std::chrono::steady_clock::now() + p_.welcomeTimeout, p_.ctx)) {
    case concurrency::OneSlot::Woke::stopped:
      return fail(Error("context canceled"));  // the process is ending: the device still restores the routes
    case concurrency::OneSlot::Woke::timeout:
      return fail(Error::format("welcome response timeout after {}", durationText(p_.welcomeTimeout)));
    case concurrency::OneSlot::Woke::signal:
      break;
  }

  advance(SessionState::up);
  link_->Attach(&toMachine_);
  if (capturing_) p_.device->Attach(&toNode_);

  // A reload the user asked for while the session registered ends it now; so do the watchers' signals, even
  // when they come before the keepalive starts (a device that failed to take the tunnel address stops at once).
  if (p_.userReloads->load() != userReloadsAtStart_) p_.reload->Raise();
  p_.owner->registered();
  // A watcher that could not start ends the session; finish then waits for what it would have waited for.
  auto watch = [this](std::function<void()> body) {
    if (auto st = watchers_.Start(std::move(body)); !st) {
      log::error("session watcher error", {log::Err(st.error())});
      p_.reload->Raise();
      return false;
    }
    return true;
  };
  linkWatched_ = watch([this] {
    waitLink();
    advance(SessionState::ending);
    p_.reload->Raise();
  });
  if (capturing_) {
    deviceWatched_ = watch([this] {
      waitDevice();
      advance(SessionState::ending);
      p_.reload->Raise();
    });
  }

  const auto began = std::chrono::steady_clock::now();
  {
    std::stop_callback onStop(p_.ctx, [this] { p_.reload->Raise(); });
    keepalive();
  }
  end.lasted = std::chrono::steady_clock::now() - began;
  end.byUser = p_.userReloads->load() != userReloadsAtStart_;
  finish();
  std::lock_guard lock(setupErrMu_);
  end.localSetupError = localSetupErr_;
  return end;
}

// Ends when the reload signal is raised or when nothing at all came from the node for four ticks; pings
// go out on the first three ticks of a silent window, never while traffic flows.
void Session::keepalive() {
  auto next = std::chrono::steady_clock::now() + p_.keepaliveTick;
  int ticks = 0;
  for (;;) {
    if (p_.reload->WaitUntil(next) == concurrency::OneSlot::Woke::signal) break;
    next += p_.keepaliveTick;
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
      if (auto st = link_->Write(pingBatch()); !st) {
        log::error("keepalive write error", {log::Err(st.error())});
        break;
      }
    }
  }
  advance(SessionState::ending);
  log::info("keepalive exit");
}

void Session::waitLink() {
  if (auto st = link_->Wait(); !st) log::error("transport close with error", {log::Err(st.error())});
}

void Session::waitDevice() {
  if (auto st = p_.device->Wait(); !st) log::error("os tun close with error", {log::Err(st.error())});
  deviceRunning_.store(false);
  redirecting_.store(false);
}

// Every end of a session comes here (Run's failures, the keepalive's end, the destructor): once it returns,
// no task of the session's link or device runs and nothing reaches the owner from them.
void Session::finish() {
  if (state() == SessionState::ended) return;
  advance(SessionState::ending);
  const bool deviceStarted = deviceRunning_.load();
  if (deviceStarted) p_.device->Close();
  // Shuts the connection: the link's read task ends without acting on anything more from the node, and a
  // pump blocked in a write to the node returns.
  if (link_) link_->Close();
  // The pumps are detached before anything is waited for: no delivery into them runs once these return.
  if (link_) link_->Attach(nullptr);
  if (capturing_) p_.device->Attach(nullptr);
  // The watchers return once what they wait for has ended; what no watcher waits for is waited for here.
  watchers_.StopAll();
  if (link_ && !linkWatched_) waitLink();
  if (deviceStarted && !deviceWatched_) waitDevice();
  deviceRunning_.store(false);
  redirecting_.store(false);
  advance(SessionState::ended);
}

Result<std::optional<nlohmann::json>> Session::nodeCommand(std::string_view cmd, std::string_view data) {
  if (cmd != "welcome" && cmd != "status") return std::optional<nlohmann::json>();
  const std::optional<dto::RegisterClientResponse> info = p_.owner->nodeReply(cmd, data);
  if (!info) return std::optional<nlohmann::json>();
  if (deviceRunning_.load() && !p_.paused->load()) {
    if (auto st = p_.device->TunnelUp(info->InterfaceIp); !st) {
      redirecting_.store(false);
      log::error("tun setup error", {log::Err(st.error())});
      {
        std::lock_guard lock(setupErrMu_);  // the first failure is the cause; later pushes find the device closing
        if (localSetupErr_.empty()) localSetupErr_ = st.error().message();
      }
      p_.device->Close();
    } else {
      redirecting_.store(true);
      p_.owner->tunnelReady(info->ClientCountry);
    }
  }
  // The registration counts as answered once the device has taken the address (or failed to): the session
  // is never up while the machine's traffic still goes around the tunnel.
  if (cmd == "welcome") welcome_.Raise();
  return std::optional<nlohmann::json>();
}

}  // namespace veyra::engine
