/*
 * Hands out the periodic timers from one replaceable factory, with a QTimer-based ticker when none
 * is set, and a monotonic clock that starts at zero on its first call.
 */
#include "ticker.h"

#include <QElapsedTimer>
#include <QTimer>

namespace veyra::client {
namespace {

class QtTicker final : public Ticker {
 public:
  QtTicker() {
    // The stores judge a silent core by these intervals: a coarse timer's few percent would blur them.
    timer_.setTimerType(Qt::PreciseTimer);
  }
  void start(std::chrono::milliseconds interval, std::function<void()> onTick) override {
    // A restart drops the previous callback first; otherwise the old and the new onTick would both
    // run on each timeout.
    timer_.stop();
    QObject::disconnect(connection_);
    connection_ = QObject::connect(&timer_, &QTimer::timeout, std::move(onTick));
    timer_.start(interval);
  }
  void stop() override {
    timer_.stop();
    QObject::disconnect(connection_);
  }

 private:
  QTimer timer_;
  QMetaObject::Connection connection_;
};

TickerFactory& factory() {
  static TickerFactory f;
  return f;
}

}  // namespace

std::unique_ptr<Ticker> makeTicker() {
  if (factory()) return factory()();
  return std::make_unique<QtTicker>();
}

qint64 monotonicMs() {
  static const QElapsedTimer clock = [] {
    QElapsedTimer c;
    c.start();
    return c;
  }();
  return clock.elapsed();
}

// Affects only tickers made afterwards; those already handed out keep running as they are.
void setTickerFactory(TickerFactory f) { factory() = std::move(f); }

}  // namespace veyra::client
