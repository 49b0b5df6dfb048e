// EndReport: how a run ended, told by whichever of its tasks sees the end first. A report is an error, or
// none for an end that was asked for (Close, a cancelled context). Offer never blocks and never throws;
// two reports are kept (the first is the cause, the second lets a Close that races the cause be seen) and
// later ones are dropped. Take blocks for the first report and removes it. Reset empties the slot for the
// next run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/result.h"

namespace veyra::concurrency {

class EndReport {
 public:
  // False when the report was dropped (two already waiting, or no memory for it).
  bool Offer(std::optional<Error> report) noexcept {
    try {
      {
        std::lock_guard lock(mu_);
        if (reports_.size() >= 2) return false;
        reports_.push_back(std::move(report));
      }
      cv_.notify_all();
      return true;
    } catch (...) {
      return false;
    }
  }

  std::optional<Error> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !reports_.empty(); });
    std::optional<Error> first = std::move(reports_.front());
    reports_.pop_front();
    return first;
  }

  bool Pending() const {
    std::lock_guard lock(mu_);
    return !reports_.empty();
  }

  void Reset() {
    std::lock_guard lock(mu_);
    reports_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<Error>> reports_;  // at most two
};

}  // namespace veyra::concurrency
