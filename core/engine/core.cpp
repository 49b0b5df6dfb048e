#include "engine/core.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "bootstrapdns/bootstrapdns.h"
#include "buildsettings/build_settings.h"
#include "helpers/addr.h"
#include "log/log.h"
#include "networkchecker/networkchecker.h"
#include "quicclient/quicclient.h"
#include "resolver/resolver.h"
#include "tcpclient/tcpclient.h"
#include "wsclient/wsclient.h"

namespace veyra::engine {

namespace {

constexpr std::string_view kRunFile = "run.fl";
// A node given by name is looked up within the time a transport has for its dial.
constexpr std::chrono::seconds kResolveTimeout{10};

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
    case TransportKind::websocket: {
      auto link = transport::WsClient::New(ctx, node.Ip, node.Domain, "/sync/data", std::move(callback));
      if (!link) return link.error();
      return std::unique_ptr<transport::Transport>(std::move(*link));
    }
    case TransportKind::quic: {
      auto link = transport::QuicClient::New(ctx, node.Ip, node.Domain, std::move(callback));
      if (!link) return link.error();
      return std::unique_ptr<transport::Transport>(std::move(*link));
    }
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
  d.resolveNode = [](std::stop_token ctx, std::string_view host) {
    return resolver::NodeAddress(host, std::chrono::steady_clock::now() + kResolveTimeout, std::move(ctx));
  };
  d.fastest = [](std::span<const Entry> entries, const fastping::Measured& measured) {
    return fastping::FastestDomain(entries, {}, measured);
  };
  d.fetchBootstrap = [] {
    return bootstrapdns::FetchAndDecode(buildsettings::kBootstrapDomain, buildsettings::kSealingKey);
  };
  d.restartProcess = [] {  // main gives the clean way; this is the last resort
    log::Flush();
    std::fflush(nullptr);
    std::_Exit(0);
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

  // The session ends itself on the stop (its waits watch the context); the device and the proxy are
  // closed here.
  c->onShutdown_.emplace(c->ctx_, std::function<void()>([core = c.get()] {
    core->osTun_->Close();
    core->stopSocks5Server();
  }));

  if (c->deps_.serveApi) {
    // A desktop core serves the programs of its own machine; a core on a router serves its LAN.
    cmdapi::Options apiOptions = c->deps_.api;
    if (c->systemInfo_.DeviceType == "router") {
      apiOptions.audience = cmdapi::Audience::lan;
      if (!apiOptions.wan_side) {
        apiOptions.wan_side = [](const boost::asio::ip::address& peer) {
          return !system::onLanSide(peer.to_string());
        };
      }
    } else {
      apiOptions.audience = cmdapi::Audience::machine;
    }
    auto api = cmdapi::Server::Start([core = c.get()](const cmdapi::Request& r) { return core->HandleCommand(r); },
                                     std::move(apiOptions));
    if (!api) log::fatal("start local server error", {log::Err(api.error())});
    c->api_ = std::move(*api);
  }
  // Only once the command API's port is ours: a second copy of the core never gets this far.
  c->applyKillSwitch();
  return c;
}

Core::~Core() {
  api_.reset();
  onShutdown_.reset();
  osTun_->Close();
  stopSocks5Server();
  // The last session's link may still be handing over a node command, which reaches the brain: the session
  // (and with it the link and its task) goes while everything else is still there.
  std::shared_ptr<Session> last;
  {
    std::lock_guard lock(sessionMu_);
    last = std::move(session_);
  }
  last.reset();
  // A write still waiting is done now rather than lost.
  saver_.Stop();
  saveIfWanted();
}

std::uint16_t Core::apiPort() const { return api_ ? api_->port() : 0; }

void Core::restoreState() {
  auto content = store_.ReadFile(kRunFile);
  paused_.store(!(content && *content == "1"));
}

void Core::pause() {
  (void)store_.WriteFile(kRunFile, "0");
  paused_.store(true);
  applyKillSwitch();
  reloadForUser();
}

// The kill switch's rules are in force before the session of the started tunnel begins.
void Core::resume() {
  (void)store_.WriteFile(kRunFile, "1");
  paused_.store(false);
  applyKillSwitch();
  reloadForUser();
}

void Core::applyKillSwitch() {
  if (!deps_.killSwitch) return;
  const bool wanted = store_.Snapshot().KillSwitch && !paused_.load();
  if (wanted) {
    std::vector<std::string> nodes;
    if (auto node = bestNode()) nodes.push_back(node->Ip);
    if (auto st = deps_.killSwitch->Engage(nodes); !st) {
      log::error("kill switch error", {log::Err(st.error())});
      return;
    }
    log::info("kill switch engaged");
    return;
  }
  if (auto st = deps_.killSwitch->Release(); !st) {
    log::error("kill switch error", {log::Err(st.error())});
    return;
  }
  log::debug("kill switch released");
}

void Core::Shutdown() {
  if (!deps_.killSwitch) return;
  if (auto st = deps_.killSwitch->Release(); !st) log::error("kill switch error", {log::Err(st.error())});
}

Result<std::optional<fastping::Result>> Core::fastest(std::span<const Entry> list, const fastping::Measured& measured) {
  if (deps_.killSwitch) {
    std::vector<std::string> ips;
    for (const auto& e : list) ips.push_back(e.Ip);
    if (auto st = deps_.killSwitch->AllowNodes(ips); !st) log::error("kill switch error", {log::Err(st.error())});
  }
  return deps_.fastest(list, measured);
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

std::shared_ptr<Session> Core::currentSession() const {
  std::lock_guard lock(sessionMu_);
  return session_;
}

bool Core::isConnected() const {
  auto s = currentSession();
  return s && s->linkUp();
}

bool Core::tunUp() const {
  auto s = currentSession();
  return s && s->tunnelUp();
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

Status Core::Run() {
  lastRegistered_.store(false);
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

// One session with the selected node, and the verdict on how it ended: a session that lasted the
// quick-drop time, or that a pause or a user command ended, is fine; a quick drop quarantines the node
// unless the local device was at fault.
Status Core::runSession() {
  const std::optional<Node> chosen = bestNode();
  if (!chosen) return Error::wrap("run transport error", Error("no node selected"));
  const Node& node = *chosen;
  const config::Config cfg = store_.Snapshot();
  // Every transport dials an IP address: a node given by name (a reserve node) is looked up here, once for
  // the session; the kill switch and the capture device get the same address.
  std::string address = node.Ip;
  if (deps_.resolveNode) {
    auto resolved = deps_.resolveNode(ctx_, node.Ip);
    if (!resolved) return Error::wrap("run transport error", Error::wrap("resolve node error", resolved.error()));
    address = std::move(*resolved);
  }
  if (deps_.killSwitch) {
    const std::string ips[] = {address};
    if (auto st = deps_.killSwitch->AllowNodes(ips); !st) log::error("kill switch error", {log::Err(st.error())});
  }

  SessionParams params;
  params.ctx = ctx_;
  params.address = std::move(address);
  params.dial = deps_.dial;
  params.welcomeTimeout = deps_.welcomeTimeout;
  params.keepaliveTick = deps_.keepaliveTick;
  params.owner = this;
  params.device = osTun_.get();
  params.reload = &needReloadCh_;
  params.userReloads = &userReloads_;
  params.paused = &paused_;
  params.brain = brain_.get();
  params.counters = {&stats_.inputTraffic, &stats_.outputTraffic, &stats_.dnsQueries, &stats_.dnsLockDomains};
  params.proxyEnabled = cfg.Socks5Enabled;
  params.proxyPort = static_cast<std::uint16_t>(cfg.Socks5Port);
  auto session = std::make_shared<Session>(std::move(params), node, chooseTransport(cfg.Transport, node));
  {
    std::lock_guard lock(sessionMu_);
    session_ = session;
  }
  const SessionEnd end = session->Run();
  if (!end.failure) return end.failure;

  // A device that could not take the tunnel address is this machine's fault, and trying again at once
  // fails the same way: the reconnect loop pauses as after a session that never registered.
  if (!end.localSetupError.empty()) lastRegistered_.store(false);
  // A process that is stopping (a signal, a new capture method) ended the session itself: nobody to blame.
  if (end.lasted >= deps_.quickDrop || paused_.load() || end.byUser || ctx_.stop_requested()) return {};
  if (!end.localSetupError.empty()) {
    log::warn("local tun setup failed, node is not quarantined", {{"reason", end.localSetupError}});
    return Error::format("local tun setup failed: {}", end.localSetupError);
  }
  quarantine_.Add(node.Domain);
  lastDroppedNode_.store(node.Domain);
  log::warn("node dropped connection too quickly, quarantined", {{"node", helpers::NodeHash(node.Ip)}});
  return Error("connection was lost too quickly");
}

void Core::transportUnavailable(TransportKind kind) {
  unavailable_.fetch_or(1u << static_cast<unsigned>(kind));
}

bool Core::canDial(bool websocket, bool post, bool quic) const {
  // A node that allows nothing is dialled with chunked POST.
  if (!websocket && !post && !quic) post = true;
  const unsigned off = unavailable_.load();
  auto usable = [&](TransportKind k) { return (off & (1u << static_cast<unsigned>(k))) == 0; };
  return (post && usable(TransportKind::post)) || (websocket && usable(TransportKind::websocket)) ||
         (quic && usable(TransportKind::quic));
}

bool Core::pauseBeforeRetry(std::chrono::milliseconds d) {
  const std::uint64_t before = userReloads_.load();
  const auto deadline = std::chrono::steady_clock::now() + d;
  // The reload signal is raised by the user's commands and by nothing else between sessions.
  while (needReloadCh_.WaitUntil(deadline, ctx_) == concurrency::OneSlot::Woke::signal) {
    if (userReloads_.load() != before) return true;
  }
  return !ctx_.stop_requested();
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
