// The core: one session with one node at a time, the node selection before each session, the node
// commands during it, and the local services that drive it (command API, SOCKS5 proxy).
//
// Threads: the reconnect loop calls PreloadBestNode and Run (which runs one Session, see session.h); the
// command API serves each request on a task of its own and calls HandleCommand; a stop of the process
// context closes the capture device and the proxy from the thread that stops it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "bootstrapdns/entry.h"
#include "brain/brain.h"
#include "capture/ostun.h"
#include "cmdapi/cmdapi.h"
#include "config/config.h"
#include "dto/dto.h"
#include "concurrency/one_slot.h"
#include "concurrency/worker.h"
#include "engine/session.h"
#include "fastping/fastping.h"
#include "killswitch/killswitch.h"
#include "logstream/logstream.h"
#include "quarantine/quarantine.h"
#include "socks5/socks5.h"
#include "system/system.h"
#include "transport/transport.h"

namespace veyra::engine {

using Entry = bootstrapdns::Entry;

// The configured transport when the node allows it, else the first the node allows (chunked POST,
// WebSocket, QUIC), else chunked POST under an empty name.
TransportChoice chooseTransport(std::string_view configured, const Node& node);

// The fastest of the entries; every entry's measurement is told to `measured` as it is done.
using FastestFn = std::function<Result<std::optional<fastping::Result>>(std::span<const Entry> entries,
                                                                        const fastping::Measured& measured)>;
using BootstrapFn = std::function<Result<std::vector<std::string>>()>;

// What the core is built from besides the process context, the capture device and the machine
// description. Defaults() gives the product's wiring; tests replace parts.
struct Deps {
  config::Store* store = nullptr;  // initialised; outlives the core
  std::vector<Entry> builtinNodes;
  std::vector<std::string> checkHosts;
  TransportFactory dial;
  // The IP address of a node given by its Ip field, which holds a name for reserve nodes (an IP address
  // literal is returned as it is); none: Ip is dialled as it is.
  std::function<Result<std::string>(std::stop_token ctx, std::string_view host)> resolveNode;
  FastestFn fastest;
  BootstrapFn fetchBootstrap;
  bool serveApi = true;
  cmdapi::Options api;
  socks5::Options socks;
  // Ends the process cleanly for a restart with new settings: the session stops, the device restores the
  // routes and rules, the kill switch stays; the process then exits with status 0 and its service manager
  // starts it again. Returns at once. Called once the reply to the settings command has been written.
  std::function<void()> restartProcess;
  // The firewall side of the "kill_switch" setting; none: the setting has no effect (tests).
  killswitch::KillSwitch* killSwitch = nullptr;
  std::chrono::milliseconds welcomeTimeout{5000};
  std::chrono::milliseconds keepaliveTick{200};
  std::chrono::seconds quickDrop{60};
  bool installLogger = true;  // console + log stream for the process logger

  static Deps Defaults(config::Store& store);
};

struct Stats {
  std::atomic<std::uint64_t> inputTraffic{0};
  std::atomic<std::uint64_t> outputTraffic{0};
  std::atomic<std::uint64_t> dnsQueries{0};
  std::atomic<std::uint64_t> dnsLockDomains{0};
  std::mutex startedMu;
  std::chrono::system_clock::time_point started{};  // guarded by startedMu
};

// A small text shared between tasks.
class AtomicText {
 public:
  std::string load() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  void store(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// What the last node selection saw and chose, for the "selection" command. Candidates are named by their
// hash; their addresses are kept only to keep them out of every reply.
struct SelectionFacts {
  std::int64_t timeMs = 0;  // unix ms; 0: no selection yet
  std::string preferredCountry;
  std::string chosen;  // node hash, "" when none was chosen
  std::string reason;
  bool fallback = false;  // chosen from outside the preferred country
  struct Candidate {
    std::string hash;
    std::string country;
    std::string source;  // "stored", "bootstrap", "builtin", "reserve"
    std::vector<double> connectMs;
    bool banned = false;
    std::int64_t quarantineS = 0;  // seconds of quarantine left
    bool chosen = false;
    std::string note;
    std::string ip;  // never replied
  };
  std::vector<Candidate> candidates;
};

class Core final : private SessionOwner {
 public:
  // Creates the core and starts its background services: the log stream, the paused flag from run.fl,
  // the routing brain, the SOCKS5 proxy when enabled, the stop hook and the command API.
  static Result<std::unique_ptr<Core>> New(std::stop_token ctx, std::unique_ptr<capture::OsTun> osTun,
                                           system::Info info, Deps deps);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // One session with the selected node; returns when it ends. No error when it lasted the quick-drop
  // time or longer, or when a pause or resume ended it.
  Status Run();
  // Whether the last session that Run ran registered with its node and the capture device took the tunnel
  // address; the reconnect loop pauses before the next session when not.
  bool lastSessionRegistered() const { return lastRegistered_.load(); }
  // The reconnect loop's pause after a session that did not register: returns early, true, when the user
  // asks for a new session meanwhile (start, stop, new settings...); false when the process is stopping.
  bool pauseBeforeRetry(std::chrono::milliseconds d);
  // Chooses the node of the next session: "all nodes are banned", "no suitable node found".
  Status PreloadBestNode();
  std::vector<Entry> TakeAllNodes();
  // The facts of the last PreloadBestNode.
  SelectionFacts LastSelection() const;

  void StartTunnel();
  void StopTunnel();
  // A clean exit: the kill switch's rules go (a crash leaves them, on purpose).
  void Shutdown();
  // Whether the kill switch's rules are in force.
  bool killSwitchEngaged() const { return deps_.killSwitch && deps_.killSwitch->engaged(); }
  std::pair<std::string, std::string> NodeSnapshot() const;

  // One command of the command API: the reply's JSON text, and what is to happen once the client has it.
  cmdapi::Reply HandleCommand(const cmdapi::Request& request);
  // Installs this core's build on the home router over SSH (192.168.1.1:22, root, the password); blocks
  // until it ends. The password is used for the login only.
  Status routerInstallCore(std::string_view password);
  // Takes one command from the node (registration reply, status pushes) into the stored registration
  // record and the node lists; the session adds the tunnel address.
  Result<std::optional<nlohmann::json>> transportCommandCallback(std::string_view cmd, std::string_view data);

  // State, for the command API and tests.
  bool paused() const { return paused_.load(); }
  bool isConnected() const;
  bool tunUp() const;
  bool allBanned() const { return allBanned_.load(); }
  std::optional<Node> bestNode() const;
  std::string lastDroppedNode() const { return lastDroppedNode_.load(); }
  quarantine::Quarantine& quarantineList() { return quarantine_; }
  const brain::Brain* routingBrain() const { return brain_.get(); }
  // Raises the reload signal: the current session ends.
  void reload() { needReloadCh_.Raise(); }
  // Ends the current session for something the user did (pause, resume, a ban, new settings, new exit
  // choices): the node is not blamed for the short session.
  void reloadForUser() {
    userReloads_.fetch_add(1);
    needReloadCh_.Raise();
  }
  std::uint16_t apiPort() const;

  // The registration request as it would be sent now.
  dto::RegisterClientRequest buildRegisterRequest() const;

 private:
  Core(std::stop_token ctx, std::unique_ptr<capture::OsTun> osTun, system::Info info, Deps deps);

  Status runSession();
  std::shared_ptr<Session> currentSession() const;
  void setBestNode(std::optional<Node> node);
  void pause();
  void resume();
  void restoreState();
  void resetStats();
  // Puts the kill switch's rules in force while the setting is on and the tunnel started, and removes them
  // otherwise; rules an earlier run left are taken over or removed.
  void applyKillSwitch();
  // Ranks `list` with the fast ping, letting its nodes through the kill switch first; each measurement is
  // told to `measured`.
  Result<std::optional<fastping::Result>> fastest(std::span<const Entry> list, const fastping::Measured& measured = {});
  // The node list and where it came from ("stored", "bootstrap", "builtin").
  std::vector<Entry> takeAllNodes(std::string& source);
  void recordSelection(SelectionFacts facts);

  // SessionOwner.
  dto::RegisterClientRequest registerRequest() const override { return buildRegisterRequest(); }
  std::optional<dto::RegisterClientResponse> nodeReply(std::string_view cmd, std::string_view data) override;
  void tunnelReady(std::string_view clientCountry) override;
  void registered() override;
  void transportUnavailable(TransportKind kind) override;
  // Whether the node allows a transport that this build has not found unavailable.
  bool canDial(bool websocket, bool post, bool quic) const;

  // Writes config.json on the saver's thread; a write asked for while one is queued is the same write.
  void saveLater();
  void saveIfWanted();

  Status runSocks5Server(std::uint16_t port);
  void stopSocks5Server();

  // Command API handlers.
  nlohmann::json statusReply();
  nlohmann::json clientInfoReply();
  cmdapi::Reply settingsCommand(const std::optional<std::string>& data);
  std::string routingRulesCommand(const std::optional<std::string>& data);
  nlohmann::json banNode(const std::optional<std::string>& data);
  nlohmann::json unbanNode(const std::optional<std::string>& data);
  std::string explainCommand(const std::optional<std::string>& data);
  nlohmann::ordered_json connectionsReply();
  nlohmann::ordered_json ruleHitsReply();
  nlohmann::ordered_json selectionReply();

  Stats stats_;
  std::stop_token ctx_;
  std::unique_ptr<capture::OsTun> osTun_;
  std::atomic<bool> paused_{true};
  mutable std::mutex sessionMu_;  // guards session_ (the pointer, not the session)
  std::shared_ptr<Session> session_;  // the running or last session
  mutable std::mutex clientInfoMu_;
  dto::RegisterClientResponse clientInfo_;
  const system::Info systemInfo_;
  mutable std::mutex bestNodeMu_;
  std::optional<Node> bestNode_;
  AtomicText nodeHash_, nodeCountry_;
  quarantine::Quarantine quarantine_;
  AtomicText lastDroppedNode_;
  std::unique_ptr<brain::Brain> brain_;
  mutable std::mutex selectionMu_;
  SelectionFacts selection_;  // guarded by selectionMu_
  logstream::LogStream logStream_;
  concurrency::OneSlot needReloadCh_;
  std::atomic<std::uint64_t> userReloads_{0};  // reloads asked for by the user so far
  std::atomic<bool> allBanned_{false};
  std::atomic<unsigned> unavailable_{0};  // bits of the TransportKinds this build could not make
  std::atomic<bool> lastRegistered_{false};
  std::mutex socksMu_;  // guards socks5Listener_
  std::unique_ptr<socks5::Server> socks5Listener_;

  Deps deps_;
  config::Store& store_;
  std::atomic<bool> saveWanted_{false};
  concurrency::Worker<int> saver_{1, [this](int&) { saveIfWanted(); }};
  log::SinkHandle streamSink_;
  std::optional<std::stop_callback<std::function<void()>>> onShutdown_;
  std::unique_ptr<cmdapi::Server> api_;
};

}  // namespace veyra::engine
