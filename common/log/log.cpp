/*
 * Turns one log call into a console line and a JSON line that carry the same time. Events pass
 * through Emit, which drops those below the minimum level, then holds one mutex while it writes
 * the console first and calls the JSON sinks after it. That mutex, the sink list and the switches
 * live in a registry built on first use. Sinks run with the mutex held, so a sink must not log,
 * add a sink or drop a handle.
 */
#include "log/log.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace veyra::log {
namespace {

struct Registry {
  std::mutex mu;  // orders events between the outputs and guards the sink list
  std::vector<std::pair<std::uint64_t, JsonSink>> sinks;
  std::uint64_t next_id = 1;
  std::atomic<Level> min_level{Level::debug};
  std::atomic<bool> console{true};
  std::shared_ptr<spdlog::logger> console_logger;

  Registry() {
    // spdlog is the console writer: it formats the clock time and serialises writes to stdout.
    console_logger = std::make_shared<spdlog::logger>("veyra", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    console_logger->set_pattern("%H:%M:%S %v");
    // A new spdlog logger starts at info and would drop debug events; filtering is left to
    // min_level.
    console_logger->set_level(spdlog::level::trace);
    console_logger->flush_on(spdlog::level::warn);
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

std::string_view ShortName(Level level) {
  switch (level) {
    case Level::debug: return "DBG";
    case Level::info: return "INF";
    case Level::warn: return "WRN";
    case Level::error: return "ERR";
    case Level::fatal: return "FTL";
  }
  return "???";
}

spdlog::level::level_enum SpdLevel(Level level) {
  switch (level) {
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::fatal: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

void Emit(Level level, std::string_view message, Fields fields) {
  Registry& r = registry();
  if (level < r.min_level.load(std::memory_order_relaxed)) return;
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::lock_guard lock(r.mu);
  if (r.console.load(std::memory_order_relaxed)) {
    const std::string text = detail::ConsoleText(level, message, fields);
    // The text goes in as a finished string, not a format, so braces in it are printed unchanged.
    r.console_logger->log(now, spdlog::source_loc{}, SpdLevel(level), text);
  }
  if (!r.sinks.empty()) {
    const std::string line = detail::JsonLine(level, message, fields, seconds);
    for (auto& [id, sink] : r.sinks) sink(line);
  }
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warn: return "warn";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
  }
  return "info";
}

// The old id moves into a temporary whose destructor unregisters the old sink at the end of the
// block. On self-assignment that would remove the sink this handle still names, hence the check.
SinkHandle& SinkHandle::operator=(SinkHandle&& other) noexcept {
  if (this != &other) {
    SinkHandle dropped(id_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// Ids start at 1, so 0 marks an empty handle. Removal waits for the mutex that Emit holds while
// calling sinks: once this returns, the sink is not running and is not called again, so what it
// refers to may go away.
SinkHandle::~SinkHandle() {
  if (id_ == 0) return;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.sinks, [this](const auto& s) { return s.first == id_; });
}

SinkHandle AddJsonSink(JsonSink sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const std::uint64_t id = r.next_id++;
  r.sinks.emplace_back(id, std::move(sink));
  return SinkHandle(id);
}

void SetMinLevel(Level level) { registry().min_level.store(level); }
void SetConsole(bool enabled) { registry().console.store(enabled); }

void Write(Level level, std::string_view message, Fields fields) { Emit(level, message, fields); }

void Flush() { registry().console_logger->flush(); }

// The first event is written at once with count 1. Five more within the interval only raise
// count_, and the next one after it is written with count 6. mu_ is released before Write, so
// other threads can keep counting while the outputs are busy.
void Throttled::Note(std::string_view key, std::string value) {
  std::uint64_t count = 0;
  {
    std::lock_guard lock(mu_);
    ++count_;
    const auto now = std::chrono::steady_clock::now();
    if (written_ && now - *written_ < interval_) return;
    written_ = now;
    count = std::exchange(count_, 0);
  }
  Write(Level::warn, message_, {{std::string(key), std::move(value)}, {"count", count}});
}

void fatal(std::string_view message, Fields fields) {
  Emit(Level::fatal, message, fields);
  registry().console_logger->flush();
  std::exit(1);
}

namespace detail {

std::string Rfc3339Local(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) return std::string(date) + "Z";
  // The sign is kept apart so the division works on a positive number: -19800 seconds give 330
  // minutes, printed as -05:30.
  const long abs_minutes = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", date, offset < 0 ? '-' : '+', abs_minutes / 60, abs_minutes % 60);
}

// Members keep insertion order. A field named time or message keeps its place but has its value
// overwritten by the event's own, while one named level replaces the level.
std::string JsonLine(Level level, std::string_view message, Fields fields, std::int64_t unix_seconds) {
  nlohmann::ordered_json event;
  event["level"] = LevelName(level);
  for (const Field& f : fields) event[f.key] = f.value;
  event["time"] = Rfc3339Local(unix_seconds);
  event["message"] = message;
  // Line breaks inside strings are escaped, which keeps the event on one line. Invalid UTF-8 is
  // replaced, where the default handler would throw.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

std::string ConsoleText(Level level, std::string_view message, Fields fields) {
  std::string text;
  text.append(ShortName(level)).push_back(' ');
  text.append(message);
  for (const Field& f : fields) {
    text.push_back(' ');
    text.append(f.key).push_back('=');
    if (f.value.is_string()) {
      const auto& s = f.value.get_ref<const std::string&>();
      // Values that would blur the key=value layout, the empty string included, are written as
      // quoted JSON strings.
      const bool plain = !s.empty() && s.find_first_of(" \t\n\"=") == std::string::npos;
      text.append(plain ? s : f.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else {
      text.append(f.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  return text;
}

}  // namespace detail
}  // namespace veyra::log
