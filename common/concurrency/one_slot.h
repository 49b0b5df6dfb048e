// OneSlot: a signal of one slot. Raising never waits, and raises that come before the reader looks
// collapse into one pending signal. WaitUntil is the stoppable wait with a deadline: it returns on the
// signal (taking it), on the deadline, or on a stop request, whichever comes first.
//
// SleepFor and WaitForStop are the same wait without a signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace veyra::concurrency {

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

// Waits `d` unless `stop` is requested first; true when the whole time passed.
template <class Rep, class Period>
bool SleepFor(std::stop_token stop, std::chrono::duration<Rep, Period> d) {
  OneSlot never;
  return never.WaitUntil(std::chrono::steady_clock::now() + d, std::move(stop)) == OneSlot::Woke::timeout;
}

// Blocks until `stop` is requested.
inline void WaitForStop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace veyra::concurrency
