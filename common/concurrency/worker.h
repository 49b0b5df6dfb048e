// Worker: one thread that runs jobs one after another from a bounded queue. Post never blocks: a job that
// finds the queue full is refused (false), so a hot path can hand work off without waiting on it. Stop
// drops the jobs that have not started, waits for the running one and joins the thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace veyra::concurrency {

template <class Job>
class Worker {
 public:
  Worker(std::size_t limit, std::function<void(Job&)> run)
      : limit_(limit), run_(std::move(run)), thread_([this] { loop(); }) {}
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool Post(Job job) {
    {
      std::lock_guard lock(mu_);
      if (stopped_ || jobs_.size() >= limit_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      jobs_.clear();
    }
    cv_.notify_one();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      run_(job);
    }
  }

  const std::size_t limit_;
  const std::function<void(Job&)> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::thread thread_;    // last: starts once the rest is built
};

}  // namespace veyra::concurrency
