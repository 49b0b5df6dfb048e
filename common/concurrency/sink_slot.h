// SinkSlot: where a producer stage hands its output, with a lifetime the consumer controls. The consumer
// attaches itself and later detaches; Detach (or an Attach that replaces it) returns only once no call
// into the old sink is running, so the old sink may be destroyed right after. While nothing is attached
// the output is discarded. Calls are made under the slot's lock: one producer thread per slot, and the
// sink must not attach or detach from inside its own call.
#pragma once

#include <mutex>
#include <utility>

namespace veyra::concurrency {

template <class Sink>
class SinkSlot {
 public:
  void Attach(Sink* sink) {
    std::lock_guard lock(mu_);
    sink_ = sink;
  }
  void Detach() { Attach(nullptr); }

  // Calls `call(Sink&)` with the attached sink and returns its result; `none` when nothing is attached.
  template <class Call, class R>
  R With(Call&& call, R none) {
    std::lock_guard lock(mu_);
    if (sink_ == nullptr) return none;
    return std::forward<Call>(call)(*sink_);
  }

 private:
  std::mutex mu_;
  Sink* sink_ = nullptr;  // guarded by mu_
};

}  // namespace veyra::concurrency
