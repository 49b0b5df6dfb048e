// What the node says to a client that registers: the registration reply of the "welcome" answer, and the
// data of pushed "status" commands.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace veyra::testnode {

// Reads a file holding one JSON object.
Result<nlohmann::ordered_json> LoadJsonObject(const std::string& path);

// The facts of one connection that the node fills in.
struct WelcomeFacts {
  std::string interface_ip;  // "10.77.0.2/32"
  std::string client_ip;     // the client's address as the node sees it
  std::int64_t connect_id = 0;
  std::int64_t unix_time = 0;
};

// The configured reply with "server_time", "connect_id", "interface_ip", "node_name" and "client_ip"
// taken from `facts` (node_name: "veyra-testnode") wherever `configured` does not set them; a key set in
// `configured` always wins, so a test can hand out an unusable address on purpose.
nlohmann::ordered_json BuildWelcome(const nlohmann::ordered_json& configured, const WelcomeFacts& facts);

// "2026-12-15T02:11:47Z".
std::string Rfc3339Utc(std::int64_t unix_seconds);

// The data of pushed "status" commands, replaced on SIGUSR1 while connections read it.
class StatusData {
 public:
  explicit StatusData(std::string path) : path_(std::move(path)) {}
  // Re-reads the file (when one was given); on failure the previous data stays.
  Status Reload();
  // JSON text of the data: the file's object, or {"server_time": now} without a file.
  std::string Get() const;

 private:
  const std::string path_;
  mutable std::mutex mu_;
  std::string data_;  // guarded by mu_
};

}  // namespace veyra::testnode
