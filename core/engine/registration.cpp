// Registration with the node and the commands the node sends during a session.
#include "buildsettings/build_settings.h"
#include "base/text.h"
#include "engine/core.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::engine {

dto::RegisterClientRequest Core::buildRegisterRequest() const {
  dto::RegisterClientRequest r;
  r.UsedInterfaces = systemInfo_.UsedInterfaces;
  r.Os = systemInfo_.Os;
  r.OsVendor = systemInfo_.OsVendor;
  r.OsVersion = systemInfo_.OsVersion;
  r.Locale = systemInfo_.Locale;
  r.Arch = systemInfo_.Arch;
  r.MachineId = systemInfo_.MachineId;
  r.DeviceModel = systemInfo_.DeviceModel;
  r.DeviceType = systemInfo_.DeviceType;
  r.Version = std::string(buildsettings::kVersion);
  const brain::Rules rules = brain_->CurrentRules();
  r.ExitDefaultCountry = rules.ExitDefaultCountry.value_or("");
  // With no rules the field stays unset instead of carrying an empty list.
  if (rules.ExitRules && !rules.ExitRules->empty()) {
    std::vector<dto::ExitRule> exits;
    for (const auto& e : *rules.ExitRules) exits.push_back({e.MatchType, e.MatchValue, e.ExitCountry});
    r.ExitRules = std::move(exits);
  }
  // Stays in the requests until registered() clears it, so a failed attempt does not lose the
  // report.
  r.DroppedNode = lastDroppedNode_.load();
  r.BannedNodes = store_.BannedIps();
  return r;
}

Result<std::optional<nlohmann::json>> Core::transportCommandCallback(std::string_view cmd, std::string_view data) {
  // Other commands are ignored, and the node gets an empty result even when the reply could not be
  // parsed.
  if (cmd == "welcome" || cmd == "status") (void)nodeReply(cmd, data);
  return std::optional<nlohmann::json>();
}

// Merges the message into clientInfo_, so the copy returned also holds what earlier messages set,
// then carries its node and reserve lists over to the stored config. Returns nothing, and leaves
// the config alone, when the merge fails.
std::optional<dto::RegisterClientResponse> Core::nodeReply(std::string_view cmd, std::string_view data) {
  dto::RegisterClientResponse info;
  {
    std::lock_guard lock(clientInfoMu_);
    if (auto st = dto::MergeResponse(data, clientInfo_); !st) {
      log::error("unmarshal welcome response error",
                 {log::Err(st.error()), {"cmd", cmd}, {"data", helpers::DataDigest(data)}});
      return std::nullopt;
    }
    // Copied under the lock so that the parsing and the store update below run without holding it.
    info = clientInfo_;
  }

  std::vector<Entry> nodes;
  for (const auto& [country, texts] : info.Nodes) {
    for (const std::string& text : texts) {
      auto fields = SplitAll(text, ':');
      if (fields.size() >= 2) nodes.push_back(Entry{fields[0], fields[1], country});
    }
  }
  std::vector<config::CdnEntry> cdns;
  for (const std::string& text : info.Cdns) {
    auto fields = SplitAll(text, ':');
    if (fields.size() < 2) continue;
    // The second field lists the allowed transports as letters in any order: "host:qw" sets the
    // first and third flags and leaves the second false.
    const std::string& flags = fields[1];
    cdns.push_back(config::CdnEntry{fields[0], {flags.find('w') != std::string::npos,
                                                flags.find('p') != std::string::npos,
                                                flags.find('q') != std::string::npos}});
  }
  // Most pushes repeat the lists already stored: those write nothing. A change is written by the saver,
  // not here on the link's read task, which also delivers the node's packets.
  bool changed = false;
  store_.Modify([&](config::Config& cfg) {
    // An empty list never replaces a stored one, so a message without nodes cannot wipe the
    // candidates for the next selection. The comparison includes order, so a reordered list counts
    // as a change.
    if (!nodes.empty() && cfg.Nodes != nodes) {
      cfg.Nodes = std::move(nodes);
      changed = true;
    }
    if (!cdns.empty() && cfg.Cdns != cdns) {
      cfg.Cdns = std::move(cdns);
      changed = true;
    }
  });
  if (changed) saveLater();
  return info;
}

void Core::saveLater() {
  // Set before posting, so the queued task finds the flag when it runs.
  saveWanted_.store(true);
  (void)saver_.Post(0);  // refused only while a save is queued, and that one writes the newest state
}

void Core::saveIfWanted() {
  // The flag is cleared before the save, not after: a change that arrives while Save runs sets it
  // again and is not lost. A failed save is logged and does not set it again.
  if (!saveWanted_.exchange(false)) return;
  if (auto st = store_.Save(); !st) log::error("save config error", {log::Err(st.error())});
}

void Core::tunnelReady(std::string_view clientCountry) {
  if (!clientCountry.empty()) brain_->SetDefaultRulesIfNeeded(clientCountry);
}

void Core::registered() {
  lastRegistered_.store(true);
  lastDroppedNode_.store({});
}

}  // namespace veyra::engine
