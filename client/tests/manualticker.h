// Tickers that the test steps by hand: the stores get them from the ticker factory, the test reads the
// intervals they were started with and fires them.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "ticker.h"

namespace veyra::client::test {

class ManualTicker;

// Installs itself as the ticker factory for its lifetime. Tickers may outlive it (the stores are
// process-wide), so they share the clock's list rather than the clock.
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // The running tickers, oldest first.
  std::vector<ManualTicker*> running() const;
  // Fires every running ticker with this interval once; returns how many fired.
  int fire(std::chrono::milliseconds interval);
  // The running ticker with this interval; nullptr when there is none or more than one.
  ManualTicker* with(std::chrono::milliseconds interval) const;

 private:
  friend class ManualTicker;
  using List = std::vector<ManualTicker*>;
  std::shared_ptr<List> tickers_ = std::make_shared<List>();
};

class ManualTicker final : public Ticker {
 public:
  explicit ManualTicker(ManualClock& clock) : list_(clock.tickers_) { list_->push_back(this); }
  ~ManualTicker() override { std::erase(*list_, this); }

  void start(std::chrono::milliseconds interval, std::function<void()> onTick) override {
    interval_ = interval;
    onTick_ = std::move(onTick);
    running_ = true;
    ++starts_;
  }
  void stop() override { running_ = false; }

  bool running() const { return running_; }
  std::chrono::milliseconds interval() const { return interval_; }
  // How often it was (re)started: a restart puts its next tick a whole interval away.
  int starts() const { return starts_; }
  void fire() {
    if (running_ && onTick_) onTick_();
  }

 private:
  std::shared_ptr<ManualClock::List> list_;
  std::chrono::milliseconds interval_{0};
  std::function<void()> onTick_;
  bool running_ = false;
  int starts_ = 0;
};

inline ManualClock::ManualClock() {
  setTickerFactory([this]() -> std::unique_ptr<Ticker> { return std::make_unique<ManualTicker>(*this); });
}

inline ManualClock::~ManualClock() { setTickerFactory({}); }

inline std::vector<ManualTicker*> ManualClock::running() const {
  std::vector<ManualTicker*> out;
  std::copy_if(tickers_->begin(), tickers_->end(), std::back_inserter(out),
               [](ManualTicker* t) { return t->running(); });
  return out;
}

inline ManualTicker* ManualClock::with(std::chrono::milliseconds interval) const {
  ManualTicker* found = nullptr;
  for (ManualTicker* t : running()) {
    if (t->interval() != interval) continue;
    if (found) return nullptr;
    found = t;
  }
  return found;
}

inline int ManualClock::fire(std::chrono::milliseconds interval) {
  int fired = 0;
  for (ManualTicker* t : running()) {
    if (t->interval() != interval) continue;
    t->fire();
    ++fired;
  }
  return fired;
}

}  // namespace veyra::client::test
