#include "engine/core.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "bootstrapdns/bootstrapdns.h"
#include "buildsettings/build_settings.h"
#include "helpers/addr.h"
#include "log/log.h"
#include "networkchecker/networkchecker.h"
#include "tcpclient/tcpclient.h"

namespace veyra::engine {

namespace {

constexpr std::string_view kRunFile = "run.fl";

std::vector<Entry> parseBuiltinNodes() {
  std::vector<Entry> nodes;
  for (const std::string& item : SplitAll(buildsettings::kBuiltinNodes, ';')) {
    const auto fields = SplitAll(item, ':');
    if (fields.size() >= 3) nodes.push_back(Entry{fields[0], fields[1], fields[2]});
  }
  return nodes;
}

Result<std::unique_ptr<transport::Transport>> dialNode(std::stop_token ctx, TransportKind kind, const Node& node,
                                                       transport::CommandCallback callback) {
  switch (kind) {
    case TransportKind::post: {
      auto link = tcpclient::TcpClient::New(ctx, node.Ip, node.Domain, "/sync/upload", std::move(callback));
      if (!link) return link.error();
      return std::unique_ptr<transport::Transport>(std::move(*link));
    }
    case TransportKind::websocket: return Error("websocket transport is not available in this build");
    case TransportKind::quic: return Error("quic transport is not available in this build");
  }
  return Error("unknown transport");
}

}  // namespace

TransportChoice chooseTransport(std::string_view configured, const Node& node) {
  if (configured == "quic" && node.AllowQuic) return {TransportKind::quic, "quic"};
  if (configured == "websocket" && node.AllowWebsocket) return {TransportKind::websocket, "websocket"};
  if (node.AllowPost) return {TransportKind::post, "http_post"};
  if (node.AllowWebsocket) return {TransportKind::websocket, "websocket"};
  if (node.AllowQuic) return {TransportKind::quic, "quic"};
  return {TransportKind::post, ""};
}

Deps Deps::Defaults(config::Store& store) {
  Deps d;
  d.store = &store;
  d.builtinNodes = parseBuiltinNodes();
  const auto hosts = networkchecker::DefaultHosts();
  d.checkHosts.assign(hosts.begin(), hosts.end());
  d.dial = dialNode;
  d.fastest = [](std::span<const Entry> entries) { return fastping::FastestDomain(entries); };
  d.fetchBootstrap = [] {
    return bootstrapdns::FetchAndDecode(buildsettings::kBootstrapDomain, buildsettings::kSealingKey);
  };
  d.exitProcess = [](int code) {
    log::Flush();
    std::fflush(nullptr);
    std::_Exit(code);
  };
  return d;
}

Core::Core(std::stop_token ctx, std::unique_ptr<capture::OsTun> osTun, system::Info info, Deps deps)
    : ctx_(ctx), osTun_(std::move(osTun)), systemInfo_(std::move(info)), deps_(std::move(deps)), store_(*deps_.store) {}

Result<std::unique_ptr<Core>> Core::New(std::stop_token ctx, std::unique_ptr<capture::OsTun> osTun,
                                        system::Info info, Deps deps) {
  std::unique_ptr<Core> c(new Core(ctx, std::move(osTun), std::move(info), std::move(deps)));
  if (c->deps_.installLogger) {
    c->streamSink_ = log::AddJsonSink(c->logStream_.Writer());
    log::SetMinLevel(log::Level::debug);
    log::SetConsole(true);
  }
  c->restoreState();

  c->brain_ = brain::New(c->store_, c->deps_.checkHosts);
  if (!c->brain_) return Error::wrap("init brain error", Error("routing brain unavailable"));

  const config::Config cfg = c->store_.Snapshot();
  if (cfg.Socks5Enabled) {
    if (auto st = c->runSocks5Server(static_cast<std::uint16_t>(cfg.Socks5Port)); !st)
      log::error("start socks5 server error", {log::Err(st.error())});
  }

  c->shutdownWatcher_ = std::jthread([core = c.get()](std::stop_token own) {
    std::mutex m;
    std::condition_variable_any cv;
    auto wake = [&] {
      { std::lock_guard lock(m); }
      cv.notify_all();
    };
    std::stop_callback onCtx(core->ctx_, wake);
    std::unique_lock lock(m);
    cv.wait(lock, own, [&] { return core->ctx_.stop_requested(); });
    lock.unlock();
    if (!core->ctx_.stop_requested()) return;
    core->osTun_->Close();
    core->closeTransport();
    core->stopSocks5Server();
  });

  if (c->deps_.serveApi) {
    auto api = cmdapi::Server::Start([core = c.get()](const cmdapi::Request& r) { return core->HandleCommand(r); },
                                     c->deps_.api);
    if (!api) log::fatal("start local server error", {log::Err(api.error())});
    c->api_ = std::move(*api);
  }
  return c;
}

Core::~Core() {
  api_.reset();
  shutdownWatcher_ = {};
  osTun_->Close();
  closeTransport();
  reapWatchers(true);
  stopSocks5Server();
}

std::uint16_t Core::apiPort() const { return api_ ? api_->port() : 0; }

void Core::restoreState() {
  auto content = store_.ReadFile(kRunFile);
  paused_.store(!(content && *content == "1"));
}

void Core::pause() {
  (void)store_.WriteFile(kRunFile, "0");
  paused_.store(true);
  reloadForUser();
}

void Core::resume() {
  (void)store_.WriteFile(kRunFile, "1");
  paused_.store(false);
  reloadForUser();
}

void Core::StartTunnel() {
  resetStats();
  resume();
}

void Core::StopTunnel() {
  resetStats();
  pause();
}

void Core::resetStats() {
  stats_.inputTraffic.store(0);
  stats_.outputTraffic.store(0);
  stats_.dnsQueries.store(0);
  stats_.dnsLockDomains.store(0);
  std::lock_guard lock(stats_.startedMu);
  stats_.started = std::chrono::system_clock::now();
}

bool Core::isConnected() const {
  std::lock_guard lock(connectedMu_);
  return connected_;
}

void Core::setConnected(bool connected) {
  std::lock_guard lock(connectedMu_);
  connected_ = connected;
}

std::optional<Node> Core::bestNode() const {
  std::lock_guard lock(bestNodeMu_);
  return bestNode_;
}

void Core::setBestNode(std::optional<Node> node) {
  nodeHash_.store(node ? helpers::NodeHash(node->Ip) : std::string());
  nodeCountry_.store(node ? node->Country : std::string());
  std::lock_guard lock(bestNodeMu_);
  bestNode_ = std::move(node);
}

std::pair<std::string, std::string> Core::NodeSnapshot() const { return {nodeHash_.load(), nodeCountry_.load()}; }

std::shared_ptr<transport::Transport> Core::currentTransport() const {
  std::lock_guard lock(transportMu_);
  return transport_;
}

void Core::closeTransport() {
  if (auto link = currentTransport()) link->Close();
}

void Core::startWatcher(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([body = std::move(body), done] {
    body();
    done->store(true);
  });
  std::lock_guard lock(watchersMu_);
  watchers_.push_back(Watcher{std::move(done), std::move(thread)});
}

// Joins the watchers that have finished (all of them when `all`).
void Core::reapWatchers(bool all) {
  std::vector<Watcher> finished;
  {
    std::lock_guard lock(watchersMu_);
    for (auto it = watchers_.begin(); it != watchers_.end();) {
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = watchers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // jthread joins on destruction, outside the lock.
}

void Core::WaitWatchers(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    bool running = false;
    {
      std::lock_guard lock(watchersMu_);
      for (const auto& w : watchers_) running = running || !w.done->load();
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Status Core::runSocks5Server(std::uint16_t port) {
  if (systemInfo_.DeviceType == "router") return {};
  auto server = socks5::Server::Start(port, deps_.socks);
  if (!server) return server.error();
  std::lock_guard lock(socksMu_);
  socks5Listener_ = std::move(*server);
  return {};
}

void Core::stopSocks5Server() {
  std::unique_ptr<socks5::Server> old;
  {
    std::lock_guard lock(socksMu_);
    old = std::move(socks5Listener_);
  }
  if (!old) return;
  if (auto st = old->Close(); !st) log::error("stop socks5 server error", {log::Err(st.error())});
}

}  // namespace veyra::engine
