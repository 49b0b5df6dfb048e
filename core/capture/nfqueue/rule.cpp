#include "nfqueue/rule.h"

#include <string>
#include <vector>

#include "helpers/addr.h"
#include "helpers/run.h"

namespace veyra::nfqueue {

namespace {

using namespace std::chrono_literals;
using helpers::RunProgram;

constexpr auto kLimit = 10s;
constexpr int kMaxJumps = 16;  // removal stops after this many jumps, in case a rule keeps coming back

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
