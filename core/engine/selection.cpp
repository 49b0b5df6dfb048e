// Choosing the node of the next session: candidates, country split, bans, quarantine, fast ping.
#include <algorithm>
#include <mutex>

#include "base/text.h"
#include "engine/core.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::engine {

namespace {

// Ordinary nodes have no transport list, so all three transports are allowed; reserve nodes carry
// their own flags instead.
Node fromEntry(const Entry& e) { return Node{e.Domain, e.Ip, e.Country, true, true, true}; }

// Nanoseconds to milliseconds with three decimals: 12345678 gives "12.346ms".
std::string avgText(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}ms", static_cast<double>(d.count()) / 1e6);
}

// Entries are the same node when their addresses match; the first one keeps its domain and
// country.
void addOnce(std::vector<Entry>& list, const Entry& e) {
  if (std::none_of(list.begin(), list.end(), [&](const Entry& x) { return x.Ip == e.Ip; })) list.push_back(e);
}

}  // namespace

std::vector<Entry> Core::TakeAllNodes() {
  std::string source;
  return takeAllNodes(source);
}

// Tries the stored list, then the bootstrap fetch, then the built-in list, and sets source to the
// one used. A failed fetch and one without a single usable line both end at the built-in list,
// which is returned even if empty.
std::vector<Entry> Core::takeAllNodes(std::string& source) {
  const config::Config cfg = store_.Snapshot();
  source = "stored";
  if (!cfg.Nodes.empty()) return cfg.Nodes;

  std::vector<Entry> fetched;
  if (auto lines = deps_.fetchBootstrap(); !lines) {
    log::error("get nodes error", {log::Err(lines.error())});
  } else {
    for (const std::string& line : *lines) {
      if (line.find(':') == std::string::npos) continue;
      auto fields = SplitAll(line, ':');
      // Needs all three fields, country included; a line with two is dropped, unlike in the node's
      // own lists, where the country is the key.
      if (fields.size() >= 3) fetched.push_back(Entry{fields[0], fields[1], fields[2]});
    }
  }
  source = "bootstrap";
  if (!fetched.empty()) return fetched;
  source = "builtin";
  return deps_.builtinNodes;
}

SelectionFacts Core::LastSelection() const {
  std::lock_guard lock(selectionMu_);
  return selection_;
}

void Core::recordSelection(SelectionFacts facts) {
  facts.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  std::lock_guard lock(selectionMu_);
  selection_ = std::move(facts);
}

// The facts of a selection are gathered beside it (candidates, their measurements, bans, quarantine) and
// kept whatever its outcome; they never change what it chooses.
Status Core::PreloadBestNode() {
  const config::Config cfg = store_.Snapshot();
  SelectionFacts facts;
  facts.preferredCountry = cfg.ConnectCountry;
  // Every way out records the facts; `chosen` and `why` say how it ended.
  const auto finish = [&](const std::optional<Node>& chosen, std::string why, Status st) {
    facts.reason = std::move(why);
    if (chosen) {
      facts.chosen = helpers::NodeHash(chosen->Ip);
      // Rows are matched by address, which for reserve nodes is the domain in both the row and the
      // node.
      for (auto& c : facts.candidates) c.chosen = c.ip == chosen->Ip;
    }
    // The facts are moved out here, so finish can be called once per selection and nothing may
    // read them afterwards.
    recordSelection(std::move(facts));
    return st;
  };

  // A node set by hand skips bans, quarantine and measuring.
  if (!cfg.UseNode.Ip.empty()) {
    const Node node = fromEntry(cfg.UseNode);
    setBestNode(node);
    log::debug("the best node is selected from use-node.json", {{"node", helpers::NodeHash(cfg.UseNode.Ip)}});
    SelectionFacts::Candidate c;
    c.hash = helpers::NodeHash(node.Ip);
    c.country = node.Country;
    c.source = "stored";
    c.note = "set in use-node.json";
    c.ip = node.Ip;
    facts.candidates.push_back(std::move(c));
    return finish(node, "the node set in use-node.json is used without a selection", {});
  }

  std::string source;
  const std::vector<Entry> candidates = takeAllNodes(source);
  std::vector<Entry> preferred, fallback;
  // Sorts the candidates into the two lists. With "DE" preferred, a DE node goes to preferred and
  // an FR one to fallback; with no preference all go to preferred and fallback stays empty.
  auto split = [&](bool checkQuarantine) {
    for (const Entry& e : candidates) {
      if (store_.IsNodeBanned(e.Ip)) continue;
      // Bans go by address, quarantine by domain.
      if (checkQuarantine && quarantine_.Contains(e.Domain)) continue;
      addOnce(cfg.ConnectCountry.empty() || cfg.ConnectCountry == e.Country ? preferred : fallback, e);
    }
  };
  split(true);
  const bool quarantineIgnored = preferred.empty() && fallback.empty();
  // Quarantine gives way when it would leave nothing to try; bans still hold on this second pass.
  if (quarantineIgnored) split(false);

  // One row per candidate address, in list order, with what kept it out.
  for (const Entry& e : candidates) {
    if (std::any_of(facts.candidates.begin(), facts.candidates.end(), [&](const auto& c) { return c.ip == e.Ip; }))
      continue;
    SelectionFacts::Candidate c;
    c.hash = helpers::NodeHash(e.Ip);
    c.country = e.Country;
    c.source = source;
    c.ip = e.Ip;
    c.banned = store_.IsNodeBanned(e.Ip);
    c.quarantineS = quarantine_.Remaining(e.Domain).count();
    if (c.banned) c.note = "banned";
    else if (c.quarantineS > 0 && !quarantineIgnored) c.note = "quarantined after a session that ended too quickly";
    else if (c.quarantineS > 0) c.note = "quarantined, measured anyway: every other node was held back too";
    else if (!cfg.ConnectCountry.empty() && cfg.ConnectCountry != e.Country) c.note = "outside the preferred country";
    facts.candidates.push_back(std::move(c));
  }
  std::mutex measuredMu;
  const fastping::Measured measured = [&](const fastping::Result& r) {
    // Guards the rows in case results are reported from several threads at once.
    std::lock_guard lock(measuredMu);
    for (auto& c : facts.candidates) {
      if (c.ip != r.Entry.Ip) continue;
      c.connectMs.clear();
      for (const auto rtt : r.Attempts) c.connectMs.push_back(static_cast<double>(rtt.count()) / 1e6);
      // Appended to an earlier note, so a quarantined node that was measured anyway shows both
      // facts.
      if (r.SuccessCount == 0) c.note = c.note.empty() ? "did not answer" : c.note + "; did not answer";
    }
  };

  // Both lists are empty even with quarantine ignored. Without a ban the list itself was empty,
  // and the selection goes on to the reserve nodes.
  if (preferred.empty() && fallback.empty() && store_.HasBanned()) {
    allBanned_.store(true);
    return finish(std::nullopt, "every node is banned", Error("all nodes are banned"));
  }

  // Cleared before measuring, so a selection that fails from here on does not leave the previous
  // node in place.
  setBestNode(std::nullopt);
  log::info("try select node", {{"preferred", preferred.size()}, {"fallback", fallback.size()},
                                {"reserve", cfg.Cdns.size()}});

  std::optional<Node> selected;
  // Measures one list and sets selected if a node answered. An empty list, an error and no answer
  // all leave it unset, which lets the next list have its turn.
  auto rank = [&](const std::vector<Entry>& list, std::string_view which) {
    if (list.empty()) {
      log::warn(fmt::format("an empty list of {} nodes", which));
      return;
    }
    auto best = fastest(list, measured);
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
  if (selected) {
    setBestNode(selected);
    allBanned_.store(false);
    return finish(selected,
                  cfg.ConnectCountry.empty() ? "the fastest node to connect to"
                                             : "the fastest node to connect to in the preferred country",
                  {});
  }
  // Reached when no preferred node answered, so a slow preferred node still wins over a faster one
  // elsewhere.
  rank(fallback, "fallback");
  if (selected) {
    facts.fallback = true;
    setBestNode(selected);
    allBanned_.store(false);
    return finish(selected,
                  preferred.empty() ? "the fastest node to connect to; none is in the preferred country"
                                    : "the fastest node to connect to; none in the preferred country answered",
                  {});
  }

  if (store_.HasBanned()) {
    std::vector<Entry> banned;
    for (const Entry& e : store_.bannedEntries()) addOnce(banned, e);
    if (!banned.empty()) {
      // Banned nodes are measured to learn why nothing answered, not to be used. If one answers,
      // the network works and the bans are the cause, so the selection fails as all banned without
      // trying the reserve. No callback is passed, so the rows keep no measurements from this.
      if (auto best = fastest(banned); best && *best) {
        allBanned_.store(true);
        return finish(std::nullopt, "no node answered but banned ones", Error("all nodes are banned"));
      }
    }
  }

  if (cfg.Cdns.empty()) {
    log::warn("an empty list of reserve nodes");
    return finish(std::nullopt, "no node answered and there is no reserve node", Error("no suitable node found"));
  }
  // Reserve nodes that allow only transports this build cannot make are left out: selection moves on.
  std::vector<Entry> reserve;
  for (const auto& cdn : cfg.Cdns) {
    SelectionFacts::Candidate c;
    c.hash = helpers::NodeHash(cdn.Domain);
    c.source = "reserve";
    c.ip = cdn.Domain;
    if (canDial(cdn.Methods.Websocket, cdn.Methods.Post, cdn.Methods.Quic)) {
      // The domain also fills the address field, since reserve nodes have no separate address.
      reserve.push_back(Entry{cdn.Domain, cdn.Domain, ""});
    } else {
      c.note = "allows no transport this build can make";
    }
    facts.candidates.push_back(std::move(c));
  }
  if (reserve.empty())
    return finish(std::nullopt, "no node answered and no reserve node can be used", Error("no suitable node found"));
  if (auto best = fastest(reserve, measured); !best) {
    log::error("get best node from reserve error", {log::Err(best.error())});
  } else if (*best) {
    const std::string& domain = (*best)->Entry.Domain;
    // The measured entry has no transport flags, so the winner is looked up again by domain to
    // take them from the config.
    auto it = std::find_if(cfg.Cdns.begin(), cfg.Cdns.end(), [&](const auto& c) { return c.Domain == domain; });
    if (it != cfg.Cdns.end())
      selected = Node{it->Domain, it->Domain, "", it->Methods.Websocket, it->Methods.Post, it->Methods.Quic};
  }

  if (!selected) return finish(std::nullopt, "no node answered, not even a reserve node", Error("no suitable node found"));
  setBestNode(selected);
  allBanned_.store(false);
  return finish(selected, "the fastest reserve node; no other node answered", {});
}

}  // namespace veyra::engine
