// The core's most recent log events, kept for the "log_dump" command: a ring of the 50 newest events,
// each returned by exactly one dump.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "log/log.h"

namespace veyra::logstream {

class Ring {
 public:
  static constexpr std::size_t kSize = 50;

  // Stores a copy of one event, overwriting the oldest when the ring is full.
  void Add(std::string_view event);
  // Takes every stored event out, oldest first, and empties the ring.
  std::vector<std::string> Take();

 private:
  std::mutex mu_;
  std::array<std::string, kSize> buf_;
  std::size_t head_ = 0;  // slot written next
  bool full_ = false;
};

class LogStream {
 public:
  // A sink for the logger: every event it receives is stored whole.
  log::JsonSink Writer();
  // The stored events as JSON values, oldest first; an event that is not JSON is null.
  nlohmann::json Dump();

 private:
  Ring ring_;
};

}  // namespace veyra::logstream
