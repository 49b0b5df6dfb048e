// Configuration record, stored settings and the banned list.
#include "config/config.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "bootstrapdns/bootstrapdns.h"
#include "boundedjson/boundedjson.h"
#include "helpers/addr.h"
#include "log/log.h"

namespace veyra::config {
namespace {

// Holds the configuration record and the banned list in memory and moves them between there and
// their files. At start the stored text is parsed, each setting is checked, the sealed lists are
// opened, and the finished record replaces the old one in a single step. Later changes are
// rendered or sealed and written to disk, with memory updated after the write for settings changes
// and bans. Two pairs of locks keep this in order: saveMu_ and bannedFileMu_ make writers take
// turns and are taken first, while mu_ and bannedMu_ guard the data itself and are not held during
// file access.
constexpr std::string_view kConfigFile = "config.json";
constexpr std::string_view kUseNodeFile = "use-node.json";
constexpr std::string_view kBannedFile = "banned-nodes.json";

// config.json as stored: the six settings, then the sealed node list "sn" and reserve list "sc".
struct SavedConfig {
  std::string transport;
  std::string capture_method;
  std::string connect_country;
  bool socks5_enabled = false;
  // Optional so that a missing port differs from a stored 0: the first keeps the default silently,
  // the second is reported as unusable.
  std::optional<std::int64_t> socks5_port;
  bool kill_switch = false;
  std::string sn;
  std::string sc;
};

// A port stored as text gives: cannot unmarshal string into "socks5_port" of type int.
Error TypeError(const nlohmann::json& value, std::string_view key, std::string_view want) {
  return Error::format("cannot unmarshal {} into {:?} of type {}", value.type_name(), key, want);
}

// A missing or null member leaves `out` unchanged.
Status TakeString(const nlohmann::json& obj, std::string_view key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return TypeError(*it, key, "string");
  out = it->get<std::string>();
  return {};
}

Status TakeBool(const nlohmann::json& obj, std::string_view key, bool& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_boolean()) return TypeError(*it, key, "bool");
  out = it->get<bool>();
  return {};
}

// Checks only that the number is an integer that fits; -5 or 70000 passes here and is left to
// validSocks5Port.
Status TakeInt(const nlohmann::json& obj, std::string_view key, std::optional<std::int64_t>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // The JSON library keeps non-negative integers as unsigned, so an ordinary 1080 takes this
  // branch. The limit check stops 9223372036854775808 from turning negative in the cast.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return TypeError(*it, key, "int");
    out = static_cast<std::int64_t>(v);
    return {};
  }
  // Floating-point numbers end here, even whole ones such as 1080.0.
  if (!it->is_number_integer()) return TypeError(*it, key, "int");
  out = it->get<std::int64_t>();
  return {};
}

// Parses a JSON document that must be an object (or null, which changes nothing).
Result<nlohmann::json> ParseObject(std::string_view text, std::string_view what) {
  auto doc = boundedjson::Parse(text);
  if (!doc) return doc.error();
  if (!doc->is_null() && !doc->is_object()) {
    return Error::format("cannot unmarshal {} into {}", doc->type_name(), what);
  }
  return doc;
}

Result<SavedConfig> ParseSaved(std::string_view text) {
  auto doc = ParseObject(text, "the stored configuration");
  if (!doc) return doc.error();
  SavedConfig saved;
  if (doc->is_null()) return saved;
  // The braced list runs all the Take calls, left to right, before the loop looks at the first
  // status. With several bad members the first in this order is reported, and the partly filled
  // record is dropped.
  for (const Status& s : {TakeString(*doc, "transport", saved.transport),
                          TakeString(*doc, "capture_method", saved.capture_method),
                          TakeString(*doc, "connect_country", saved.connect_country),
                          TakeBool(*doc, "socks5_enabled", saved.socks5_enabled),
                          TakeInt(*doc, "socks5_port", saved.socks5_port),
                          TakeBool(*doc, "kill_switch", saved.kill_switch), TakeString(*doc, "sn", saved.sn),
                          TakeString(*doc, "sc", saved.sc)}) {
    if (!s) return s.error();
  }
  return saved;
}

// The member names are capitalised here, unlike those of config.json, and their values are taken
// without further checks.
Result<Entry> ParseUseNode(std::string_view text) {
  auto doc = ParseObject(text, "a node entry");
  if (!doc) return doc.error();
  Entry entry;
  if (doc->is_null()) return entry;
  for (const Status& s : {TakeString(*doc, "Domain", entry.Domain), TakeString(*doc, "Ip", entry.Ip),
                          TakeString(*doc, "Country", entry.Country)}) {
    if (!s) return s.error();
  }
  return entry;
}


// "domain:" followed by w, p, q for the allowed transports, in this order.
std::string CdnLine(const CdnEntry& cdn) {
  // With Websocket and Quic set, cdn.example becomes "cdn.example:wq"; with nothing set it is
  // "cdn.example:", which still reads back as an entry.
  std::string line = cdn.Domain + ":";
  if (cdn.Methods.Websocket) line.push_back('w');
  if (cdn.Methods.Post) line.push_back('p');
  if (cdn.Methods.Quic) line.push_back('q');
  return line;
}

// Reverses CdnLine. Flags are looked up by letter, so their order does not matter and unknown
// letters are ignored; a line without a colon is skipped.
std::vector<CdnEntry> ParseCdnLines(const std::vector<std::string>& lines) {
  std::vector<CdnEntry> cdns;
  for (const std::string& line : lines) {
    if (line.find(':') == std::string::npos) continue;
    const auto fields = SplitAll(line, ':');
    if (fields.size() < 2) continue;
    const std::string& flags = fields[1];
    cdns.push_back(CdnEntry{fields[0], CdnMethods{flags.find('w') != std::string::npos,
                                                  flags.find('p') != std::string::npos,
                                                  flags.find('q') != std::string::npos}});
  }
  return cdns;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Takes the full 64-bit value so that the range is tested before any narrowing: 65536 is refused
// rather than wrapping to 0.
bool validSocks5Port(std::int64_t port) { return port >= 1 && port <= 65535; }

// Empty counts as valid. Otherwise only the form is checked: "DE" and "de" pass, "D1" and "DEU" do
// not.
bool validCountry(std::string_view country) {
  return country.empty() || (country.size() == 2 && isAsciiLetter(country[0]) && isAsciiLetter(country[1]));
}

// One to 32 printable ASCII characters without spaces. Bytes from 0x80 up fail whether char is
// signed or not: they are either negative or above 0x7F.
bool validMethodName(std::string_view name) {
  return !name.empty() && name.size() <= 32 &&
         std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

Status Store::Init() {
  if (auto opened = openFolder(); !opened) return opened;

  // A missing or unreadable config.json is an empty one: defaults.
  SavedConfig saved;
  if (auto content = ReadFile(kConfigFile); content && !content->empty()) {
    auto parsed = ParseSaved(*content);
    // Broken JSON or a member of the wrong type fails the whole start and leaves cfg_ untouched,
    // whereas a well-typed but unusable value, such as port 70000, only falls back to its default
    // below.
    if (!parsed) return Error::wrap("unmarshal config error", parsed.error());
    saved = std::move(*parsed);
  }

  // A setting the file holds that no settings command could have stored is read as missing: the default.
  Config cfg;
  // Logs the key but not the stored value.
  const auto unusable = [](std::string_view key) {
    log::warn("stored setting unusable, using the default", {{"key", std::string(key)}});
  };
  // An empty name fails the check too, but it means the setting was missing, so the default stays
  // without a warning.
  if (validMethodName(saved.transport)) {
    cfg.Transport = saved.transport;
  } else if (!saved.transport.empty()) {
    unusable("transport");
  }
  if (validMethodName(saved.capture_method)) {
    cfg.CaptureMethod = saved.capture_method;
  } else if (!saved.capture_method.empty()) {
    unusable("capture_method");
  }
  if (validCountry(saved.connect_country)) {
    cfg.ConnectCountry = saved.connect_country;
  } else {
    unusable("connect_country");
  }
  cfg.Socks5Enabled = saved.socks5_enabled;
  cfg.KillSwitch = saved.kill_switch;
  if (saved.socks5_port) {
    if (validSocks5Port(*saved.socks5_port)) {
      cfg.Socks5Port = *saved.socks5_port;
    } else {
      unusable("socks5_port");
    }
  }

  // Sealed lists that cannot be opened are empty; the next save replaces them.
  if (!saved.sn.empty()) {
    // The braces make a one-element view of saved.sn, so the string must stay alive for the call.
    if (auto nodes = bootstrapdns::DecodeFastPingNodes({&saved.sn, 1}, key_); nodes) cfg.Nodes = std::move(*nodes);
  }
  if (!saved.sc.empty()) {
    if (auto lines = bootstrapdns::DecodeNodes({&saved.sc, 1}, key_); lines) cfg.Cdns = ParseCdnLines(*lines);
  }

  if (auto content = ReadFile(kUseNodeFile); content && !content->empty()) {
    if (auto use = ParseUseNode(*content); use) {
      cfg.UseNode = std::move(*use);
    } else {
      log::error("unmarshal `use-node.json` config error", {log::Err(use.error())});
    }
  }

  {
    // The record is built completely before the lock is taken, so readers see either the old one
    // or the new one, never a mixture.
    std::unique_lock lock(mu_);
    cfg_ = std::move(cfg);
  }
  LoadBanned();
  return {};
}

Config Store::Snapshot() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

// Changes memory only; Save is what puts it on disk. The callback runs with mu_ held exclusively,
// so it must not call Snapshot or Modify on the same store, which would wait for that lock.
void Store::Modify(const std::function<void(Config&)>& change) {
  std::unique_lock lock(mu_);
  change(cfg_);
}

Status Store::Save() const {
  // The snapshot is taken in turn with other saves, so the last file written holds the newest record.
  std::lock_guard turn(saveMu_);
  auto text = render(Snapshot());
  if (!text) return text.error();
  return WriteFile(kConfigFile, *text);
}

// The callback edits a copy, without mu_ held. If it fails, or rendering or writing fails, the
// record in memory stays as it was.
Result<Store::SettingsChange> Store::ChangeSettings(const std::function<Status(Config&)>& change) {
  std::lock_guard turn(saveMu_);
  SettingsChange out{Snapshot(), {}};
  out.after = out.before;
  if (Status changed = change(out.after); !changed) return changed.error();
  // Only the six settings are carried over; edits the callback makes to the node lists or UseNode
  // are not stored.
  const auto takeSettings = [&](Config& into) {
    into.Transport = out.after.Transport;
    into.CaptureMethod = out.after.CaptureMethod;
    into.ConnectCountry = out.after.ConnectCountry;
    into.Socks5Enabled = out.after.Socks5Enabled;
    into.Socks5Port = out.after.Socks5Port;
    into.KillSwitch = out.after.KillSwitch;
  };
  // A second snapshot is needed because Modify does not wait for saveMu_: a node list replaced
  // while the callback ran must go into the file, not the older one in out.before.
  Config next = Snapshot();
  takeSettings(next);
  auto text = render(next);
  if (!text) return text.error();
  if (Status written = WriteFile(kConfigFile, *text); !written) return written.error();
  std::unique_lock lock(mu_);
  // Copies the settings alone instead of assigning next, which would undo a node list that Modify
  // replaced during the write.
  takeSettings(cfg_);
  return out;
}

// UseNode is not part of the output. An empty list is stored as "", which Init reads as no list.
Result<std::string> Store::render(const Config& cfg) const {
  std::string sn;
  if (!cfg.Nodes.empty()) {
    if (auto sealed = bootstrapdns::EncodeFastPingNodes(cfg.Nodes, key_); sealed) {
      sn = std::move(*sealed);
    } else {
      log::error("encode nodes error", {log::Err(sealed.error())});
    }
  }
  std::string sc;
  if (!cfg.Cdns.empty()) {
    std::vector<std::string> lines;
    lines.reserve(cfg.Cdns.size());
    for (const CdnEntry& cdn : cfg.Cdns) lines.push_back(CdnLine(cdn));
    if (auto sealed = bootstrapdns::EncodeNodes(lines, key_); sealed) {
      sc = std::move(*sealed);
    } else {
      log::error("encode cdns error", {log::Err(sealed.error())});
    }
  }

  // The JSON library throws when a string is not valid UTF-8; the catch turns that into an error
  // result, so nothing is written.
  try {
    // The ordered type keeps the members in the order they are assigned here instead of sorting
    // them by name.
    nlohmann::ordered_json doc;
    doc["transport"] = cfg.Transport;
    doc["capture_method"] = cfg.CaptureMethod;
    doc["connect_country"] = cfg.ConnectCountry;
    doc["socks5_enabled"] = cfg.Socks5Enabled;
    doc["socks5_port"] = cfg.Socks5Port;
    doc["kill_switch"] = cfg.KillSwitch;
    doc["sn"] = sn;
    doc["sc"] = sc;
    return doc.dump(2);
  } catch (const std::exception& e) {
    return Error::wrap("marshal config error", Error(e.what()));
  }
}

// A file that is missing, empty or cannot be decoded gives an empty list, replacing whatever was
// in memory.
void Store::LoadBanned() {
  std::vector<Entry> banned;
  if (auto content = ReadFile(kBannedFile); content && !content->empty()) {
    if (auto entries = bootstrapdns::DecodeFastPingNodes({&*content, 1}, key_); entries) banned = std::move(*entries);
  }
  std::unique_lock lock(bannedMu_);
  banned_ = std::move(banned);
}

// Returns a copy so that callers can hash, seal or loop over the entries without holding
// bannedMu_.
std::vector<Entry> Store::bannedEntries() const {
  std::shared_lock lock(bannedMu_);
  return banned_;
}

// A change of the banned list takes effect only once its file is written: a list that cannot be stored
// stays as it was, in memory as on disk. Writers take turns, so the file written last holds the newest list.
// `change` edits a copy and says whether it changed anything.
Status Store::changeBanned(const std::function<bool(std::vector<Entry>&)>& change) {
  std::lock_guard turn(bannedFileMu_);
  std::vector<Entry> next = bannedEntries();
  // Nothing to change counts as success and leaves the file alone, as when a node is banned twice.
  if (!change(next)) return {};
  auto sealed = bootstrapdns::EncodeFastPingNodes(next, key_);
  if (!sealed) return sealed.error();
  if (Status written = WriteFile(kBannedFile, *sealed); !written) return written;
  std::unique_lock lock(bannedMu_);
  banned_ = std::move(next);
  return {};
}

// Entries are told apart by the exact text of Ip alone. Banning a known Ip with another domain or
// country keeps the first entry.
Status Store::BanNode(std::string_view domain, std::string_view ip, std::string_view country) {
  return changeBanned([&](std::vector<Entry>& banned) {
    const bool known = std::any_of(banned.begin(), banned.end(), [&](const Entry& e) { return e.Ip == ip; });
    if (known) return false;
    banned.push_back(Entry{std::string(domain), std::string(ip), std::string(country)});
    return true;
  });
}

// Expects the "hash" value that BannedViews hands out. Each entry's Ip is hashed and compared, and
// all matches go, including duplicates a loaded file may hold. An unknown hash is not an error.
Status Store::UnbanNode(std::string_view hash) {
  if (hash.empty()) return {};
  return changeBanned([&](std::vector<Entry>& banned) {
    const auto removed = std::erase_if(banned, [&](const Entry& e) { return helpers::NodeHash(e.Ip) == hash; });
    return removed > 0;
  });
}

bool Store::IsNodeBanned(std::string_view ip) const {
  std::shared_lock lock(bannedMu_);
  return std::any_of(banned_.begin(), banned_.end(), [&](const Entry& e) { return e.Ip == ip; });
}

bool Store::HasBanned() const {
  std::shared_lock lock(bannedMu_);
  return !banned_.empty();
}

std::vector<std::string> Store::BannedIps() const {
  std::vector<std::string> ips;
  for (const Entry& e : bannedEntries()) ips.push_back(e.Ip);
  return ips;
}

// Exposes the hash and country but neither the Ip nor the domain; the hash is enough to call
// UnbanNode.
std::vector<std::map<std::string, std::string>> Store::BannedViews() const {
  std::vector<std::map<std::string, std::string>> views;
  for (const Entry& e : bannedEntries()) views.push_back({{"hash", helpers::NodeHash(e.Ip)}, {"country", e.Country}});
  return views;
}

}  // namespace veyra::config
