// The periodic timer the polling stores run on. The stores take their tickers from one factory, so a test
// can hand out manual tickers, read the intervals asked for and step time itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QtGlobal>

namespace veyra::client {

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Calls onTick every interval until stop() or destruction; the first call comes one interval from now.
  virtual void start(std::chrono::milliseconds interval, std::function<void()> onTick) = 0;
  virtual void stop() = 0;
};

using TickerFactory = std::function<std::unique_ptr<Ticker>()>;

std::unique_ptr<Ticker> makeTicker();
// A monotonic clock in milliseconds (its zero is arbitrary): the stores' ages of what they heard.
qint64 monotonicMs();
// Replaces the factory (an empty function restores the QTimer-based one). For tests.
void setTickerFactory(TickerFactory factory);

}  // namespace veyra::client
