// Holds back nodes that dropped a session too quickly: a domain stays out for an hour, or for four hours
// when it drops again while still held back. Memory only; a domain leaves when a lookup finds it expired.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace veyra::quarantine {

class Quarantine {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  explicit Quarantine(Clock now = [] { return std::chrono::system_clock::now(); });

  // Quarantines the domain from now on: 1 hour, or 4 hours when its quarantine has not expired yet.
  // An empty domain is ignored.
  void Add(std::string_view domain);

  // True while the domain's quarantine has not expired; an expired entry is removed here. Empty: false.
  bool Contains(std::string_view domain);

  // The time the domain's quarantine has left (rounded up to whole seconds); zero when it is not held back.
  // Changes nothing.
  std::chrono::seconds Remaining(std::string_view domain);

 private:
  Clock now_;
  std::mutex mu_;
  std::map<std::string, std::chrono::system_clock::time_point, std::less<>> expiry_;
};

}  // namespace veyra::quarantine
