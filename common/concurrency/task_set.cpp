#include "concurrency/task_set.h"

#include <condition_variable>
#include <system_error>
#include <thread>

namespace veyra::concurrency {

struct TaskSet::Task {
  std::function<void()> interrupt;
  bool done = false;  // guarded by the set's mu_
  std::thread thread;
};

TaskSet::TaskSet() = default;
TaskSet::~TaskSet() { StopAll(); }

Status TaskSet::Start(std::function<void()> body, std::function<void()> interrupt) {
  Reap();
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  raw->interrupt = std::move(interrupt);
  std::lock_guard lock(mu_);
  try {
    // The thread cannot touch its entry before the lock is released, so the entry is in the list by then.
    raw->thread = std::thread([this, raw, body = std::move(body)] {
      try {
        body();
      } catch (...) {
        // A body's exception ends its own task only; bodies report their failures as values.
      }
      {
        std::lock_guard done(mu_);
        raw->done = true;
      }
      idle_.notify_all();
    });
  } catch (const std::system_error& e) {
    return Error::format("start task error: {}", e.what());
  }
  tasks_.push_back(std::move(task));
  return {};
}

std::list<std::unique_ptr<TaskSet::Task>> TaskSet::takeFinished(bool all) {
  std::list<std::unique_ptr<Task>> taken;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (all || (*it)->done) taken.splice(taken.end(), tasks_, it);
    it = next;
  }
  return taken;
}

void TaskSet::Reap() {
  // Joined outside the lock: a finishing task takes it for its last step.
  for (auto& task : takeFinished(false)) task->thread.join();
}

void TaskSet::StopAll() {
  std::list<std::unique_ptr<Task>> all = takeFinished(true);
  for (auto& task : all)
    if (task->interrupt) task->interrupt();
  for (auto& task : all) task->thread.join();
}

bool TaskSet::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [&] {
    for (const auto& task : tasks_)
      if (!task->done) return false;
    return true;
  });
}

std::size_t TaskSet::Running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& task : tasks_) n += task->done ? 0 : 1;
  return n;
}

}  // namespace veyra::concurrency
