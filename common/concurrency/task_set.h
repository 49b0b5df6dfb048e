// TaskSet: threads that run one body each and are joined by the set, never detached. Start reaps the
// tasks that have finished before it adds one, so a long-lived set holds only the running ones. A task
// may come with an interrupt: StopAll calls the interrupt of every task that is still running (to wake a
// blocking call: shut a socket down, close a device) and then joins them all. The destructor does the
// same. Start, Reap and WaitIdle may be called from any thread except a task of the same set, which must
// not call StopAll or destroy the set either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "base/result.h"

namespace veyra::concurrency {

class TaskSet {
 public:
  TaskSet();
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs `body` on a new thread; an error when the thread cannot be started (the body is not run).
  Status Start(std::function<void()> body, std::function<void()> interrupt = {});
  // Joins the tasks that have finished.
  void Reap();
  // Interrupts and joins every task.
  void StopAll();
  // Waits until no task is running or the deadline passes; whether none is running.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Tasks started and not yet reaped that are still running.
  std::size_t Running() const;

 private:
  struct Task;
  std::list<std::unique_ptr<Task>> takeFinished(bool all);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::list<std::unique_ptr<Task>> tasks_;  // guarded by mu_
};

}  // namespace veyra::concurrency
