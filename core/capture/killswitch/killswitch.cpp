#include "killswitch/killswitch.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "nft/nft.h"
#include "resolver/own.h"
#include "routes/ipv4.h"

namespace veyra::killswitch {

namespace {

// Only addresses parsed and written again by us reach a script: no text from outside ends up in it as is.
std::string Ipv4List(std::span<const std::string> texts, bool prefixes) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    if (prefixes && t.find('/') != std::string::npos) {
      if (auto p = routes::ParseIpv4Prefix(t)) out.push_back(p->Masked().ToString());
    } else if (auto a = routes::ParseIpv4(t)) {
      out.push_back(routes::FormatIpv4(*a));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::string joined;
  for (const auto& a : out) joined += (joined.empty() ? "" : ", ") + a;
  return joined;
}

bool SafeInterfaceName(std::string_view name) {
  return !name.empty() && name.size() < 16 && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

class NftKillSwitch final : public KillSwitch {
 public:
  explicit NftKillSwitch(std::string tunName) : tunName_(std::move(tunName)) {}

  Status Engage(std::span<const std::string> nodes) override {
    std::lock_guard lock(mu_);
    if (auto st = nft::RunScript(EngageScript(tunName_, nodes)); !st)
      return Error::wrap("install kill switch rules", st.error());
    engaged_ = true;
    return {};
  }

  Status AllowNodes(std::span<const std::string> nodes) override {
    std::lock_guard lock(mu_);
    if (!engaged_) return {};
    std::string script = fmt::format("flush set inet {} nodes\n", kTable);
    if (const auto list = Ipv4List(nodes, false); !list.empty())
      script += fmt::format("add element inet {} nodes {{ {} }}\n", kTable, list);
    if (auto st = nft::RunScript(script); !st) return Error::wrap("allow nodes through the kill switch", st.error());
    return {};
  }

  Status AllowDirect(std::string_view prefix) override {
    std::lock_guard lock(mu_);
    if (!engaged_) return {};
    const std::string text(prefix);
    const auto list = Ipv4List({&text, 1}, true);
    if (list.empty()) return {};
    if (auto st = nft::RunScript(fmt::format("add element inet {} direct {{ {} }}\n", kTable, list)); !st)
      return Error::wrap("allow a direct destination through the kill switch", st.error());
    return {};
  }

  Status SetDirect(std::span<const std::string> prefixes) override {
    std::lock_guard lock(mu_);
    if (!engaged_) return {};
    std::string script = fmt::format("flush set inet {} direct\n", kTable);
    if (const auto list = Ipv4List(prefixes, true); !list.empty())
      script += fmt::format("add element inet {} direct {{ {} }}\n", kTable, list);
    if (auto st = nft::RunScript(script); !st)
      return Error::wrap("set the kill switch's direct destinations", st.error());
    return {};
  }

  Status Release() override {
    std::lock_guard lock(mu_);
    if (auto st = nft::DeleteTable(fmt::format("inet {}", kTable)); !st)
      return Error::wrap("remove kill switch rules", st.error());
    engaged_ = false;
    return {};
  }

  bool engaged() const override {
    std::lock_guard lock(mu_);
    return engaged_;
  }

 private:
  const std::string tunName_;
  mutable std::mutex mu_;  // one transaction at a time; guards engaged_
  bool engaged_ = false;
};

}  // namespace

std::string EngageScript(std::string_view tunName, std::span<const std::string> nodes) {
  const std::string list = Ipv4List(nodes, false);
  std::string tunRule;
  if (SafeInterfaceName(tunName)) tunRule = fmt::format("    oifname \"{}\" accept\n", tunName);
  // "table; delete table; table {...}" in one transaction: creates the table when it is missing, so the
  // delete always succeeds, and the new rules replace the old ones atomically.
  return fmt::format(
      "table inet {0}\n"
      "delete table inet {0}\n"
      "table inet {0} {{\n"
      "  comment \"veyra kill switch\"\n"
      "  set nodes {{\n"
      "    type ipv4_addr\n"
      "{1}"
      "  }}\n"
      "  set direct {{\n"
      "    type ipv4_addr\n"
      "    flags interval\n"
      "    auto-merge\n"
      "  }}\n"
      "  chain allowed {{\n"
      "    oifname \"lo\" accept\n"
      "{2}"
      // The core's own work: its name lookups, the fast ping and the bootstrap records.
      "    meta mark {3:#x} accept\n"
      // Name lookups go through the tunnel or nowhere, also to a resolver on the LAN.
      "    meta l4proto {{ tcp, udp }} th dport 53 drop\n"
      "    ip daddr @nodes meta l4proto {{ tcp, udp }} th dport 443 accept\n"
      "    ip daddr {{ 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 }} "
      "accept\n"
      "    ip6 daddr {{ fe80::/10, fc00::/7, ff00::/8 }} accept\n"
      "    udp sport 68 udp dport 67 accept\n"
      "    ip daddr @direct accept\n"
      "  }}\n"
      // After the filter chains of iptables: a packet the capture rule queues is judged by the capture
      // device first, and only what it lets go on on its own way reaches these rules.
      "  chain output {{\n"
      "    type filter hook output priority filter + 10; policy accept;\n"
      "    jump allowed\n"
      "    counter drop\n"
      "  }}\n"
      "  chain forward {{\n"
      "    type filter hook forward priority filter + 10; policy accept;\n"
      "    jump allowed\n"
      "    counter drop\n"
      "  }}\n"
      "}}\n",
      kTable, list.empty() ? std::string() : fmt::format("    elements = {{ {} }}\n", list), tunRule,
      resolver::kOwnMark);
}

std::unique_ptr<KillSwitch> NewNft(std::string tunName) { return std::make_unique<NftKillSwitch>(std::move(tunName)); }

}  // namespace veyra::killswitch
