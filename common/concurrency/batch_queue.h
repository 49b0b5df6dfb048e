// BatchQueue: a bounded queue between one producer stage and one consumer stage that hand items over in
// batches. Push waits while the queue holds `limit` items or more (back-pressure: a fast producer is held,
// nothing is dropped); the limit is checked before appending only, so one large batch may take the queue
// above it. PopAll takes everything queued as one batch. Close wakes both sides: Push then drops its
// items and returns false, PopAll hands out what is still queued and then returns false.
//
// Drain is the consumer's loop: every batch goes to `deliver` until the queue is closed and empty or
// `deliver` says stop. The consumer's list storage alternates with the queue's, so a steady stream
// allocates nothing per batch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <vector>

namespace veyra::concurrency {

template <class T>
class BatchQueue {
 public:
  explicit BatchQueue(std::size_t limit) : limit_(limit) {}

  // Appends `items` (moved out; the list is left empty). False when the queue was closed.
  bool Push(std::vector<T>& items) {
    {
      std::unique_lock lock(mu_);
      notFull_.wait(lock, [&] { return pending_.size() < limit_ || closed_; });
      if (closed_) {
        items.clear();
        return false;
      }
      if (pending_.empty()) {
        pending_.swap(items);
      } else {
        pending_.insert(pending_.end(), std::make_move_iterator(items.begin()),
                        std::make_move_iterator(items.end()));
      }
      items.clear();
    }
    notEmpty_.notify_one();
    return true;
  }

  // Replaces `out` with everything queued, waiting while the queue is empty. False once it is closed and
  // empty.
  bool PopAll(std::vector<T>& out) {
    out.clear();  // the previous batch's items go outside the lock
    {
      std::unique_lock lock(mu_);
      notEmpty_.wait(lock, [&] { return !pending_.empty() || closed_; });
      if (pending_.empty()) return false;
      out.swap(pending_);
    }
    notFull_.notify_all();
    return true;
  }

  // Hands batches to `deliver` (bool(std::vector<T>&)) until the queue is closed and empty or `deliver`
  // returns false.
  template <class Deliver>
  void Drain(Deliver&& deliver) {
    std::vector<T> batch;
    while (PopAll(batch)) {
      if (!deliver(batch)) return;
    }
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::vector<T> pending_;  // guarded by mu_
  bool closed_ = false;     // guarded by mu_
};

}  // namespace veyra::concurrency
