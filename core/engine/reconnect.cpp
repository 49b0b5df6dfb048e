/*
 * Alternates node selection and sessions until a stop is requested. Failed selections are retried
 * in an inner loop whose count starts afresh each round, while the count of unregistered sessions
 * carries over from one round to the next. The Core overload builds the steps from the engine's
 * methods and hands them to the general loop.
 */
#include "engine/reconnect.h"

#include <algorithm>

#include "concurrency/one_slot.h"
#include "engine/core.h"
#include "log/log.h"

namespace veyra::engine {

std::chrono::seconds selectionWait(int failures) { return std::chrono::seconds(std::clamp(failures, 1, 30)); }

std::chrono::milliseconds sessionBackoff(int failures) {
  constexpr std::chrono::milliseconds kFirst{500}, kLongest{30000};
  std::chrono::milliseconds d = kFirst;
  // Testing d ends the doubling early, so a large count cannot overflow it. The 7th failure
  // reaches 32000 ms, which min cuts to 30000.
  for (int i = 1; i < failures && d < kLongest; ++i) d *= 2;
  return std::min(d, kLongest);
}

void ReconnectLoop(std::stop_token ctx, const LoopSteps& steps) {
  int unregistered = 0;  // sessions in a row that failed before registering
  while (!ctx.stop_requested()) {
    int failures = 0;
    for (;;) {
      auto st = steps.select();
      if (st) break;
      log::error("preload best node error", {log::Err(st.error())});
      if (!steps.wait(selectionWait(++failures))) return;
    }
    if (auto st = steps.run(); !st) log::error("core exit witch error", {log::Err(st.error())});
    // The result of run plays no part: a session that registered and then ended in an error clears
    // the count too.
    if (!steps.registered || steps.registered()) {
      unregistered = 0;
      continue;
    }
    const auto pause = sessionBackoff(++unregistered);
    log::info("next session after a pause", {{"pause_ms", pause.count()}, {"failures", unregistered}});
    if (steps.pause && !steps.pause(pause)) return;
  }
}

void ReconnectLoop(Core& core, std::stop_token ctx) {
  LoopSteps steps;
  steps.select = [&] { return core.PreloadBestNode(); };
  steps.run = [&] { return core.Run(); };
  steps.wait = [ctx](std::chrono::seconds d) { return concurrency::SleepFor(ctx, d); };
  steps.registered = [&] { return core.lastSessionRegistered(); };
  steps.pause = [&](std::chrono::milliseconds d) { return core.pauseBeforeRetry(d); };
  ReconnectLoop(ctx, steps);
}

}  // namespace veyra::engine
