/*
 * Each domain maps to the moment its hold ends, and all three methods compare that moment with the
 * injected clock under one mutex.
 */
#include "quarantine/quarantine.h"

#include <utility>

namespace veyra::quarantine {

using namespace std::chrono_literals;

Quarantine::Quarantine(Clock now) : now_(std::move(now)) {
  // Covers an empty function passed in, whose call would throw.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Quarantine::Add(std::string_view domain) {
  if (domain.empty()) return;
  std::lock_guard lock(mu_);
  const auto now = now_();
  auto it = expiry_.find(domain);
  if (it == expiry_.end()) {
    expiry_.emplace(std::string(domain), now + 1h);
    return;
  }
  // An expired entry that no lookup removed counts as new, hence 1 hour.
  it->second = now + (it->second > now ? 4h : 1h);
}

bool Quarantine::Contains(std::string_view domain) {
  if (domain.empty()) return false;
  std::lock_guard lock(mu_);
  const auto it = expiry_.find(domain);
  if (it == expiry_.end()) return false;
  // At the exact expiry the domain is still held, though Remaining already gives zero.
  if (now_() > it->second) {
    expiry_.erase(it);
    return false;
  }
  return true;
}

std::chrono::seconds Quarantine::Remaining(std::string_view domain) {
  if (domain.empty()) return 0s;
  std::lock_guard lock(mu_);
  const auto it = expiry_.find(domain);
  if (it == expiry_.end()) return 0s;
  const auto left = it->second - now_();
  if (left <= decltype(left)::zero()) return 0s;
  return std::chrono::ceil<std::chrono::seconds>(left);
}

}  // namespace veyra::quarantine
