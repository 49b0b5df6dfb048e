#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <span>

#include <gtest/gtest.h>

#include "engine/core.h"
#include "engine/fakes.h"
#include "engine/reconnect.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::engine {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeKillSwitch;
using testing::FakeLink;
using testing::FakeTun;
using testing::NodeScript;
using helpers::Addr16;

constexpr const char* kWelcome = R"({"interface_ip":"10.77.0.2/24","client_ip":"198.51.100.2","client_id":"c1",
  "client_location":"Amsterdam","node_country":"NL","node_city":"Amsterdam","client_country":"RU",
  "nodes":{"NL":["node1.lab.example:203.0.113.2","node2.lab.example:203.0.113.3","bad"],
           "DE":["node3.lab.example:203.0.113.4:extra"]},
  "cdns":["cdn.lab.example:pq","nocolon"],"links":[{"icon":"i","title":"t","url":"u"}]})";

// Collects the messages of every logged event.
class LogCapture {
 public:
  LogCapture()
      : sink_(log::AddJsonSink([this](std::string_view line) {
          auto j = json::parse(line, nullptr, false);
          std::lock_guard lock(mu_);
          all_.append(line);
          if (j.is_object()) messages_.push_back(j.value("message", ""));
        })) {}
  // Every event as logged, one JSON line each.
  std::string text() {
    std::lock_guard lock(mu_);
    return all_;
  }
  bool has(std::string_view message) {
    std::lock_guard lock(mu_);
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  }
  std::size_t count(std::string_view message) {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
  std::string all_;
  log::SinkHandle sink_;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetConsole(false);
    dir_ = std::filesystem::temp_directory_path() /
           ("engine_test_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("APPDATA", dir_.c_str(), 1);
    store_ = std::make_unique<config::Store>("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(store_->Init());
  }
  void TearDown() override {
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Puts a folder where the storage folder's file `name` should be, so that writing it fails.
  void blockFile(std::string_view name) {
    const auto path = dir_ / "Veyra" / name;
    std::error_code ec;
    for (int i = 0; i < 50 && !std::filesystem::is_directory(path, ec); ++i) {
      std::filesystem::remove(path, ec);
      std::filesystem::create_directory(path, ec);
    }
    ASSERT_TRUE(std::filesystem::is_directory(path, ec));
  }
  void unblockFile(std::string_view name) {
    std::error_code ec;
    std::filesystem::remove(dir_ / "Veyra" / name, ec);
  }

  void writeRunFile(std::string_view content) {
    std::ofstream(dir_ / "Veyra" / "run.fl") << content;
  }

  // A core with fake devices; every session dials a new fake link following `script_`.
  Core& makeCore() {
    Deps d;
    d.store = store_.get();
    d.builtinNodes = {{"n1.veyra.example", "198.51.100.10", "NL"}};
    d.checkHosts = {"captive.apple.com"};
    d.dial = [this](std::stop_token, TransportKind kind, const Node& node, transport::CommandCallback cb)
        -> Result<std::unique_ptr<transport::Transport>> {
      dialedKinds_.push_back(kind);
      dialedIps_.push_back(node.Ip);
      if (unbuildable_.count(kind)) return TransportUnavailable(kind == TransportKind::quic ? "quic" : "websocket");
      if (onDial_) onDial_();
      auto link = std::make_unique<FakeLink>(script_, std::move(cb));
      lastLink_ = link.get();
      return std::unique_ptr<transport::Transport>(std::move(link));
    };
    d.fastest = [this](std::span<const Entry> entries, const fastping::Measured& measured) {
      return fakeFastest(entries, measured);
    };
    // The lab's names; anything else that is not an address literal does not resolve.
    d.resolveNode = [this](std::stop_token, std::string_view host) -> Result<std::string> {
      if (auto it = names_.find(std::string(host)); it != names_.end()) return it->second;
      if (host.find_first_not_of("0123456789.") == std::string_view::npos) return std::string(host);
      return Error("lookup error: no such host");
    };
    d.fetchBootstrap = [this]() -> Result<std::vector<std::string>> {
      if (bootstrap_.empty()) return Error("bootstrap unreachable");
      return bootstrap_;
    };
    d.serveApi = false;
    d.installLogger = false;
    d.restartProcess = [this] { ++restarts_; };
    d.welcomeTimeout = 300ms;
    d.quickDrop = 2s;
    d.killSwitch = &killSwitch_;
    auto tun = std::make_unique<FakeTun>();
    tun_ = tun.get();
    auto made = Core::New(stop_.get_token(), std::move(tun), system::Info{{"127.0.0.1"}, "linux", "Debian", "amd64",
                                                                          "m-1", "Debian 12", "EN", "", "pc"},
                          std::move(d));
    EXPECT_TRUE(made);
    core_ = std::move(*made);
    return *core_;
  }

  // Fast ping of the lab: a node answers when its domain is in `rtt_`, the smallest time wins.
  Result<std::optional<fastping::Result>> fakeFastest(std::span<const Entry> entries,
                                                      const fastping::Measured& measured = {}) {
    pinged_.emplace_back(entries.begin(), entries.end());
    if (entries.empty()) return Error("empty domain list");
    std::optional<fastping::Result> best;
    for (const Entry& e : entries) {
      auto it = rtt_.find(e.Domain);
      if (it == rtt_.end()) {
        if (measured) measured(fastping::Result{e, {}, 3, 0, {}});
        continue;
      }
      const fastping::Result r{e, it->second, 0, 3, {it->second, it->second, it->second}};
      if (measured) measured(r);
      if (!best || it->second < best->AvgRTT) best = r;
    }
    return best;
  }

  void selectNode(const Node& node) {
    store_->Modify([&](config::Config& c) { c.UseNode = {node.Domain, node.Ip, node.Country}; });
    ASSERT_TRUE(core_->PreloadBestNode());
  }

  std::filesystem::path dir_;
  std::unique_ptr<config::Store> store_;
  std::stop_source stop_;
  std::unique_ptr<Core> core_;
  FakeTun* tun_ = nullptr;
  FakeLink* lastLink_ = nullptr;
  NodeScript script_;
  std::vector<TransportKind> dialedKinds_;
  std::vector<std::string> dialedIps_;
  std::set<TransportKind> unbuildable_;  // the fake dial fails as a build without them does
  std::map<std::string, std::string> names_;
  std::function<void()> onDial_;  // runs inside the session, while it dials
  std::map<std::string, std::chrono::nanoseconds> rtt_;
  std::vector<std::vector<Entry>> pinged_;
  std::vector<std::string> bootstrap_;
  int restarts_ = 0;
  FakeKillSwitch killSwitch_;
};

const Node kNode1{"node1.lab.example", "203.0.113.2", "NL", true, true, true};

TEST(ChooseTransport, Table) {
  struct Case {
    std::string_view configured;
    bool ws, post, quic;
    std::string_view used;
  } cases[] = {
      {"quic", true, true, true, "quic"},        {"quic", false, true, false, "http_post"},
      {"websocket", true, true, true, "websocket"}, {"websocket", false, false, true, "quic"},
      {"http_post", true, true, true, "http_post"}, {"anything", true, false, false, "websocket"},
      {"quic", false, false, false, ""},
  };
  for (const auto& c : cases) {
    Node n{"d", "1.2.3.4", "NL", c.ws, c.post, c.quic};
    const auto choice = chooseTransport(c.configured, n);
    EXPECT_EQ(choice.name, c.used) << c.configured;
    if (c.used.empty()) {
      EXPECT_EQ(choice.kind, TransportKind::post);
    }
  }
}

TEST(ReconnectLoop, WaitsGrowByWholeSecondsUpToThirty) {
  for (int n : {1, 2, 3, 4, 29, 30, 31, 40}) EXPECT_EQ(selectionWait(n), std::chrono::seconds(std::min(n, 30)));

  // Four failures, a success and a session; then the loop is stopped.
  std::stop_source stop;
  int calls = 0;
  std::vector<std::chrono::seconds> waits;
  LoopSteps steps;
  steps.select = [&]() -> Status { return ++calls <= 4 ? Status(Error("no suitable node found")) : Status(); };
  steps.run = [&]() -> Status {
    stop.request_stop();
    return {};
  };
  steps.wait = [&](std::chrono::seconds d) {
    waits.push_back(d);
    return true;
  };
  log::SetConsole(false);
  ReconnectLoop(stop.get_token(), steps);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{1s, 2s, 3s, 4s}));
}

TEST(ReconnectLoop, PausesDoubleAfterSessionsThatDidNotRegister) {
  const std::pair<int, std::chrono::milliseconds> table[] = {
      {1, 500ms}, {2, 1s}, {3, 2s}, {4, 4s}, {5, 8s}, {6, 16s}, {7, 30s}, {8, 30s}, {1000, 30s}};
  for (auto [n, want] : table) EXPECT_EQ(sessionBackoff(n), want) << n;

  // Three sessions that never register, one that does, one more that does not, then the loop is stopped:
  // the pauses double, a registered session resets them and is followed by none.
  const bool registers[] = {false, false, false, true, false};
  std::stop_source stop;
  std::size_t runs = 0;
  std::vector<std::chrono::milliseconds> pauses;
  LoopSteps steps;
  steps.select = [] { return Status(); };
  steps.run = [&]() -> Status {
    if (++runs == std::size(registers)) stop.request_stop();
    return registers[runs - 1] ? Status() : Status(Error("run transport error: connection refused"));
  };
  steps.wait = [](std::chrono::seconds) { return true; };
  steps.registered = [&] { return registers[runs - 1]; };
  steps.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    return true;
  };
  log::SetConsole(false);
  ReconnectLoop(stop.get_token(), steps);
  EXPECT_EQ(runs, std::size(registers));
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{500ms, 1s, 2s, 500ms}));
}

TEST_F(EngineTest, StartsPausedWithoutRunFileAndResumesOnlyOnOne) {
  for (auto [content, paused] : {std::pair{"", true}, {"0", true}, {"1\n", true}, {"1", false}}) {
    writeRunFile(content);
    core_.reset();
    EXPECT_EQ(makeCore().paused(), paused) << content;
  }
  core_->StartTunnel();
  std::ifstream in(dir_ / "Veyra" / "run.fl");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
}

TEST_F(EngineTest, WelcomeNeverAnsweredTimesOutWithoutQuarantine) {
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply.reset();
  auto st = core_->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "welcome response timeout after 300ms");
  EXPECT_EQ(tun_->runs, 1);
  EXPECT_GE(tun_->closes, 1);
  EXPECT_EQ(tun_->waits, 1);  // the device was waited for
  EXPECT_TRUE(lastLink_->closed());
  EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));
  EXPECT_FALSE(core_->tunUp());
}

TEST_F(EngineTest, QuickDropQuarantinesAndNamesTheNodeOnce) {
  LogCapture logs;
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  script_.closeAfter = 300ms;
  auto st = core_->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection was lost too quickly");
  EXPECT_TRUE(core_->quarantineList().Contains(kNode1.Domain));
  EXPECT_TRUE(logs.has("node dropped connection too quickly, quarantined"));
  EXPECT_EQ(core_->buildRegisterRequest().DroppedNode, kNode1.Domain);

  // The next registration carries it; once answered it is forgotten.
  script_.closeAfter = 0ms;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(500ms);
    core_->StopTunnel();
  });
  EXPECT_TRUE(core_->Run());
  const auto calls = lastLink_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_NE(calls[0].find(R"("dropped_node":"node1.lab.example")"), std::string::npos) << calls[0];
  EXPECT_EQ(core_->lastDroppedNode(), "");
}

TEST_F(EngineTest, SessionEndingAfterQuickDropTimeIsNotBlamed) {
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  script_.closeAfter = 2300ms;  // the test's quick-drop time is 2 s
  EXPECT_TRUE(core_->Run());
  EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));
}

// A session the user ends with a command (new settings, new exit choices, a ban) is not the node's fault; a
// user command that came before the session does not excuse a quick drop of that session.
TEST_F(EngineTest, UserCommandsEndSessionsWithoutBlame) {
  for (const auto& [cmd, data] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"settings", R"({"connect_country":"DE"})"},
           {"routing_rules", R"({"default_decision":2,"exit_default_country":"DE"})"},
           {"ban_node", std::nullopt}}) {
    SCOPED_TRACE(cmd);
    writeRunFile("1");
    makeCore();
    selectNode(kNode1);
    script_.welcomeReply = kWelcome;
    std::jthread user([&] {
      std::this_thread::sleep_for(500ms);
      (void)core_->HandleCommand({cmd, data});
    });
    EXPECT_TRUE(core_->Run());
    EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));
  }

  // A user command that comes while the session is still dialing or registering ends it once it is up,
  // without blame (it is not lost: a paused session would otherwise stay paused after "start").
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  onDial_ = [&] { (void)core_->HandleCommand({"settings", R"({"connect_country":"NL"})"}); };
  std::jthread safety([&] {
    std::this_thread::sleep_for(1s);  // only reached when the command was lost: a quick drop, blamed
    core_->reload();
  });
  EXPECT_TRUE(core_->Run());
  EXPECT_EQ(lastLink_->pings(), 0);  // it ended as it came up, before its first keepalive tick
  EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));
  safety.join();
  onDial_ = nullptr;

  makeCore();
  selectNode(kNode1);
  (void)core_->HandleCommand({"settings", R"({"connect_country":"SE"})"});
  script_.closeAfter = 300ms;
  auto st = core_->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "connection was lost too quickly");
}

// New routing rules apply to the running session: it goes on with the same link, and the capture device is
// asked to forget what the new rules no longer want. Only new exit choices (the node learns them when the
// client registers) end it. Rules that cannot be stored are answered with an error and change nothing.
TEST_F(EngineTest, RoutingRulesApplyWithoutEndingTheSession) {
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  const auto cmd = [&](std::string_view name, std::optional<std::string> data = std::nullopt) {
    return json::parse(core_->HandleCommand({std::string(name), std::move(data)}).body);
  };
  std::atomic<bool> upThroughout{false};
  json unstored, afterSaves;
  std::jthread user([&] {
    for (int i = 0; i < 200 && !core_->tunUp(); ++i) std::this_thread::sleep_for(10ms);
    const FakeLink* link = lastLink_;
    for (int i = 1; i <= 5; ++i) {
      (void)cmd("routing_rules", R"({"default_decision":2,"return_domains":{"r)" + std::to_string(i) +
                                     R"(.example":{}}})");
      std::this_thread::sleep_for(50ms);
    }
    afterSaves = cmd("routing_rules");
    blockFile("rules.json");
    unstored = cmd("routing_rules", R"({"return_domains":{"lost.example":{}}})");
    unblockFile("rules.json");
    upThroughout.store(core_->tunUp() && lastLink_ == link && dialedKinds_.size() == 1);
    (void)cmd("routing_rules", R"({"exit_default_country":"DE"})");
  });
  EXPECT_TRUE(core_->Run());  // ended by the new exit choice, without blame
  user.join();
  EXPECT_TRUE(upThroughout.load());
  EXPECT_EQ(tun_->prunes, 6);  // five saves and the exit choice; not the one that failed
  EXPECT_EQ(afterSaves["return_domains"], json::parse(R"({"r5.example":{}})"));
  EXPECT_EQ(unstored, json::parse(R"({"error":"save rules error"})"));
  const json now = cmd("routing_rules");
  EXPECT_EQ(now["return_domains"], json::parse(R"({"r5.example":{}})"));
  EXPECT_EQ(now["exit_default_country"], "DE");
  EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));

  // A patch that cannot be decoded or is refused changes nothing and ends nothing.
  EXPECT_EQ(cmd("routing_rules", R"({"return_ips":["nowhere"]})"), now);
  EXPECT_EQ(cmd("routing_rules", R"({"default_decision":"x"})"), now);
  EXPECT_EQ(tun_->prunes, 6);
}

// Settings are in force only once stored: one that cannot be stored is answered with an error and changes
// nothing. Only a change of what a session is made with starts a new one.
TEST_F(EngineTest, SettingsThatCannotBeStoredChangeNothing) {
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  const auto cmd = [&](std::string_view name, std::optional<std::string> data = std::nullopt) {
    return json::parse(core_->HandleCommand({std::string(name), std::move(data)}).body);
  };
  const json before = cmd("settings");
  json unstored, unchanged;
  std::atomic<bool> upThroughout{false};
  std::jthread user([&] {
    for (int i = 0; i < 200 && !core_->tunUp(); ++i) std::this_thread::sleep_for(10ms);
    blockFile("config.json");
    unstored = cmd("settings", R"({"connect_country":"DE","transport":"quic"})");
    unblockFile("config.json");
    unchanged = cmd("settings", before.dump());  // the same values again: nothing to do
    std::this_thread::sleep_for(100ms);
    upThroughout.store(core_->tunUp() && dialedKinds_.size() == 1);
    (void)cmd("settings", R"({"transport":"websocket"})");  // a new session
  });
  EXPECT_TRUE(core_->Run());
  user.join();
  EXPECT_EQ(unstored, json::parse(R"({"error":"save settings error"})"));
  EXPECT_EQ(unchanged, before);
  EXPECT_TRUE(upThroughout.load());
  EXPECT_EQ(store_->Snapshot().ConnectCountry, "");
  EXPECT_EQ(store_->Snapshot().Transport, "websocket");
  EXPECT_EQ(cmd("settings")["transport"], "websocket");
  EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));
}

// The process stopping (SIGTERM, a new capture method) ends the session without blaming the node.
TEST_F(EngineTest, StoppingTheProcessIsNotBlamed) {
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  std::jthread stopper([&] {
    for (int i = 0; i < 200 && !core_->isConnected(); ++i) std::this_thread::sleep_for(10ms);
    stop_.request_stop();
  });
  EXPECT_TRUE(core_->Run());
  EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));
  EXPECT_EQ(core_->lastDroppedNode(), "");
}

TEST_F(EngineTest, KeepaliveSendsThreePingsThenDeclaresTheLinkDead) {
  LogCapture logs;
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  script_.answerPings = false;
  auto st = core_->Run();
  EXPECT_EQ(lastLink_->pings(), 3);
  EXPECT_TRUE(logs.has("keepalive seen timeout"));
  EXPECT_FALSE(core_->tunUp());
  EXPECT_TRUE(lastLink_->closed());
  EXPECT_FALSE(st);  // a dead link within the quick-drop time blames the node
}

TEST_F(EngineTest, NoPingWhileTrafficFlowsAndUserStopIsNotBlamed) {
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  script_.trafficEvery = 50ms;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(1500ms);
    core_->StopTunnel();
  });
  EXPECT_TRUE(core_->Run());
  EXPECT_EQ(lastLink_->pings(), 0);
  EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));
  EXPECT_TRUE(core_->paused());

  // The next session runs without the capture device.
  const int runs = tun_->runs;
  std::jthread stopper2([&] {
    std::this_thread::sleep_for(300ms);
    core_->reload();
  });
  (void)core_->Run();
  EXPECT_EQ(tun_->runs, runs);
}

// "status" reports the session's state: the link is up once registered, the tunnel while the device runs
// in a registered session; both are down once the session has ended. A paused core's session has no tunnel.
TEST_F(EngineTest, StatusFollowsTheSessionState) {
  for (const bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    writeRunFile(paused ? "0" : "1");
    makeCore();
    selectNode(kNode1);
    script_.welcomeReply = kWelcome;
    auto status = [&] { return json::parse(core_->HandleCommand({"status", std::nullopt}).body); };
    std::optional<json> during;
    std::jthread user([&] {
      for (int i = 0; i < 200 && !core_->isConnected(); ++i) std::this_thread::sleep_for(10ms);
      during = status();
      core_->reloadForUser();
    });
    EXPECT_TRUE(core_->Run());
    user.join();
    ASSERT_TRUE(during);
    EXPECT_EQ((*during)["link_up"], true);
    EXPECT_EQ((*during)["tunnel_up"], !paused);
    EXPECT_EQ(status()["link_up"], false);
    EXPECT_EQ(status()["tunnel_up"], false);
  }
}

TEST_F(EngineTest, TunnelAddressFailureEndsTheSessionWithoutBlame) {
  writeRunFile("1");
  makeCore();
  selectNode(kNode1);
  tun_->tunnelUpError = "address in use";
  script_.welcomeReply = kWelcome;
  // "status" never shows the tunnel up while the device does not redirect the traffic.
  std::atomic<bool> ending{false}, everUp{false};
  std::jthread watch([&] {
    for (int i = 0; i < 500 && !ending.load(); ++i) {
      if (json::parse(core_->HandleCommand({"status", std::nullopt}).body)["tunnel_up"] == true) everUp.store(true);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto st = core_->Run();
  ending.store(true);
  watch.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local tun setup failed: address in use");
  EXPECT_FALSE(core_->quarantineList().Contains(kNode1.Domain));
  EXPECT_FALSE(everUp.load());
  // The reconnect loop pauses before the next try, as after a session that never registered.
  EXPECT_FALSE(core_->lastSessionRegistered());
}

TEST_F(EngineTest, RegistrationReplyIsStoredAndItsListsSaved) {
  makeCore();  // paused
  ASSERT_TRUE(core_->transportCommandCallback("welcome", kWelcome));
  EXPECT_TRUE(tun_->tunnelUps().empty());  // paused: no tunnel address, no default rules

  const auto cfg = store_->Snapshot();
  std::set<std::string> nodes;
  for (const auto& e : cfg.Nodes) nodes.insert(e.Domain + "|" + e.Ip + "|" + e.Country);
  EXPECT_EQ(nodes, (std::set<std::string>{"node1.lab.example|203.0.113.2|NL", "node2.lab.example|203.0.113.3|NL",
                                          "node3.lab.example|203.0.113.4|DE"}));
  ASSERT_EQ(cfg.Cdns.size(), 1u);
  EXPECT_EQ(cfg.Cdns[0], (config::CdnEntry{"cdn.lab.example", {false, true, true}}));
  const auto stored = dir_ / "Veyra" / "config.json";
  auto eventually = [](auto cond) {
    for (int i = 0; i < 300 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
  };
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(stored); }));

  // Pushes that repeat the stored lists write nothing; a changed list is written (off the link's task).
  std::filesystem::remove(stored);
  ASSERT_TRUE(core_->transportCommandCallback("status", kWelcome));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(stored));
  ASSERT_TRUE(core_->transportCommandCallback("status", R"({"cdns":["cdn2.lab.example:w"]})"));
  EXPECT_TRUE(eventually([&] { return std::filesystem::exists(stored); }));

  // A later status with only a banner keeps the rest.
  ASSERT_TRUE(core_->transportCommandCallback("status", R"({"notification_banner":"maintenance"})"));
  auto info = json::parse(core_->HandleCommand({"client_info", std::nullopt}).body);
  EXPECT_EQ(info["banner"], "maintenance");
  EXPECT_EQ(info["interface_ip"], "10.77.0.2/24");
  EXPECT_EQ(info["ip"], "198.51.100.2");
  EXPECT_EQ(info["nodes"], json::parse(R"({"NL":3,"DE":1})"));
  EXPECT_EQ(info["links"], json::parse(R"([{"icon":"i","title":"t","url":"u"}])"));

  // Not paused: a session gives the registered tunnel address to the device.
  core_->StartTunnel();
  selectNode(kNode1);
  script_.welcomeReply = kWelcome;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    core_->reload();
  });
  (void)core_->Run();
  EXPECT_EQ(tun_->tunnelUps(), (std::vector<std::string>{"10.77.0.2/24"}));

  // An undecodable reply changes nothing, and its log line names the data by size and digest only.
  LogCapture logs;
  ASSERT_TRUE(core_->transportCommandCallback("status", R"({"interface_ip":7,"nodes":{"NL":["x:203.0.113.99"]}})"));
  EXPECT_EQ(json::parse(core_->HandleCommand({"client_info", std::nullopt}).body)["interface_ip"], "10.77.0.2/24");
  EXPECT_TRUE(logs.has("unmarshal welcome response error"));
  EXPECT_EQ(logs.text().find("203.0.113.99"), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("bytes, sha256 "), std::string::npos) << logs.text();
}

TEST_F(EngineTest, RegistrationRequestShape) {
  makeCore();
  ASSERT_TRUE(store_->BanNode("node9.lab.example", "203.0.113.9", "DE"));
  const json req = dto::ToJson(core_->buildRegisterRequest());
  EXPECT_EQ(req["version"], "26.11.22");
  EXPECT_TRUE(req["exit_rules"].is_null());
  EXPECT_EQ(req["banned_nodes"], json::array({"203.0.113.9"}));
  ASSERT_TRUE(store_->UnbanNode(helpers::NodeHash("203.0.113.9")));
  EXPECT_FALSE(dto::ToJson(core_->buildRegisterRequest()).contains("banned_nodes"));
}

struct SelectionCase {
  const char* name;
  std::string country;
  std::vector<Entry> saved;                       // configuration's node list
  std::vector<std::string> answering;             // domains that answer, fastest first
  std::vector<std::string> banned;                // domains of saved nodes to ban
  std::vector<std::string> quarantined;
  std::vector<config::CdnEntry> cdns;
  std::string want;                               // selected domain or the error text
  std::vector<std::size_t> pingedSizes;           // list sizes given to fast ping, in order
};

class Selection : public EngineTest, public ::testing::WithParamInterface<SelectionCase> {};

const std::vector<Entry> kSaved = {{"node1.lab.example", "203.0.113.2", "NL"},
                                   {"node2.lab.example", "203.0.113.3", "NL"},
                                   {"node3.lab.example", "203.0.113.4", "DE"}};

TEST_P(Selection, Table) {
  const SelectionCase& c = GetParam();
  makeCore();
  store_->Modify([&](config::Config& cfg) {
    cfg.ConnectCountry = c.country;
    cfg.Nodes = c.saved;
    cfg.Cdns = c.cdns;
  });
  for (const auto& d : c.banned)
    for (const auto& e : c.saved)
      if (e.Domain == d) {
        ASSERT_TRUE(store_->BanNode(e.Domain, e.Ip, e.Country));
      }
  for (const auto& d : c.quarantined) core_->quarantineList().Add(d);
  int rank = 1;
  for (const auto& d : c.answering) rtt_[d] = std::chrono::milliseconds(10 * rank++);

  auto st = core_->PreloadBestNode();
  if (st) {
    ASSERT_TRUE(core_->bestNode());
    EXPECT_EQ(core_->bestNode()->Domain, c.want);
    EXPECT_FALSE(core_->allBanned());
    EXPECT_EQ(core_->NodeSnapshot().first, helpers::NodeHash(core_->bestNode()->Ip));
  } else {
    EXPECT_EQ(st.error().message(), c.want);
  }
  std::vector<std::size_t> sizes;
  for (const auto& list : pinged_) sizes.push_back(list.size());
  EXPECT_EQ(sizes, c.pingedSizes);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, Selection,
    ::testing::Values(
        SelectionCase{"AnyCountry", "", kSaved, {"node3.lab.example", "node1.lab.example"}, {}, {}, {},
                      "node3.lab.example", {3}},
        SelectionCase{"PreferredCountry", "NL", kSaved, {"node3.lab.example", "node2.lab.example"}, {}, {}, {},
                      "node2.lab.example", {2}},
        SelectionCase{"CountryWithoutCandidates", "SE", kSaved, {"node3.lab.example"}, {}, {}, {},
                      "node3.lab.example", {3}},
        SelectionCase{"PreferredSilentFallbackAnswers", "NL", kSaved, {"node3.lab.example"}, {}, {}, {},
                      "node3.lab.example", {2, 1}},
        SelectionCase{"BannedSkipped", "", kSaved, {"node1.lab.example", "node2.lab.example"},
                      {"node1.lab.example"}, {}, {}, "node2.lab.example", {2}},
        SelectionCase{"AllBannedNoPing", "", kSaved, {"node1.lab.example"},
                      {"node1.lab.example", "node2.lab.example", "node3.lab.example"}, {}, {},
                      "all nodes are banned", {}},
        SelectionCase{"AllQuarantinedSecondPass", "", kSaved, {"node2.lab.example"}, {},
                      {"node1.lab.example", "node2.lab.example", "node3.lab.example"}, {}, "node2.lab.example", {3}},
        SelectionCase{"QuarantineHoldsBack", "", kSaved, {"node1.lab.example", "node2.lab.example"}, {},
                      {"node1.lab.example"}, {}, "node2.lab.example", {2}},
        SelectionCase{"DuplicateIpPingedOnce", "",
                      {{"a.lab.example", "203.0.113.2", "NL"}, {"b.lab.example", "203.0.113.2", "NL"}},
                      {"a.lab.example"}, {}, {}, {}, "a.lab.example", {1}},
        SelectionCase{"OnlyBannedAnswers", "", kSaved, {"node1.lab.example"}, {"node1.lab.example"}, {}, {},
                      "all nodes are banned", {2, 1}},
        SelectionCase{"ReserveWins", "", kSaved, {"cdn.lab.example"}, {}, {},
                      {{"cdn.lab.example", {false, true, true}}}, "cdn.lab.example", {3, 1}},
        SelectionCase{"NothingAnswersNoReserve", "", kSaved, {}, {}, {}, {}, "no suitable node found", {3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, ReserveNodeKeepsItsTransportsAndAddress) {
  makeCore();
  store_->Modify([](config::Config& cfg) {
    cfg.Nodes = kSaved;
    cfg.Cdns = {{"cdn.lab.example", {false, true, true}}};
  });
  rtt_["cdn.lab.example"] = 5ms;
  ASSERT_TRUE(core_->PreloadBestNode());
  EXPECT_EQ(*core_->bestNode(), (Node{"cdn.lab.example", "cdn.lab.example", "", false, true, true}));
}

TEST_F(EngineTest, ReserveNodeIsDialledAtTheAddressItsNameResolvesTo) {
  writeRunFile("1");
  makeCore();
  ASSERT_TRUE(killSwitch_.Engage({}));
  store_->Modify([](config::Config& cfg) {
    cfg.Cdns = {{"cdn.lab.example", {true, false, false}}};
    cfg.Transport = "http_post";
  });
  rtt_["cdn.lab.example"] = 5ms;
  ASSERT_TRUE(core_->PreloadBestNode());
  (void)killSwitch_.take();

  // Not resolvable: the session fails before any dial, naming neither the node nor its address.
  auto st = core_->Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "run transport error: resolve node error: lookup error: no such host");
  EXPECT_TRUE(dialedKinds_.empty());

  // Resolved: the transport, the kill switch and the hash in the status see what they should.
  names_["cdn.lab.example"] = "198.51.100.77";
  script_.welcomeReply = kWelcome;
  script_.closeAfter = 200ms;
  (void)core_->Run();
  EXPECT_EQ(dialedKinds_, std::vector<TransportKind>{TransportKind::websocket});
  EXPECT_EQ(dialedIps_, std::vector<std::string>{"198.51.100.77"});
  const auto calls = killSwitch_.take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "nodes 198.51.100.77");
  EXPECT_EQ(core_->NodeSnapshot().first, helpers::NodeHash("cdn.lab.example"));
}

TEST_F(EngineTest, TransportThatCannotBeMadeIsNamedOnceAndSelectionMovesOn) {
  LogCapture logs;
  writeRunFile("1");
  makeCore();
  unbuildable_ = {TransportKind::quic, TransportKind::websocket};
  script_.welcomeReply = kWelcome;
  script_.closeAfter = 200ms;

  // A node that allows all three, configured "quic": one warning, then chunked POST.
  store_->Modify([](config::Config& cfg) { cfg.Transport = "quic"; });
  selectNode(kNode1);
  EXPECT_EQ(core_->Run().error().message(), "connection was lost too quickly");
  EXPECT_EQ(dialedKinds_, (std::vector<TransportKind>{TransportKind::quic, TransportKind::post}));
  EXPECT_EQ(logs.count("transport is not available, trying the next one the node allows"), 1u);

  // Reserve nodes only: the fastest allows nothing this build makes. Its session fails once with the reason;
  // the next selection leaves it out and takes the one that can be dialled.
  dialedKinds_.clear();
  store_->Modify([](config::Config& cfg) {
    cfg.UseNode = {};
    cfg.Cdns = {{"q.cdn.example", {true, false, true}}, {"p.cdn.example", {false, true, false}}};
  });
  rtt_["q.cdn.example"] = 1ms;
  rtt_["p.cdn.example"] = 9ms;
  names_ = {{"q.cdn.example", "198.51.100.80"}, {"p.cdn.example", "198.51.100.81"}};
  ASSERT_TRUE(core_->PreloadBestNode());
  EXPECT_EQ(core_->bestNode()->Domain, "q.cdn.example");
  EXPECT_EQ(core_->Run().error().message(),
            "run transport error: websocket transport is not available in this build");
  EXPECT_EQ(dialedKinds_, (std::vector<TransportKind>{TransportKind::quic, TransportKind::websocket}));
  EXPECT_EQ(logs.count("transport is not available, trying the next one the node allows"), 2u);
  ASSERT_TRUE(core_->PreloadBestNode());
  EXPECT_EQ(core_->bestNode()->Domain, "p.cdn.example");
}

TEST_F(EngineTest, CandidatesComeFromSavedListThenBootstrapThenBuiltIn) {
  makeCore();
  EXPECT_EQ(core_->TakeAllNodes(), (std::vector<Entry>{{"n1.veyra.example", "198.51.100.10", "NL"}}));
  bootstrap_ = {"b1.example:192.0.2.10:DE", "no-colon", "b2.example:192.0.2.11"};
  EXPECT_EQ(core_->TakeAllNodes(), (std::vector<Entry>{{"b1.example", "192.0.2.10", "DE"}}));
  store_->Modify([](config::Config& cfg) { cfg.Nodes = kSaved; });
  EXPECT_EQ(core_->TakeAllNodes(), kSaved);
}

TEST_F(EngineTest, ForcedNodeIgnoresBansAndQuarantine) {
  makeCore();
  ASSERT_TRUE(store_->BanNode("node1.lab.example", "203.0.113.2", "NL"));
  core_->quarantineList().Add("node1.lab.example");
  selectNode(kNode1);
  EXPECT_EQ(*core_->bestNode(), kNode1);
  EXPECT_TRUE(pinged_.empty());
}

TEST_F(EngineTest, Commands) {
  makeCore();
  auto cmd = [&](std::string name, std::optional<std::string> data = std::nullopt) {
    return json::parse(core_->HandleCommand({std::move(name), std::move(data)}).body);
  };
  EXPECT_EQ(cmd("hello"), json::parse(R"({"app_version":"26.11.22","device_type":"pc","os":"linux",
      "os_name":"Debian","os_version":"Debian 12"})"));
  EXPECT_TRUE(cmd("Status").is_null());  // names are exact

  auto status = cmd("status");
  EXPECT_EQ(status.size(), 12u);
  EXPECT_EQ(status["kill_switch"], false);
  EXPECT_EQ(status["paused"], true);
  EXPECT_EQ(status["connected"], 0);

  // Ban and unban.
  EXPECT_EQ(cmd("ban_node", R"("")"), json::parse(R"({"error":"no active node"})"));
  selectNode(kNode1);
  EXPECT_EQ(cmd("ban_node", R"("ffff")"), json::parse(R"({"error":"node is not active"})"));
  const std::string hash = helpers::NodeHash(kNode1.Ip);
  EXPECT_EQ(cmd("ban_node", "\"\\\"" + hash + "\\\"\""),
            json::parse(R"({"banned_nodes":[{"hash":")" + hash + R"(","country":"NL"}]})"));
  EXPECT_EQ(cmd("banned_nodes")["banned_nodes"].size(), 1u);
  EXPECT_EQ(cmd("unban_node", "5"), json::parse(R"({"error":"invalid node hash"})"));
  EXPECT_EQ(cmd("unban_node", "\"" + hash + "\""), json::parse(R"({"banned_nodes":[]})"));
  // A ban the storage folder cannot take is refused and not applied.
  std::filesystem::remove(dir_ / "Veyra" / "banned-nodes.json");
  std::filesystem::create_directories(dir_ / "Veyra" / "banned-nodes.json");
  EXPECT_EQ(cmd("ban_node", "\"" + hash + "\""), json::parse(R"({"error":"ban node error"})"));
  EXPECT_EQ(cmd("banned_nodes"), json::parse(R"({"banned_nodes":[]})"));
  std::filesystem::remove(dir_ / "Veyra" / "banned-nodes.json");

  // Settings: a partial change keeps the rest; a bad one changes nothing.
  EXPECT_EQ(cmd("settings"), json::parse(R"({"capture_method":"tun","connect_country":"","socks5_enabled":false,
      "socks5_port":1080,"transport":"http_post","kill_switch":false})"));
  // Its keys in the settings' own order, not sorted.
  EXPECT_EQ(core_->HandleCommand({"settings", std::nullopt}).body,
            R"({"transport":"http_post","capture_method":"tun","connect_country":"","socks5_enabled":false,)"
            R"("socks5_port":1080,"kill_switch":false})");
  EXPECT_EQ(cmd("settings", R"({"connect_country":"DE"})")["connect_country"], "DE");
  EXPECT_EQ(cmd("settings", R"({"socks5_port":"x"})"), json::parse(R"({"error":"invalid settings"})"));
  EXPECT_EQ(store_->Snapshot().ConnectCountry, "DE");
  EXPECT_EQ(restarts_, 0);
  // A new capture method: the usual reply, and the process ends only once it has been written.
  cmdapi::Reply changed = core_->HandleCommand({"settings", R"({"capture_method":"nfqueue"})"});
  EXPECT_EQ(json::parse(changed.body)["capture_method"], "nfqueue");
  EXPECT_EQ(store_->Snapshot().CaptureMethod, "nfqueue");
  EXPECT_EQ(restarts_, 0);
  ASSERT_TRUE(changed.afterWrite);
  changed.afterWrite();
  EXPECT_EQ(restarts_, 1);

  // Routing rules: a patch that cannot be decoded leaves the rules as they are.
  const json before = cmd("routing_rules");
  EXPECT_EQ(cmd("routing_rules", R"({"default_decision":"x"})"), before);
  EXPECT_EQ(cmd("routing_rules", R"({"default_decision":2})")["default_decision"], 2);
  EXPECT_EQ(tun_->prunes, 1);

  EXPECT_TRUE(cmd("log_dump").is_array());
}

// The commands that say why: "explain", "connections", "rule_hits" and "selection", their shapes and their
// refusals. The brain's own tests show that the rules named are the right ones; here, that the replies carry
// them in the agreed form and never a node's address.
TEST_F(EngineTest, WhyCommands) {
  std::ofstream(dir_ / "Veyra" / "rules.json")
      << R"({"default_decision":2,"return_domains":{"example.com":{}},"lock_ips":["203.0.113.66"],)"
      << R"("return_countries":["DE"]})";
  makeCore();
  auto cmd = [&](std::string name, std::optional<std::string> data = std::nullopt) {
    return json::parse(core_->HandleCommand({std::move(name), std::move(data)}).body);
  };
  const brain::Brain& b = *core_->routingBrain();
  // A DNS answer for a name in a return country teaches its address.
  const Addr16 taught = helpers::IpStrTo16uint8("185.1.1.1");
  (void)b.ThinkForIn(53, 40000, helpers::Proto::udp, true, "Shop.DE.example",
                     brain::InPacket{helpers::IpStrTo16uint8("192.0.2.53"), {}, std::span(&taught, 1), {'D', 'E'}});

  // explain: refusals.
  for (const char* bad : {"", "5", R"("www.example.com")", R"({"target":5})", R"({"resolve":true})",
                          R"({"target":"a b"})", R"({"target":"-"})", R"({"target":"x..y"})",
                          R"({"target":"1.2.3.4/8"})", R"({"target":"www.example.com","resolve":"yes"})"}) {
    SCOPED_TRACE(bad);
    const json reply = cmd("explain", *bad ? std::optional<std::string>(bad) : std::nullopt);
    ASSERT_TRUE(reply.contains("error"));
    EXPECT_TRUE(reply["error"].is_string());
  }
  EXPECT_EQ(cmd("explain", R"({"target":"a b"})")["error"], "invalid target: not a host name or an IP address");

  // An address: the next packet's verdict; a learned one names the answer that taught it.
  EXPECT_EQ(cmd("explain", R"({"target":"203.0.113.66"})"), json::parse(R"({"target":"203.0.113.66",
      "is_address":true,"decision":3,"rule":{"list":"lock_ips","entry":"203.0.113.66"},"learned_from":null,
      "seen_in_dns":false,"resolved":false,"addresses":[]})"));
  EXPECT_EQ(cmd("explain", R"({"target":"185.1.1.1"})"), json::parse(R"({"target":"185.1.1.1",
      "is_address":true,"decision":1,"rule":{"list":"return_countries","entry":"DE"},
      "learned_from":{"name":"Shop.DE.example","country":"DE"},"seen_in_dns":true,"resolved":false,"addresses":[]})"));
  EXPECT_EQ(cmd("explain", R"({"target":"192.168.1.7"})")["rule"], json::parse(R"({"list":"private","entry":""})"));
  // A name: what its answers get, and the addresses they taught.
  EXPECT_EQ(cmd("explain", R"({"target":"shop.de.example","resolve":false})"), json::parse(R"({
      "target":"shop.de.example","is_address":false,"decision":1,"rule":{"list":"return_countries","entry":"DE"},
      "learned_from":{"name":"Shop.DE.example","country":"DE"},"seen_in_dns":true,"resolved":false,
      "addresses":[{"address":"185.1.1.1","decision":1,"rule":{"list":"return_countries","entry":"DE"},
                    "learned_from":{"name":"Shop.DE.example","country":"DE"}}]})"));
  EXPECT_EQ(cmd("explain", R"({"target":"cdn.example.com"})"), json::parse(R"({"target":"cdn.example.com",
      "is_address":false,"decision":1,"rule":{"list":"return_domains","entry":"example.com"},"learned_from":null,
      "seen_in_dns":false,"resolved":false,"addresses":[]})"));
  EXPECT_EQ(cmd("explain", R"({"target":"other.example.org"})")["rule"],
            json::parse(R"({"list":"default","entry":""})"));
  EXPECT_EQ(cmd("explain", R"({"target":"captive.apple.com"})")["rule"],
            json::parse(R"({"list":"check_host","entry":"captive.apple.com"})"));
  // Keys in the agreed order.
  EXPECT_EQ(core_->HandleCommand({"explain", R"({"target":"203.0.113.66"})"}).body,
            R"({"target":"203.0.113.66","is_address":true,"decision":3,"rule":{"list":"lock_ips",)"
            R"("entry":"203.0.113.66"},"learned_from":null,"seen_in_dns":false,"resolved":false,"addresses":[]})");

  // selection: nothing before the first; afterwards its facts, never an address.
  EXPECT_EQ(cmd("selection"), json::parse(R"({"time":null,"preferred_country":"","chosen":"","reason":"",
      "fallback":false,"candidates":[]})"));
  store_->Modify([&](config::Config& c) {
    c.ConnectCountry = "DE";
    c.Nodes = kSaved;
  });
  ASSERT_TRUE(store_->BanNode("node1.lab.example", "203.0.113.2", "NL"));
  rtt_["node2.lab.example"] = 12ms;
  ASSERT_TRUE(core_->PreloadBestNode());  // node3 (DE) does not answer: node2 from the fallback
  const std::string selText = core_->HandleCommand({"selection", std::nullopt}).body;
  EXPECT_EQ(selText.find("203.0.113."), std::string::npos);
  json sel = json::parse(selText);
  EXPECT_TRUE(sel["time"].is_number_integer());
  EXPECT_EQ(sel["preferred_country"], "DE");
  EXPECT_EQ(sel["chosen"], helpers::NodeHash("203.0.113.3"));
  EXPECT_EQ(sel["fallback"], true);
  EXPECT_FALSE(sel["reason"].get<std::string>().empty());
  ASSERT_EQ(sel["candidates"].size(), 3u);
  const json& c1 = sel["candidates"][0];
  EXPECT_EQ(c1["hash"], helpers::NodeHash("203.0.113.2"));
  EXPECT_EQ(c1["source"], "stored");
  EXPECT_EQ(c1["banned"], true);
  EXPECT_EQ(c1["connect_ms"], json::array());
  EXPECT_EQ(c1["chosen"], false);
  const json& c2 = sel["candidates"][1];
  EXPECT_EQ(c2["country"], "NL");
  EXPECT_EQ(c2["connect_ms"], json::parse("[12.0,12.0,12.0]"));
  EXPECT_EQ(c2["chosen"], true);
  EXPECT_EQ(c2["quarantine_s"], 0);
  const json& c3 = sel["candidates"][2];
  EXPECT_EQ(c3["country"], "DE");
  EXPECT_EQ(c3["note"], "did not answer");
  // Quarantine shows its time left; a selection without any node answering is kept too.
  core_->quarantineList().Add("node2.lab.example");
  rtt_.clear();
  EXPECT_FALSE(core_->PreloadBestNode());
  sel = cmd("selection");
  EXPECT_EQ(sel["chosen"], "");
  EXPECT_GT(sel["candidates"][1]["quarantine_s"].get<int>(), 3500);
  EXPECT_LE(sel["candidates"][1]["quarantine_s"].get<int>(), 3600);

  // connections: the device's flows, newest first; a node's address never appears.
  const std::int64_t now = capture::NowMs();
  auto key = [](const char* a, std::uint16_t port, std::uint16_t src) {
    return capture::FlowKey{helpers::IpStrTo16uint8(a), port, src, helpers::Proto::tcp};
  };
  tun_->flows.Add(key("185.1.1.1", 443, 40000), brain::DecisionReturn, {brain::RuleList::return_countries, "DE"},
                  "Shop.DE.example", 60, now - 2000);
  tun_->flows.CountIn(key("185.1.1.1", 443, 40000), 1500, now - 1000);
  tun_->flows.Add(key("203.0.113.3", 443, 40001), brain::DecisionToTun, {}, "", 60, now - 500);  // a node
  tun_->flows.Add(capture::FlowKey{helpers::IpStrTo16uint8("192.0.2.53"), 53, 41000, helpers::Proto::udp},
                  brain::DecisionToTun, {brain::RuleList::dns, ""}, "shop.de.example", 70, now - 100);
  const std::string connText = core_->HandleCommand({"connections", std::nullopt}).body;
  EXPECT_EQ(connText.find("203.0.113."), std::string::npos);
  const json conns = json::parse(connText);
  EXPECT_GE(conns["now"].get<std::int64_t>(), now);
  ASSERT_EQ(conns["connections"].size(), 2u);
  EXPECT_EQ(conns["connections"][0], json::parse(R"({"proto":"udp","address":"192.0.2.53","port":53,
      "name":"shop.de.example","decision":2,"rule":{"list":"dns","entry":""},"bytes_out":70,"bytes_in":0,
      "first_seen":)" + std::to_string(now - 100) + R"(,"last_seen":)" + std::to_string(now - 100) + "}"));
  EXPECT_EQ(conns["connections"][1]["rule"], json::parse(R"({"list":"return_countries","entry":"DE"})"));
  EXPECT_EQ(conns["connections"][1]["bytes_in"], 1500);
  EXPECT_EQ(conns["connections"][1]["last_seen"], now - 1000);

  // rule_hits: new flows per rule, lists as objects of entries, the fixed steps as numbers; new rules
  // start again.
  const json none = cmd("rule_hits");
  EXPECT_EQ(none["hits"], json::object());
  brain::Why why;
  const Addr16 me = helpers::IpStrTo16uint8("10.77.0.2");
  for (const char* dst : {"185.1.1.1", "185.1.1.1", "203.0.113.66", "8.8.8.8", "192.168.1.1"})
    (void)b.ThinkForNewFlow(40000, 443, helpers::Proto::tcp, false, "", me, helpers::IpStrTo16uint8(dst), why);
  const json hits = cmd("rule_hits");
  EXPECT_EQ(hits["since"], none["since"]);
  EXPECT_EQ(hits["hits"], json::parse(R"({"return_countries":{"DE":2},"lock_ips":{"203.0.113.66":1},
      "default":1,"private":1})"));
  (void)cmd("routing_rules", R"({"lock_ips":[]})");
  EXPECT_EQ(cmd("rule_hits")["hits"], json::object());
}


// The kill switch's rules are in force exactly while the setting is on and the user has the tunnel started:
// taken over at start-up, kept through sessions (the node of each let through), gone with "stop", with the
// setting turned off and with a clean exit.
TEST_F(EngineTest, KillSwitchFollowsTheSettingAndTheStartedTunnel) {
  const auto cmd = [&](std::string_view name, std::optional<std::string> data = std::nullopt) {
    return json::parse(core_->HandleCommand({std::string(name), std::move(data)}).body);
  };
  // A crashed run left rules; the core starts paused: they go.
  makeCore();
  EXPECT_EQ(killSwitch_.take(), std::vector<std::string>{"release"});
  (void)cmd("settings", R"({"kill_switch":true})");
  EXPECT_TRUE(store_->Snapshot().KillSwitch);
  EXPECT_EQ(killSwitch_.take(), std::vector<std::string>{"release"});  // still paused: nothing in force
  EXPECT_EQ(cmd("status")["kill_switch"], false);

  // Started: in force before the first session, which lets its node through before dialling.
  rtt_ = {{"n1.veyra.example", 5ms}};
  (void)cmd("start");
  EXPECT_EQ(killSwitch_.take(), std::vector<std::string>{"engage "});
  EXPECT_EQ(cmd("status")["kill_switch"], true);
  ASSERT_TRUE(core_->PreloadBestNode());
  script_.welcomeReply = R"({"interface_ip":"10.8.0.2"})";
  script_.closeAfter = 100ms;
  (void)core_->Run();
  EXPECT_EQ(killSwitch_.take(), (std::vector<std::string>{"nodes 198.51.100.10", "nodes 198.51.100.10"}));
  EXPECT_TRUE(killSwitch_.engaged());  // the session ended; the rules stay

  // Off and on again while started; then stop.
  (void)cmd("settings", R"({"kill_switch":false})");
  EXPECT_EQ(killSwitch_.take(), std::vector<std::string>{"release"});
  (void)cmd("settings", R"({"kill_switch":true})");
  EXPECT_EQ(killSwitch_.take(), std::vector<std::string>{"engage 198.51.100.10"});
  (void)cmd("settings", R"({"connect_country":"NL"})");  // other settings leave it alone
  EXPECT_TRUE(killSwitch_.take().empty());
  (void)cmd("stop");
  EXPECT_EQ(killSwitch_.take(), std::vector<std::string>{"release"});
  EXPECT_EQ(cmd("status")["kill_switch"], false);

  // A core started with the tunnel running and the setting on takes the rules over; a clean exit ends them.
  (void)cmd("start");
  core_.reset();
  (void)killSwitch_.take();
  makeCore();
  EXPECT_EQ(killSwitch_.take(), std::vector<std::string>{"engage "});
  core_->Shutdown();
  EXPECT_EQ(killSwitch_.take(), std::vector<std::string>{"release"});
  EXPECT_FALSE(killSwitch_.engaged());
}

// Settings a stored configuration could not hold, and data nested past the JSON limit in any command, are
// refused as the command's own error; nothing changes and nothing faults.
TEST_F(EngineTest, HostileCommandDataIsRefused) {
  makeCore();
  const auto cmd = [&](std::string_view name, std::optional<std::string> data) {
    return json::parse(core_->HandleCommand({std::string(name), std::move(data)}).body);
  };
  const json invalid = json::parse(R"({"error":"invalid settings"})");
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string settingsCases[] = {
      R"({"transport":5})",        R"({"capture_method":[]})",       R"({"socks5_enabled":1})",
      R"({"kill_switch":"on"})",
      R"({"connect_country":"DEU"})", R"({"connect_country":"D1"})",   R"({"connect_country":"D"})",
      R"({"connect_country":")" + std::string(8 << 20, 'A') + "\"}",
      R"({"transport":")" + std::string(33, 'q') + "\"}",          R"({"transport":""})",
      R"({"socks5_port":0})",      R"({"socks5_port":65536})",       R"({"socks5_port":-1})",
      R"({"socks5_port":99999999999999999999})",                       R"({"socks5_port":1080.5})",
      R"({"connect_country":)" + deep + "}",                           deep,
  };
  const config::Config before = store_->Snapshot();
  for (const std::string& data : settingsCases) {
    EXPECT_EQ(cmd("settings", data), invalid) << data.substr(0, 40);
  }
  const config::Config after = store_->Snapshot();
  EXPECT_EQ(after.Transport, before.Transport);
  EXPECT_EQ(after.ConnectCountry, before.ConnectCountry);
  EXPECT_EQ(after.Socks5Port, before.Socks5Port);
  EXPECT_EQ(restarts_, 0);
  // The bounds still let every real value through.
  EXPECT_EQ(cmd("settings", R"({"connect_country":"de","socks5_port":65535})")["socks5_port"], 65535);
  EXPECT_EQ(cmd("settings", R"({"connect_country":""})")["connect_country"], "");

  const json rules = cmd("routing_rules", std::nullopt);
  EXPECT_EQ(cmd("routing_rules", R"({"return_cidrs":)" + std::string(100000, '[') + "}"), rules);
  EXPECT_EQ(cmd("routing_rules", R"({"return_cidrs":)" + deep + "}"), rules);
  EXPECT_EQ(cmd("routing_rules", R"({"return_cidrs":[["10.0.0.0/8"]],"default_decision":1})"), rules);
  EXPECT_EQ(cmd("ban_node", deep), json::parse(R"({"error":"no active node"})"));
  EXPECT_EQ(cmd("unban_node", deep), json::parse(R"({"error":"invalid node hash"})"));
}

}  // namespace
}  // namespace veyra::engine
