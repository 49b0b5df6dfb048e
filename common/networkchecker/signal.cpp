#include "networkchecker/signal.h"

namespace veyra::networkchecker {

Signal::Received Signal::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (handed_ == 0 && closed_) return Received::closed;
  ++waiting_;
  cv_.wait(lock, stop, [&] { return handed_ > 0 || closed_; });
  // Every thread inside Wait is counted either as waiting or as owed a handed signal, so whoever leaves
  // while a signal is owed takes it.
  if (handed_ > 0) {
    --handed_;
    return Received::signal;
  }
  --waiting_;
  return closed_ ? Received::closed : Received::stopped;
}

bool Signal::Offer() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || waiting_ == 0) return false;
    --waiting_;
    ++handed_;
  }
  cv_.notify_all();
  return true;
}

void Signal::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t Signal::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace veyra::networkchecker
