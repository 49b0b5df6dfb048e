// The configuration store: everything the core remembers between runs, kept in one storage folder
// (APPDATA/Veyra). It offers an in-memory configuration record behind its own lock, a separately locked
// banned list, and whole-file reads and writes (0600) of the folder's files for the other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bootstrapdns/entry.h"

namespace veyra::config {

using Entry = bootstrapdns::Entry;

struct CdnMethods {
  bool Websocket = false;
  bool Post = false;
  bool Quic = false;
  friend bool operator==(const CdnMethods&, const CdnMethods&) = default;
};

// A reserve entry; text form "domain:" followed by the letters w, p, q of the allowed transports.
struct CdnEntry {
  std::string Domain;
  CdnMethods Methods;
  friend bool operator==(const CdnEntry&, const CdnEntry&) = default;
};

// The proxy's port when none usable is stored.
inline constexpr std::int64_t kDefaultSocks5Port = 1080;

// What a setting may hold, wherever it comes from (the settings command, config.json). A stored value that
// breaks these is read as if it were missing.
bool validSocks5Port(std::int64_t port);       // 1 to 65535
bool validCountry(std::string_view country);   // empty, or two ASCII letters
bool validMethodName(std::string_view name);   // a transport or capture method: 1 to 32 printable ASCII

struct Config {
  std::string Transport = "http_post";
  std::string CaptureMethod = "tun";
  std::string ConnectCountry;
  bool Socks5Enabled = false;
  std::int64_t Socks5Port = kDefaultSocks5Port;
  bool KillSwitch = false;  // block traffic outside the tunnel while the user has it started
  std::vector<Entry> Nodes;
  std::vector<CdnEntry> Cdns;
  Entry UseNode;
};

class Store {
 public:
  // `sealing_key`: the 32-byte key the node lists and the banned list are sealed with.
  explicit Store(std::string sealing_key);

  // Opens the storage folder (from the environment) and loads every stored file.
  Status Init();
  // The storage folder, set by Init.
  const std::string& StoragePath() const noexcept { return dir_; }

  Config Snapshot() const;
  // Changes the record in place under the write lock (a read-modify-write no other writer can split).
  void Modify(const std::function<void(Config&)>& change);
  Status Save() const;

  // The record just before and just after a settings change.
  struct SettingsChange {
    Config before;
    Config after;
  };
  // Changes the six settings the user edits (transport, capture method, country, proxy and its port, kill
  // switch) and stores them, in turn with every other write of config.json. `change` edits a copy of the
  // record (the record's lock is not held meanwhile); when it fails nothing changes and its error comes back. The new settings take effect only once
  // config.json holds them: when it cannot be written nothing changes and the write's error comes back.
  // Only the six settings are taken from the copy, so what other writers change meanwhile (the node lists of
  // a registration reply) stays.
  Result<SettingsChange> ChangeSettings(const std::function<Status(Config&)>& change);

  // Whole-file access to the storage folder: "read file %q error: %w" / "save config error: %w".
  Result<std::string> ReadFile(std::string_view name) const;
  Status WriteFile(std::string_view name, std::string_view data) const;

  void LoadBanned();
  Status BanNode(std::string_view domain, std::string_view ip, std::string_view country);
  Status UnbanNode(std::string_view hash);
  bool IsNodeBanned(std::string_view ip) const;
  bool HasBanned() const;
  std::vector<std::string> BannedIps() const;
  std::vector<std::map<std::string, std::string>> BannedViews() const;
  // A copy of the banned entries, in banning order.
  std::vector<Entry> bannedEntries() const;

 private:
  Status changeBanned(const std::function<bool(std::vector<Entry>&)>& change);
  // config.json's text for a record.
  Result<std::string> render(const Config& cfg) const;
  std::string path(std::string_view name) const;
  // Sets dir_ from the environment and creates the folder ("make storage error: %w").
  Status openFolder();

  const std::string key_;
  std::string dir_;  // set once by Init, read without a lock afterwards

  mutable std::shared_mutex mu_;  // guards cfg_
  Config cfg_;

  mutable std::shared_mutex bannedMu_;  // guards banned_; never held together with mu_
  std::vector<Entry> banned_;

  // Writers of one file take turns, so that the file written last holds the newest state. Taken before
  // (never while holding) mu_ or bannedMu_.
  mutable std::mutex saveMu_;         // config.json
  mutable std::mutex bannedFileMu_;  // banned-nodes.json
};

}  // namespace veyra::config
