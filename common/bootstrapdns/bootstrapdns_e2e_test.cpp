// FetchAndDecode through the system resolver, end to end: a network namespace of the test's own with only
// loopback, its resolv.conf pointing at a dnsmasq inside it that serves the TXT records, and the probe
// program run in the namespace with `ip netns exec`. Needs root and `ip netns`; skipped otherwise.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "bootstrapdns/bootstrapdns.h"
#include "bootstrapdns/test_support.h"
#include "buildsettings/build_settings.h"

extern char** environ;

namespace veyra::bootstrapdns {
namespace {

using testsupport::RunProgram;
using Lines = std::vector<std::string>;

const std::string kKey(buildsettings::kSealingKey);
const std::string kOtherKey = "another-key-of-32-bytes-length!!";
constexpr const char* kDnsmasq = "/usr/sbin/dnsmasq";

const Lines kNodeLines = {
    "n1.veyra.test:198.51.100.10:NL", "n2.veyra.test:198.51.100.11:DE", "n3.veyra.test:198.51.100.12:FI",
    "n4.veyra.test:198.51.100.13:SE", "n5.veyra.test:198.51.100.14:PL", "n6.veyra.test:198.51.100.15:EE",
};

std::string SealOrDie(const Lines& lines, const std::string& key) {
  auto r = EncodeNodes(lines, key);
  return r.ok() ? *r : std::string();
}

// The namespace, its resolv.conf and the dnsmasq inside it; everything is removed by the destructor.
class Lab {
 public:
  Lab() : ns_("veyra-t-boot-" + std::to_string(::getpid())), etcDir_("/etc/netns/" + ns_) {
    if (::geteuid() != 0) {
      skip_ = "needs root";
      return;
    }
    if (RunProgram({"ip", "netns", "list"}).status != 0) {
      skip_ = "ip netns is unavailable";
      return;
    }
    if (::access(kDnsmasq, X_OK) != 0) {
      skip_ = "dnsmasq is not installed (scripts/setup installs dnsmasq-base)";
      return;
    }
    if (auto r = RunProgram({"ip", "netns", "add", ns_}); r.status != 0) {
      skip_ = "cannot create a network namespace: " + r.out;
      return;
    }
    created_ = true;
    if (auto r = RunProgram({"ip", "-n", ns_, "link", "set", "lo", "up"}); r.status != 0) {
      error_ = "lo up: " + r.out;
      return;
    }
    std::error_code ec;
    std::filesystem::create_directories(etcDir_, ec);
    std::ofstream(etcDir_ + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:2 attempts:1\n";
    if (ec) {
      error_ = "cannot create " + etcDir_;
      return;
    }
    StartDnsmasq();
  }

  ~Lab() {
    StopDnsmasq();
    if (created_) (void)RunProgram({"ip", "netns", "del", ns_});
    std::error_code ec;
    std::filesystem::remove_all(etcDir_, ec);
  }

  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  const std::string& ns() const { return ns_; }

 private:
  void StartDnsmasq() {
    // The sealed record is longer than one character-string may be: split it, as publishers do.
    const std::string record = SealOrDie(kNodeLines, kKey);
    std::string boot = "--txt-record=boot.veyra.test";
    for (std::size_t i = 0; i < record.size(); i += 200) boot += "," + record.substr(i, 200);
    const std::vector<std::string> argv = {
        "ip", "netns", "exec", ns_, kDnsmasq,
        "--no-daemon", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1", "--bind-interfaces",
        "--port=53", "--log-facility=-", "--local=/veyra.test/",
        "--txt-record=boot.veyra.test,site-verification=abc", boot,
        "--txt-record=otherkey.veyra.test,hello",
        "--txt-record=otherkey.veyra.test," + SealOrDie({"x.veyra.test:198.51.100.20:NL"}, kOtherKey),
    };
    logPath_ = logDir_.path() + "/dnsmasq.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // `ip netns exec` replaces itself with dnsmasq, so this pid is dnsmasq's.
    const int rc = ::posix_spawnp(&dnsmasqPid_, "ip", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      dnsmasqPid_ = -1;
      error_ = "cannot start dnsmasq";
      return;
    }
    // Ready once 127.0.0.1:53 is bound in the namespace (bounded wait).
    for (int i = 0; i < 100; ++i) {
      int status = 0;
      if (::waitpid(dnsmasqPid_, &status, WNOHANG) == dnsmasqPid_) {
        dnsmasqPid_ = -1;
        error_ = "dnsmasq ended: " + Log();
        return;
      }
      const auto udp = RunProgram({"ip", "netns", "exec", ns_, "cat", "/proc/net/udp"});
      if (udp.out.find("0100007F:0035") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "dnsmasq did not bind 127.0.0.1:53: " + Log();
  }

  void StopDnsmasq() {
    if (dnsmasqPid_ <= 0) return;
    ::kill(dnsmasqPid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(dnsmasqPid_, nullptr, WNOHANG) == dnsmasqPid_) {
        dnsmasqPid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(dnsmasqPid_, SIGKILL);
    ::waitpid(dnsmasqPid_, nullptr, 0);
    dnsmasqPid_ = -1;
  }

  std::string Log() const {
    std::ifstream in(logPath_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string ns_;
  std::string etcDir_;
  testsupport::TempDir logDir_;
  std::string logPath_;
  bool created_ = false;
  pid_t dnsmasqPid_ = -1;
  std::string skip_;
  std::string error_;
};

class SystemResolver : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(v);
    }
    lab_ = std::make_unique<Lab>();
  }
  static void TearDownTestSuite() { lab_.reset(); }
  void SetUp() override {
    if (!lab_->skip().empty()) GTEST_SKIP() << lab_->skip();
    ASSERT_TRUE(lab_->error().empty()) << lab_->error();
  }

  // FetchAndDecode in the namespace; the DNS-over-HTTPS resolvers point at a loopback port where nothing
  // listens, so a DoH attempt can only end in "all DoH servers failed".
  static std::string Fetch(const std::string& domain) {
    auto r = RunProgram({"ip", "netns", "exec", lab_->ns(), VEYRA_FETCH_PROBE, domain,
                  "http://127.0.0.1:9/resolve?name=", "http://127.0.0.1:9/dns-query?name="});
    return r.status == 0 ? r.out : "probe failed: " + r.out;
  }

  static inline std::unique_ptr<Lab> lab_;
};

TEST_F(SystemResolver, FetchAndDecode) {
  std::string opened = "ok\n";
  for (const auto& line : kNodeLines) opened += line + "\n";
  const struct {
    const char* domain;
    std::string want;
  } cases[] = {
      // Records of several character-strings are joined; the unrelated record is skipped.
      {"boot.veyra.test", opened},
      // Records exist but none opens: the DecodeNodes error, DoH not tried.
      {"otherkey.veyra.test", "error: cipher: message authentication failed\n"},
      // No TXT record: DoH is asked, and fails here.
      {"absent.veyra.test", "error: all DoH servers failed\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Fetch(c.domain), c.want) << c.domain;
}

}  // namespace
}  // namespace veyra::bootstrapdns
