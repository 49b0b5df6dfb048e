// One immutable record published to many readers, replaced as a whole by a single writer at a time.
//
// The packet path must not lock, so readers do not take a mutex, and they do not touch a shared reference
// count either (std::atomic<std::shared_ptr> in libstdc++ 12 spins on a lock bit inside every load, and
// every copy bumps one count shared by all threads). Instead this is a grace-period scheme in the manner
// of sleepable RCU:
//
//   * The record pointer is one atomic pointer. A reader loads it once and reads the record without locks.
//   * Readers announce themselves in a counter chosen by the parity of a global epoch. The counters are
//     striped per thread (each on its own cache line), so two packet threads do not fight over one line.
//     A reader bumps the counter of the epoch it saw, then checks that the epoch has not moved; only then
//     does it load the record pointer. When done it drops the count again.
//   * The writer swaps in the new record, advances the epoch (new readers now count in the other parity)
//     and waits until the counters of the old parity drain to zero. Every reader that may still hold the
//     old record counted itself in that parity before the epoch moved, so once they drain nobody can see
//     the old record and it goes back to the writer, which frees it. Readers that start later find the new
//     record.
//
// Because each publish waits until the readers of the epoch it closed have left, and the writer lets the
// old record go before it publishes again, at most two records exist at any time and nothing accumulates.
// A reader never waits; a writer waits for at most the readers that were already inside when it published
// (one routing decision each). Writers must be serialised by the caller (the brain's update mutex) and a
// thread must never publish while it holds a Reader.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace veyra::brain {

template <class T>
class Published {
 public:
  explicit Published(std::unique_ptr<T> first) : owner_(std::move(first)), current_(owner_.get()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;
  // No reader may be active any more when the holder goes.
  ~Published() = default;

  // A pinned view of the current record; keep it only for the duration of one operation.
  class Reader {
   public:
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader() { count_->fetch_sub(1, std::memory_order_release); }
    const T& operator*() const noexcept { return *record_; }
    const T* operator->() const noexcept { return record_; }
    const T* get() const noexcept { return record_; }

   private:
    friend class Published;
    Reader(const T* record, std::atomic<std::int64_t>* count) noexcept : record_(record), count_(count) {}
    const T* record_;
    std::atomic<std::int64_t>* count_;
  };

  Reader read() const noexcept {
    Stripe& stripe = stripes_[stripeOfThisThread()];
    for (;;) {
      const std::uint64_t epoch = epoch_.load(std::memory_order_seq_cst);
      std::atomic<std::int64_t>& count = stripe.readers[epoch & 1];
      count.fetch_add(1, std::memory_order_seq_cst);
      if (epoch_.load(std::memory_order_seq_cst) == epoch) {
        return Reader(current_.load(std::memory_order_seq_cst), &count);
      }
      // A writer closed this epoch meanwhile; it may not wait for us, so try again in the new one.
      count.fetch_sub(1, std::memory_order_release);
    }
  }

  // The current record for the (serialised) writer; it stays valid until the writer publishes again.
  const T* writerView() const noexcept { return current_.load(std::memory_order_acquire); }

  // Makes `next` current and hands the previous record back once no reader can still hold it (the caller
  // may look at what the last readers left in it, then lets it go).
  std::unique_ptr<T> publish(std::unique_ptr<T> next) {
    std::unique_ptr<T> old = std::exchange(owner_, std::move(next));
    current_.store(owner_.get(), std::memory_order_seq_cst);
    const std::uint64_t closed = epoch_.fetch_add(1, std::memory_order_seq_cst);
    for (Stripe& stripe : stripes_) {
      while (stripe.readers[closed & 1].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    return old;
  }

 private:
  static constexpr std::size_t kStripes = 8;

  struct alignas(64) Stripe {
    std::array<std::atomic<std::int64_t>, 2> readers{};
  };

  static std::size_t stripeOfThisThread() noexcept {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
    return stripe;
  }

  mutable std::array<Stripe, kStripes> stripes_{};
  std::atomic<std::uint64_t> epoch_{0};
  std::unique_ptr<T> owner_;  // the writer's side of current_
  std::atomic<T*> current_;
};

}  // namespace veyra::brain
