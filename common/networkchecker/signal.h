// A signal channel without a buffer: a signal reaches only a receiver that is waiting for it at that moment
// (one receiver per signal); an offer that finds nobody waiting is dropped. Closing wakes every receiver
// and makes every later wait return at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

namespace veyra::networkchecker {

class Signal {
 public:
  enum class Received { signal, closed, stopped };

  // Blocks until a signal is handed to this receiver, the channel is closed, or `stop` is requested.
  // A signal handed over before the close or the stop request is still returned.
  Received Wait(std::stop_token stop = {});

  // Hands one signal to one waiting receiver without waiting itself; whether somebody took it. Offers to a
  // closed channel are dropped.
  bool Offer();

  // Closes the channel; harmless when repeated.
  void Close();

  bool Closed() const;
  // Receivers blocked in Wait that have not been handed a signal yet.
  std::size_t Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::size_t waiting_ = 0;  // receivers in Wait without a signal
  std::size_t handed_ = 0;   // signals handed over but not yet picked up by their receivers
  bool closed_ = false;
};

}  // namespace veyra::networkchecker
