/*
 * Log events pass from the logger through the sink into a fixed ring, under its mutex, and leave
 * it parsed as JSON at the next dump, which does its parsing outside the lock.
 */
#include "logstream/logstream.h"

namespace veyra::logstream {

void Ring::Add(std::string_view event) {
  std::string copy(event);
  std::lock_guard lock(mu_);
  buf_[head_] = std::move(copy);
  head_ = (head_ + 1) % kSize;
  if (head_ == 0) full_ = true;
}

std::vector<std::string> Ring::Take() {
  std::array<std::string, kSize> taken;
  std::size_t head = 0;
  bool full = false;
  {
    std::lock_guard lock(mu_);
    taken.swap(buf_);
    head = std::exchange(head_, 0);
    full = std::exchange(full_, false);
  }
  std::vector<std::string> out;
  out.reserve(full ? kSize : head);
  if (full) {
    // When full, head is the oldest slot: after 51 events it is 1, so slots 1 to 49 come first,
    // then slot 0.
    for (std::size_t i = head; i < kSize; ++i) out.push_back(std::move(taken[i]));
  }
  for (std::size_t i = 0; i < head; ++i) out.push_back(std::move(taken[i]));
  return out;
}

log::JsonSink LogStream::Writer() {
  // The sink keeps a plain pointer, so the LogStream must outlive it.
  return [this](std::string_view line) { ring_.Add(line); };
}

nlohmann::json LogStream::Dump() {
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& event : ring_.Take()) {
    nlohmann::json value = nlohmann::json::parse(event, nullptr, /*allow_exceptions=*/false);
    // Parse failures come back as "discarded"; such an event (plain text) is reported as null.
    out.push_back(value.is_discarded() ? nlohmann::json(nullptr) : std::move(value));
  }
  return out;
}

}  // namespace veyra::logstream
