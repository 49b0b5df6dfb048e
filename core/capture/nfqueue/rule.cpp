#include "nfqueue/rule.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "concurrency/fd.h"
#include "helpers/addr.h"

extern char** environ;

namespace veyra::nfqueue {

namespace {

using namespace std::chrono_literals;
using concurrency::Fd;

constexpr auto kLimit = 10s;
constexpr int kMaxJumps = 16;  // removal stops after this many jumps, in case a rule keeps coming back

Error sysError(int err) { return Error(std::error_code(err, std::system_category()).message()); }

std::string firstLine(std::string_view text) {
  const auto end = text.find('\n');
  std::string line(text.substr(0, end));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::vector<std::string> tool(std::string_view program, std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv{std::string(program), "-w", "5"};
  for (auto a : args) argv.emplace_back(a);
  return argv;
}

bool succeeds(const std::vector<std::string>& argv) { return RunProgram(argv, kLimit).ok(); }

// Removes our jump, rules and chain from one of the two tools.
Status removeFrom(std::string_view program) {
  const std::string chain(kChain), comment(kComment);
  if (!succeeds(tool(program, {"-S", chain}))) return {};  // no chain of ours
  for (int i = 0; i < kMaxJumps; ++i) {
    if (!succeeds(tool(program, {"-D", "OUTPUT", "-m", "comment", "--comment", comment, "-j", chain}))) break;
  }
  if (auto out = RunProgram(tool(program, {"-F", chain}), kLimit); !out) return out.error();
  if (auto out = RunProgram(tool(program, {"-X", chain}), kLimit); !out) return out.error();
  return {};
}

}  // namespace

Result<std::string> RunProgram(std::span<const std::string> argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return Error("run: no program");
  const std::string what = argv.size() > 1 ? argv[0] + " " + argv[1] : argv[0];
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return Error::wrap(what, sysError(errno));
  Fd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  writeEnd.reset();
  if (rc != 0) return Error::wrap(what, sysError(rc));

  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timedOut = ready == 0;
      break;
    }
    char buf[4096];
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 64 * 1024) output.append(buf, static_cast<std::size_t>(n));
  }
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return Error::format("{}: no answer within {} ms", what, limit.count());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return output;
  const std::string line = firstLine(output);
  if (!line.empty()) return Error::format("{}: {}", what, line);
  if (WIFEXITED(status)) return Error::format("{}: exit status {}", what, WEXITSTATUS(status));
  return Error::format("{}: ended by signal {}", what, WTERMSIG(status));
}

Status ProbeIptables() {
  if (auto out = RunProgram(tool("iptables", {"-S", "OUTPUT"}), kLimit); !out) return out.error();
  return {};
}

Status InstallCaptureRule(std::string_view nodeIp, std::uint16_t queueNum) {
  // Only an address we have parsed and printed again reaches the command line.
  const helpers::Addr16 addr = helpers::IpStrTo16uint8(nodeIp);
  const std::string node = helpers::Ip16uint8ToStr(addr);
  if (addr == helpers::Addr16{} || node.find('.') == std::string::npos) return Error("invalid node address");
  if (auto st = RemoveCaptureRule(); !st) return st;

  const std::string chain(kChain), comment(kComment), tcpQueue = std::to_string(queueNum),
                    otherQueue = std::to_string(queueNum + 1);
  const std::vector<std::vector<std::string>> v4 = {
      tool("iptables", {"-N", chain}),
      tool("iptables", {"-A", chain, "!", "-o", "lo", "!", "-d", node + "/32", "-p", "tcp", "-j", "NFQUEUE",
                        "--queue-num", tcpQueue, "--queue-bypass"}),
      tool("iptables", {"-A", chain, "!", "-o", "lo", "!", "-d", node + "/32", "-j", "NFQUEUE", "--queue-num",
                        otherQueue, "--queue-bypass"}),
      // First in OUTPUT: a desktop firewall's own chains (ufw's) accept every new connection, and an accept
      // there ends the packet's way through OUTPUT before a jump behind them is reached.
      tool("iptables", {"-I", "OUTPUT", "1", "-m", "comment", "--comment", comment, "-j", chain}),
  };
  std::vector<std::vector<std::string>> v6 = {tool("ip6tables", {"-N", chain})};
  for (const std::string_view local : {"fe80::/10", "fc00::/7", "ff00::/8"})
    v6.push_back(tool("ip6tables", {"-A", chain, "-d", local, "-j", "RETURN"}));
  v6.push_back(tool("ip6tables", {"-A", chain, "!", "-o", "lo", "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"}));
  v6.push_back(tool("ip6tables", {"-I", "OUTPUT", "1", "-m", "comment", "--comment", comment, "-j", chain}));

  for (const auto& argv : v4) {
    if (auto out = RunProgram(argv, kLimit); !out) return out.error();
  }
  for (const auto& argv : v6) {
    if (auto out = RunProgram(argv, kLimit); !out) {
      // A machine without IPv6 has nothing to block.
      if (!succeeds(tool("ip6tables", {"-S", "OUTPUT"}))) return {};
      return out.error();
    }
  }
  return {};
}

Status RemoveCaptureRule() {
  Status v4 = removeFrom("iptables");
  Status v6 = removeFrom("ip6tables");
  if (!v4) return v4;
  return v6;
}

}  // namespace veyra::nfqueue
