// Choosing the node of the next session: candidates, country split, bans, quarantine, fast ping.
#include <algorithm>

#include "base/text.h"
#include "engine/core.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::engine {

namespace {

Node fromEntry(const Entry& e) { return Node{e.Domain, e.Ip, e.Country, true, true, true}; }

std::string avgText(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}ms", static_cast<double>(d.count()) / 1e6);
}

void addOnce(std::vector<Entry>& list, const Entry& e) {
  if (std::none_of(list.begin(), list.end(), [&](const Entry& x) { return x.Ip == e.Ip; })) list.push_back(e);
}

}  // namespace

std::vector<Entry> Core::TakeAllNodes() {
  const config::Config cfg = store_.Snapshot();
  if (!cfg.Nodes.empty()) return cfg.Nodes;

  std::vector<Entry> fetched;
  if (auto lines = deps_.fetchBootstrap(); !lines) {
    log::error("get nodes error", {log::Err(lines.error())});
  } else {
    for (const std::string& line : *lines) {
      if (line.find(':') == std::string::npos) continue;
      auto fields = SplitAll(line, ':');
      if (fields.size() >= 3) fetched.push_back(Entry{fields[0], fields[1], fields[2]});
    }
  }
  if (!fetched.empty()) return fetched;
  return deps_.builtinNodes;
}

Status Core::PreloadBestNode() {
  const config::Config cfg = store_.Snapshot();
  if (!cfg.UseNode.Ip.empty()) {
    setBestNode(fromEntry(cfg.UseNode));
    log::debug("the best node is selected from use-node.json", {{"node", helpers::NodeHash(cfg.UseNode.Ip)}});
    return {};
  }

  const std::vector<Entry> candidates = TakeAllNodes();
  std::vector<Entry> preferred, fallback;
  auto split = [&](bool checkQuarantine) {
    for (const Entry& e : candidates) {
      if (store_.IsNodeBanned(e.Ip)) continue;
      if (checkQuarantine && quarantine_.Contains(e.Domain)) continue;
      addOnce(cfg.ConnectCountry.empty() || cfg.ConnectCountry == e.Country ? preferred : fallback, e);
    }
  };
  split(true);
  if (preferred.empty() && fallback.empty()) split(false);
  if (preferred.empty() && fallback.empty() && store_.HasBanned()) {
    allBanned_.store(true);
    return Error("all nodes are banned");
  }

  setBestNode(std::nullopt);
  log::info("try select node", {{"preferred", preferred.size()}, {"fallback", fallback.size()},
                                {"reserve", cfg.Cdns.size()}});

  std::optional<Node> selected;
  auto rank = [&](const std::vector<Entry>& list, std::string_view which) {
    if (list.empty()) {
      log::warn(fmt::format("an empty list of {} nodes", which));
      return;
    }
    auto best = fastest(list);
    if (!best) {
      log::error(fmt::format("get best node from {} error", which), {log::Err(best.error())});
      return;
    }
    if (!*best) return;
    const fastping::Result& w = **best;
    selected = fromEntry(w.Entry);
    log::info(fmt::format("The best node from the {} ones was selected", which),
              {{"errors", w.Errors}, {"success", w.SuccessCount}, {"avgRTT", avgText(w.AvgRTT)},
               {"node", helpers::NodeHash(w.Entry.Ip)}, {"country", w.Entry.Country}});
  };
  rank(preferred, "preferred");
  if (!selected) rank(fallback, "fallback");

  if (!selected && store_.HasBanned()) {
    std::vector<Entry> banned;
    for (const Entry& e : store_.bannedEntries()) addOnce(banned, e);
    if (!banned.empty()) {
      if (auto best = fastest(banned); best && *best) {
        allBanned_.store(true);
        return Error("all nodes are banned");
      }
    }
  }

  if (!selected) {
    if (cfg.Cdns.empty()) {
      log::warn("an empty list of reserve nodes");
      return Error("no suitable node found");
    }
    // Reserve nodes that allow only transports this build cannot make are left out: selection moves on.
    std::vector<Entry> reserve;
    for (const auto& cdn : cfg.Cdns) {
      if (canDial(cdn.Methods.Websocket, cdn.Methods.Post, cdn.Methods.Quic))
        reserve.push_back(Entry{cdn.Domain, cdn.Domain, ""});
    }
    if (reserve.empty()) return Error("no suitable node found");
    if (auto best = fastest(reserve); !best) {
      log::error("get best node from reserve error", {log::Err(best.error())});
    } else if (*best) {
      const std::string& domain = (*best)->Entry.Domain;
      auto it = std::find_if(cfg.Cdns.begin(), cfg.Cdns.end(), [&](const auto& c) { return c.Domain == domain; });
      if (it != cfg.Cdns.end())
        selected = Node{it->Domain, it->Domain, "", it->Methods.Websocket, it->Methods.Post, it->Methods.Quic};
    }
  }

  if (!selected) return Error("no suitable node found");
  setBestNode(std::move(selected));
  allBanned_.store(false);
  return {};
}

}  // namespace veyra::engine
