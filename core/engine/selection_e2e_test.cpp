// Node selection with the real fast ping against real listeners on port 443. The test program moves into
// network and mount namespaces of its own before anything else runs: the node addresses live on its
// loopback, the node names in a hosts file laid over /etc/hosts for this process only.
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/core.h"
#include "engine/fakes.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::engine {
namespace {

// Checks which node the core picks when real TCP listeners decide who answers. main isolates the
// process first and keeps the outcome in gIsolated, which SetUp reads to skip the cases if
// isolation failed. Each case then fills the configuration, bans and quarantine, opens its
// listeners and calls PreloadBestNode. Listeners must be up before that call, because a silent
// node is simply an address with nothing listening. The result is compared with one string: a
// domain on success, an error message on failure.
bool gIsolated = false;

const std::vector<std::pair<std::string, std::string>> kHosts = {
    {"node1.lab.example", "203.0.113.2"}, {"node2.lab.example", "203.0.113.3"},
    {"node3.lab.example", "203.0.113.4"}, {"alias.lab.example", "203.0.113.2"},
    {"cdn.lab.example", "203.0.113.9"},   {"n1.veyra.example", "198.51.100.10"},
};

bool isolate() {
  if (::geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // A new mount namespace can inherit shared propagation. Making every mount private first keeps
  // the bind mount below from spreading to the host's /etc/hosts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string hosts = "127.0.0.1 localhost\n";
  for (const auto& [name, ip] : kHosts) hosts += ip + " " + name + "\n";
  const std::string path = "/tmp/veyra-selection-hosts-" + std::to_string(::getpid());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the mount.
  std::ofstream(path) << hosts;
  const bool mounted = ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  std::filesystem::remove(path);  // the mount keeps the file alive
  if (!mounted) return false;
  // Loopback starts down in a new network namespace.
  if (std::system("ip link set lo up") != 0) return false;
  for (const auto& [name, ip] : kHosts)
    if (std::system(("ip addr add " + ip + "/32 dev lo 2>/dev/null || true").c_str()) != 0) return false;
  return true;
}

// A TCP listener on ip:443 for as long as it lives.
class Listener {
 public:
  explicit Listener(const std::string& ip) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(443);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    // Nothing calls accept: the kernel completes handshakes from the backlog, which is enough for
    // a connect to succeed.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
  }
  ~Listener() { ::close(fd_); }
  // A copy would close the same descriptor twice.
  Listener(const Listener&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

struct Case {
  const char* name;
  std::string country;
  bool savedList;                    // the configuration holds the three lab nodes (else: built-in list)
  std::vector<std::string> listening;  // addresses with a listener
  std::vector<std::string> banned;     // domains
  std::vector<std::string> quarantined;
  bool reserve;
  std::string want;  // selected domain, or the error
};

class RealPingSelection : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // TearDown still runs after a skip, with core_ null and dir_ empty.
    if (!gIsolated) GTEST_SKIP() << "needs root for network and mount namespaces";
    log::SetConsole(false);
    dir_ = std::filesystem::temp_directory_path() / ("selection_e2e_" + std::to_string(::getpid()));
    // The process id is the same for every case in a run, so the directory name repeats and must
    // start empty.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("APPDATA", dir_.c_str(), 1);
    store_ = std::make_unique<config::Store>("0123456789abcdef0123456789abcdef");
    ASSERT_TRUE(store_->Init());
  }
  void TearDown() override {
    // The core goes before its directory, and before store_, from which its Deps were built.
    core_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<config::Store> store_;
  std::stop_source stop_;
  std::unique_ptr<Core> core_;
};

TEST_P(RealPingSelection, Table) {
  const Case& c = GetParam();
  Deps d = Deps::Defaults(*store_);
  d.builtinNodes = {{"n1.veyra.example", "198.51.100.10", "NL"}};
  d.fetchBootstrap = []() -> Result<std::vector<std::string>> { return Error("all DoH servers failed"); };
  d.serveApi = false;
  d.installLogger = false;
  auto made = Core::New(stop_.get_token(), std::make_unique<testing::FakeTun>(), system::Info{}, std::move(d));
  ASSERT_TRUE(made);
  core_ = std::move(*made);

  const std::vector<Entry> saved = {{"node1.lab.example", "203.0.113.2", "NL"},
                                    {"node2.lab.example", "203.0.113.3", "NL"},
                                    {"node3.lab.example", "203.0.113.4", "DE"},
                                    {"alias.lab.example", "203.0.113.2", "NL"}};
  store_->Modify([&](config::Config& cfg) {
    cfg.ConnectCountry = c.country;
    if (c.savedList) cfg.Nodes = saved;
    if (c.reserve) cfg.Cdns = {{"cdn.lab.example", {true, false, true}}};
  });
  // Here d is a domain and hides the moved-from Deps. BanNode also needs the IP and country, so
  // the entry is looked up in saved; a name not found there bans nothing.
  for (const auto& d : c.banned)
    for (const auto& e : saved)
      if (e.Domain == d) {
        ASSERT_TRUE(store_->BanNode(e.Domain, e.Ip, e.Country));
      }
  for (const auto& d : c.quarantined) core_->quarantineList().Add(d);
  // Held by pointer because a Listener can be neither copied nor moved. They close when the test
  // body ends, freeing port 443 for the next case.
  std::vector<std::unique_ptr<Listener>> listeners;
  for (const auto& ip : c.listening) {
    listeners.push_back(std::make_unique<Listener>(ip));
    ASSERT_TRUE(listeners.back()->ok()) << ip;
  }

  auto st = core_->PreloadBestNode();
  if (st) {
    ASSERT_TRUE(core_->bestNode());
    EXPECT_EQ(core_->bestNode()->Domain, c.want);
  } else {
    EXPECT_EQ(st.error().message(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lab, RealPingSelection,
    ::testing::Values(
        Case{"PreferredCountry", "NL", true, {"203.0.113.3", "203.0.113.4"}, {}, {}, false, "node2.lab.example"},
        Case{"CountryWithoutCandidates", "SE", true, {"203.0.113.4"}, {}, {}, false, "node3.lab.example"},
        Case{"FallbackWhenPreferredSilent", "NL", true, {"203.0.113.4"}, {}, {}, false, "node3.lab.example"},
        Case{"BannedSkipped", "", true, {"203.0.113.2", "203.0.113.3"}, {"node1.lab.example"}, {}, false,
             "node2.lab.example"},
        Case{"AllBanned", "", true, {"203.0.113.3"},
             {"node1.lab.example", "node2.lab.example", "node3.lab.example"}, {}, false, "all nodes are banned"},
        Case{"OnlyBannedAnswers", "", true, {"203.0.113.2"}, {"node1.lab.example"}, {}, false,
             "all nodes are banned"},
        Case{"AllQuarantinedSecondPass", "", true, {"203.0.113.4"}, {},
             {"node1.lab.example", "node2.lab.example", "node3.lab.example", "alias.lab.example"}, false,
             "node3.lab.example"},
        Case{"ReserveWhenNothingElseAnswers", "", true, {"203.0.113.9"}, {}, {}, true, "cdn.lab.example"},
        Case{"NothingAnswersNoReserve", "", true, {}, {}, {}, false, "no suitable node found"},
        Case{"BuiltInListWhenBootstrapFails", "", false, {"198.51.100.10"}, {}, {}, false, "n1.veyra.example"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::engine

int main(int argc, char** argv) {
  // unshare moves only the calling thread, and threads started later inherit its namespaces.
  veyra::engine::gIsolated = veyra::engine::isolate();  // before any thread starts
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
