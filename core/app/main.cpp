// veyra: the core. Runs until SIGINT or SIGTERM; --help, --version and --boot-kill-switch (the firewall
// rules at boot, before the core itself starts) answer and exit.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "buildsettings/build_settings.h"
#include "capture/divert.h"
#include "capture/tun.h"
#include "concurrency/one_slot.h"
#include "config/config.h"
#include "engine/core.h"
#include "engine/reconnect.h"
#include "killswitch/killswitch.h"
#include "log/log.h"
#include "system/system.h"

using namespace veyra;

namespace {

// The process context: stopped by the first SIGINT or SIGTERM. Signals are taken synchronously by a
// thread of their own, so nothing runs in a signal handler.
class ProcessContext {
 public:
  ProcessContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);  // inherited by every thread started afterwards
    waiter_ = std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      source_.request_stop();
    });
  }
  ~ProcessContext() { waiter_.detach(); }
  std::stop_token token() const { return source_.get_token(); }
  // The same end as a signal's, asked for by the core itself.
  void requestStop() { source_.request_stop(); }

 private:
  sigset_t set_{};
  std::stop_source source_;
  std::thread waiter_;
};

// Until the core exists, events go to standard error as JSON lines.
class EarlyLog {
 public:
  EarlyLog()
      : sink_(log::AddJsonSink([](std::string_view line) {
          std::fwrite(line.data(), 1, line.size(), stderr);
          std::fflush(stderr);
        })) {
    log::SetConsole(false);
  }
  void end() { sink_ = log::SinkHandle(); }

 private:
  log::SinkHandle sink_;
};

constexpr std::string_view kUsage = R"(usage: veyra [--help] [--version] [--boot-kill-switch]

The core of the private network: finds a node, connects to it, captures this machine's traffic and serves
the command API on 127.0.0.1:52789. Runs until SIGINT or SIGTERM (which restore the routes).

Environment:
  APPDATA           the storage folder is APPDATA/Veyra (else XDG_CONFIG_HOME/Veyra, else
                    $HOME/.config/Veyra)
  LC_ALL, LC_MESSAGES, LANG
                    the locale reported at registration

Options:
  -h, --help        show this help and exit
  -V, --version     show the version and exit
  --boot-kill-switch
                    when the kill switch is on and the tunnel started, install its blocking rules
                    and exit (run at boot before any network is up; the core takes them over)
)";

// At boot, before any network is up: the kill switch's rules when the stored settings want them, so that
// nothing leaves between power-on and the core's first session. The core takes the rules over when it starts.
int BootKillSwitch() {
  EarlyLog early;
  config::Store store{std::string(buildsettings::kSealingKey)};
  if (auto st = store.Init(); !st) {
    log::error("init config failed", {log::Err(st.error())});
    return 1;
  }
  const auto run = store.ReadFile("run.fl");
  const bool started = run && *run == "1";
  if (!store.Snapshot().KillSwitch || !started) {
    log::info("kill switch not wanted at boot", {{"kill_switch", store.Snapshot().KillSwitch}, {"started", started}});
    return 0;
  }
  const auto killSwitch = killswitch::NewNft(std::string(routes::kTunName));
  if (auto st = killSwitch->Engage({}); !st) {
    log::error("kill switch error", {log::Err(st.error())});
    return 1;
  }
  log::info("kill switch engaged at boot");
  return 0;
}

// The command line, before anything else runs: nullopt to go on, else the exit status.
std::optional<int> HandleArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("veyra %.*s\n", int(buildsettings::kVersion.size()), buildsettings::kVersion.data());
      return 0;
    }
  }
  int stray = 1;  // the first argument that is not understood
  if (argc > 1 && std::string_view(argv[1]) == "--boot-kill-switch") {
    if (argc == 2) return BootKillSwitch();
    stray = 2;
  }
  if (argc > 1) {
    const std::string_view arg = argv[stray];
    std::fprintf(stderr, "veyra: %s '%s'\nTry 'veyra --help' for more information.\n",
                 arg.starts_with('-') ? "unknown option" : "unexpected argument", argv[stray]);
    return 2;
  }
  return std::nullopt;
}

// A device that cannot be made gives way to the TUN device for good: later starts use it until the user
// chooses again.
void FallBackToTun(config::Store& store) {
  store.Modify([](config::Config& c) { c.CaptureMethod = "tun"; });
  if (auto st = store.Save(); !st) log::error("save fallback capture method error", {log::Err(st.error())});
}

// The capture device the settings choose: "nfqueue" diverts packets through netfilter when this machine can;
// "windivert" names a facility this platform does not have; anything else is the TUN device.
std::unique_ptr<capture::OsTun> MakeDevice(config::Store& store, killswitch::KillSwitch* killSwitch,
                                           const system::Info& info) {
  const std::string method = store.Snapshot().CaptureMethod;
  if (method == "nfqueue") {
    auto device = capture::NewNfQueue(killSwitch);
    if (device) return std::move(*device);
    log::error("nfqueue unavailable, falling back to tun", {log::Err(device.error())});
    FallBackToTun(store);
  } else if (method == "windivert") {
    log::error("windivert unavailable, falling back to tun", {{"error", "windivert is not available on linux"}});
    FallBackToTun(store);
  }
  // A core on a router carries its LAN's traffic as well as its own.
  return capture::NewTun(killSwitch, info.DeviceType == "router");
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = HandleArguments(argc, argv)) return *status;

  ProcessContext ctx;
  EarlyLog early;

  system::Info info = system::CollectWelcome();

  config::Store store{std::string(buildsettings::kSealingKey)};
  if (auto st = store.Init(); !st) log::fatal("init config failed", {log::Err(st.error())});

  // The kill switch outlives the core: the core's last act on a clean exit is to release it.
  const auto killSwitch = killswitch::NewNft(std::string(routes::kTunName));
  std::unique_ptr<capture::OsTun> device = MakeDevice(store, killSwitch.get(), info);

  early.end();
  engine::Deps deps = engine::Deps::Defaults(store);
  deps.killSwitch = killSwitch.get();
  // A new capture method takes effect at the next start: the process ends as on SIGTERM (routes and rules
  // restored) but keeps the kill switch's rules, and the service manager starts it again.
  std::atomic<bool> restarting{false};
  deps.restartProcess = [&] {
    restarting.store(true);
    ctx.requestStop();
  };
  auto core = engine::Core::New(ctx.token(), std::move(device), std::move(info), std::move(deps));
  if (!core) log::fatal("init core error", {log::Err(core.error())});
  if (auto st = capture::RemoveLeftoverRoutes(); !st) log::error("remove leftover routes error", {log::Err(st.error())});
  if (auto st = capture::RemoveLeftoverCapture(); !st) log::error("remove leftover capture rule error", {log::Err(st.error())});

  std::promise<void> loopDone;
  std::future<void> loopEnded = loopDone.get_future();
  std::jthread loop([&](std::stop_token) {
    engine::ReconnectLoop(**core, ctx.token());
    loopDone.set_value();
  });

  concurrency::WaitForStop(ctx.token());

  log::info("stopping");
  // The stop has closed the device and the proxy; the session ends on its own and the device restores the
  // routes before the loop returns. The process waits a few seconds at most for that.
  loopEnded.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!restarting.load()) (*core)->Shutdown();
  log::Flush();
  std::fflush(nullptr);
  std::_Exit(0);
}
