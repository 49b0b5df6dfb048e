/*
 * Prepares the JSON that the node sends to clients. BuildWelcome merges the configured reply with
 * the facts of one connection, and StatusData keeps a serialized text that Reload replaces and Get
 * copies under one mutex. Both can draw on files read by LoadJsonObject, which reports problems as
 * results.
 */
#include "testnode/registration.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

namespace veyra::testnode {

using nlohmann::ordered_json;

Result<ordered_json> LoadJsonObject(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::format("open {:?} error", path);
  std::ostringstream text;
  text << in.rdbuf();
  // The false argument turns off parse exceptions; bad input gives a discarded value instead.
  ordered_json value = ordered_json::parse(text.str(), nullptr, false);
  if (value.is_discarded()) return Error::format("{:?}: not valid JSON", path);
  if (!value.is_object()) return Error::format("{:?}: not a JSON object", path);
  return value;
}

std::string Rfc3339Utc(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

ordered_json BuildWelcome(const ordered_json& configured, const WelcomeFacts& facts) {
  ordered_json reply = ordered_json::object();
  const auto take = [&](const char* key, ordered_json fallback) {
    const auto it = configured.find(key);
    reply[key] = it != configured.end() ? *it : std::move(fallback);
  };
  // The record's own key order first, then whatever else the configured reply carries.
  take("server_time", Rfc3339Utc(facts.unix_time));
  take("connect_id", facts.connect_id);
  take("interface_ip", facts.interface_ip);
  take("node_name", "veyra-testnode");
  take("client_ip", facts.client_ip);
  // A configured {"client_ip": "x", "extra": 1} gives the five standard keys in order, with
  // client_ip "x", and then "extra".
  for (const auto& [key, value] : configured.items()) {
    if (!reply.contains(key)) reply[key] = value;
  }
  return reply;
}

Status StatusData::Reload() {
  std::string text;
  if (path_.empty()) {
    // Without a file, each reload renews the time.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    text = ordered_json{{"server_time", Rfc3339Utc(std::chrono::duration_cast<std::chrono::seconds>(now).count())}}
               .dump();
  } else {
    auto loaded = LoadJsonObject(path_);
    if (!loaded) return loaded.error();
    text = loaded->dump();
  }
  // Reading and parsing happen before the lock, so Get waits only for the move, and a failed load
  // has returned with data_ untouched.
  std::lock_guard lock(mu_);
  data_ = std::move(text);
  return {};
}

std::string StatusData::Get() const {
  std::lock_guard lock(mu_);
  return data_;
}

}  // namespace veyra::testnode
