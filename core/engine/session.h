// One session with one node: the transport, the capture device's hook-up, the pumps between them, the
// registration, the keepalive, and the end. The core creates a session per node connection and keeps
// the node selection, the verdict on how the session ended, the commands and the services.
//
// States (SessionState), moved forward only, by the session's own tasks:
//
//   dialing ──link open──▶ registering ──welcome answered──▶ up ──any end──▶ ending ──stopped──▶ ended
//      │                        │
//      └──dial failed──▶ ended  └──device, welcome or stop failure──▶ ending
//
// "status" reports from the state: link_up while up; tunnel_up while registering or up with the capture
// device running and redirecting the machine's traffic, that is once it took the tunnel address (a paused
// core runs sessions without it).
//
// Threads: Run is called by the reconnect loop and returns when the session has ended and everything it
// started has stopped. While up, two watchers wait for the link and for the device to end; the link's
// read task (node commands, and the pump to the machine) and the device's delivery task call into the
// session. The pumps are attached to the link and to the device when the session is up. Whatever path
// ends the session, its end closes the link and the device, detaches the pumps and then waits for both
// (through the watchers when they run), so no task of an ended session outlives Run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "capture/ostun.h"
#include "concurrency/one_slot.h"
#include "concurrency/task_set.h"
#include "dto/dto.h"
#include "transport/transport.h"

namespace veyra::engine {

struct Node {
  std::string Domain;
  std::string Ip;
  std::string Country;
  bool AllowWebsocket = false;
  bool AllowPost = false;
  bool AllowQuic = false;
  friend bool operator==(const Node&, const Node&) = default;
};

enum class TransportKind { post, websocket, quic };

struct TransportChoice {
  TransportKind kind;
  std::string_view name;  // "http_post", "websocket", "quic"; empty when the node allows none
};

// The transport after `tried` that the node allows, in the order chunked POST, WebSocket, QUIC; none when
// every allowed one was tried.
std::optional<TransportChoice> nextTransport(const Node& node, std::span<const TransportKind> tried);

// A transport that this build (or this platform) cannot make: the factory fails with this error, and the
// session moves on to the next transport the node allows.
Error TransportUnavailable(std::string_view name);
bool IsTransportUnavailable(const Error& err);

// Opens the session's transport to `node` (node.Ip is an IP address literal, node.Domain the TLS name).
using TransportFactory = std::function<Result<std::unique_ptr<transport::Transport>>(
    std::stop_token ctx, TransportKind kind, const Node& node, transport::CommandCallback callback)>;

enum class SessionState { dialing, registering, up, ending, ended };

// What a session needs from its core.
class SessionOwner {
 public:
  // The registration request as it would be sent now.
  virtual dto::RegisterClientRequest registerRequest() const = 0;
  // Takes a registration reply or status push from the node (merged into the stored record, node lists
  // saved); the merged record, or none when the data could not be read.
  virtual std::optional<dto::RegisterClientResponse> nodeReply(std::string_view cmd, std::string_view data) = 0;
  // The tunnel took its address; the client is in `clientCountry` (may be empty).
  virtual void tunnelReady(std::string_view clientCountry) = 0;
  // The node answered the registration.
  virtual void registered() = 0;
  // The transport could not be made in this build; later selections leave out nodes that allow nothing else.
  virtual void transportUnavailable(TransportKind kind) = 0;

 protected:
  ~SessionOwner() = default;
};

// How a session ended, for the core's verdict.
struct SessionEnd {
  Status failure;  // an error when the session never got up (dial, device, welcome)
  std::chrono::steady_clock::duration lasted{};  // from up to the end of the keepalive
  std::string localSetupError;  // the device could not take the tunnel address
  bool byUser = false;  // the user asked for a reload while the session ran (pause, resume, settings...)
};

struct SessionParams {
  std::stop_token ctx;
  // The node's IP address to dial and to keep out of the capture: its Ip, or for a node given by name
  // (a reserve node), the address the name resolved to. Logs still name the node by the hash of its Ip.
  std::string address;
  TransportFactory dial;
  std::chrono::milliseconds welcomeTimeout{5000};
  std::chrono::milliseconds keepaliveTick{200};
  SessionOwner* owner = nullptr;
  capture::OsTun* device = nullptr;
  concurrency::OneSlot* reload = nullptr;  // raised to end the session
  const std::atomic<std::uint64_t>* userReloads = nullptr;  // counts the reloads the user asked for
  const std::atomic<bool>* paused = nullptr;
  const brain::Brain* brain = nullptr;
  capture::Counters counters;
  bool proxyEnabled = false;
  std::uint16_t proxyPort = 0;
};

class Session {
 public:
  Session(SessionParams params, Node node, TransportChoice choice);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The whole session; returns once it has ended and all it started has stopped.
  SessionEnd Run();

  SessionState state() const { return state_.load(); }
  bool linkUp() const { return state() == SessionState::up; }
  bool tunnelUp() const {
    const SessionState s = state();
    return capturing_ && deviceRunning_.load() && redirecting_.load() &&
           (s == SessionState::registering || s == SessionState::up);
  }

 private:
  // Pump from the capture device to the node.
  struct ToNode final : framereader::BatchSink {
    Session& s;
    explicit ToNode(Session& session) : s(session) {}
    Status Take(framereader::PacketBatch& batch) override;
  };
  // Pump from the node to the capture device.
  struct ToMachine final : framereader::BatchSink {
    Session& s;
    explicit ToMachine(Session& session) : s(session) {}
    Status Take(framereader::PacketBatch& batch) override;
  };

  Result<std::optional<nlohmann::json>> nodeCommand(std::string_view cmd, std::string_view data);
  void keepalive();
  // Moves the state forward to `next`; a move backwards is ignored.
  void advance(SessionState next);
  // Stops the link and the device, detaches the pumps and waits for both.
  void finish();
  void waitLink();    // logs how the link ended
  void waitDevice();  // logs how the device ended

  const SessionParams p_;
  const Node node_;
  TransportChoice choice_;  // changed only by Run, before the link's tasks start
  const std::string nodeHash_;
  const bool capturing_;  // the core was not paused when the session began: the device runs
  std::uint64_t userReloadsAtStart_ = 0;

  // Members are destroyed in reverse order: the watchers first (they wait for the link and the device),
  // then the link (its read task calls nodeCommand and toMachine_), and only then what those tasks use.
  std::atomic<SessionState> state_{SessionState::dialing};
  std::atomic<bool> deviceRunning_{false};
  std::atomic<bool> redirecting_{false};  // the device took the tunnel address and redirects the traffic
  concurrency::OneSlot welcome_;
  std::atomic<std::int32_t> packetSeen_{0};
  std::mutex setupErrMu_;
  std::string localSetupErr_;  // guarded by setupErrMu_
  ToNode toNode_{*this};
  ToMachine toMachine_{*this};
  std::shared_ptr<transport::Transport> link_;
  bool linkWatched_ = false;    // a watcher waits for the link (Run's thread only)
  bool deviceWatched_ = false;  // a watcher waits for the device (Run's thread only)
  concurrency::TaskSet watchers_;
};

}  // namespace veyra::engine
