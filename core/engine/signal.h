// A signal of one slot: raising never waits, and raises that come before the reader looks collapse into
// one pending signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace veyra::engine {

class OneSlot {
 public:
  enum class Woke { signal, timeout, stopped };

  void Raise() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  // Takes a pending signal away; whether there was one.
  bool Take() {
    std::lock_guard lock(mu_);
    return std::exchange(pending_, false);
  }

  // Waits for a signal (and takes it), the deadline, or a stop request, whichever comes first.
  Woke WaitUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    const bool got = cv_.wait_until(lock, stop, deadline, [&] { return pending_; });
    if (got) {
      pending_ = false;
      return Woke::signal;
    }
    return stop.stop_requested() ? Woke::stopped : Woke::timeout;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace veyra::engine
