// The structured logger: every event has a level, a time, a message and key/value fields. Each event goes
// to the console as one readable line ("02:11:47 INF init config storagePath=/root/.config/Veyra") and to
// every registered JSON sink as one JSON object on one line. A fatal event ends the process with status 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace veyra::log {

enum class Level : std::uint8_t { debug, info, warn, error, fatal };

// "debug", "info", "warn", "error", "fatal".
std::string_view LevelName(Level level);

struct Field {
  std::string key;
  nlohmann::json value;
};
using Fields = std::initializer_list<Field>;

// The attached error of an event: the member "error".
inline Field Err(const Error& e) { return {"error", e.message()}; }

// Receives one complete event: a JSON object followed by a line feed.
using JsonSink = std::function<void(std::string_view line)>;

// Keeps a JSON sink registered for as long as it lives.
class [[nodiscard]] SinkHandle {
 public:
  SinkHandle() = default;
  explicit SinkHandle(std::uint64_t id) : id_(id) {}
  SinkHandle(SinkHandle&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  SinkHandle& operator=(SinkHandle&& other) noexcept;
  SinkHandle(const SinkHandle&) = delete;
  SinkHandle& operator=(const SinkHandle&) = delete;
  ~SinkHandle();

 private:
  std::uint64_t id_ = 0;
};

SinkHandle AddJsonSink(JsonSink sink);

// Events below this level are dropped; the default logs every level.
void SetMinLevel(Level level);
// Turns the console output off or on (tests keep their output readable with it off).
void SetConsole(bool enabled);

void Write(Level level, std::string_view message, Fields fields = {});

inline void debug(std::string_view m, Fields f = {}) { Write(Level::debug, m, f); }
inline void info(std::string_view m, Fields f = {}) { Write(Level::info, m, f); }
inline void warn(std::string_view m, Fields f = {}) { Write(Level::warn, m, f); }
inline void error(std::string_view m, Fields f = {}) { Write(Level::error, m, f); }
// Writes out whatever the console still buffers.
void Flush();

// A warning about something outsiders can cause as often as they like (connections refused, limits
// reached): written at most once per interval, with one field of the latest event and "count", the
// number of events the line stands for. Safe to call from several threads.
class Throttled {
 public:
  explicit Throttled(std::string message, std::chrono::steady_clock::duration interval = std::chrono::seconds(10))
      : message_(std::move(message)), interval_(interval) {}

  void Note(std::string_view key, std::string value);

 private:
  const std::string message_;
  const std::chrono::steady_clock::duration interval_;
  std::mutex mu_;
  std::uint64_t count_ = 0;  // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> written_;  // guarded by mu_
};
// Logs the event, flushes the outputs and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view m, Fields f = {});

// The parts of an event's text forms, exposed for tests.
namespace detail {
// RFC 3339 with whole seconds and the local UTC offset ("2026-12-15T02:11:47+01:00", "Z" for UTC).
std::string Rfc3339Local(std::int64_t unix_seconds);
std::string JsonLine(Level level, std::string_view message, Fields fields, std::int64_t unix_seconds);
std::string ConsoleText(Level level, std::string_view message, Fields fields);
}  // namespace detail

}  // namespace veyra::log
