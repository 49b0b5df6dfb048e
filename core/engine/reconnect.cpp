#include "engine/reconnect.h"

#include <algorithm>

#include "concurrency/one_slot.h"
#include "engine/core.h"
#include "log/log.h"

namespace veyra::engine {

std::chrono::seconds selectionWait(int failures) { return std::chrono::seconds(std::clamp(failures, 1, 30)); }

void ReconnectLoop(std::stop_token ctx, const LoopSteps& steps) {
  while (!ctx.stop_requested()) {
    int failures = 0;
    for (;;) {
      auto st = steps.select();
      if (st) break;
      log::error("preload best node error", {log::Err(st.error())});
      if (!steps.wait(selectionWait(++failures))) return;
    }
    if (auto st = steps.run(); !st) log::error("core exit witch error", {log::Err(st.error())});
  }
}

void ReconnectLoop(Core& core, std::stop_token ctx) {
  LoopSteps steps;
  steps.select = [&] { return core.PreloadBestNode(); };
  steps.run = [&] { return core.Run(); };
  steps.wait = [ctx](std::chrono::seconds d) { return concurrency::SleepFor(ctx, d); };
  ReconnectLoop(ctx, steps);
}

}  // namespace veyra::engine
