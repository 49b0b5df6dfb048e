// The reconnect loop: select a node, run one session with it, start again, for the life of the process.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "base/result.h"

namespace veyra::engine {

class Core;

struct LoopSteps {
  std::function<Status()> select;  // PreloadBestNode
  std::function<Status()> run;     // Run
  // Waits after a failed selection; false when the process is stopping.
  std::function<bool(std::chrono::seconds)> wait;
};

// After the n-th failed selection in a row the loop waits min(n, 30) seconds.
std::chrono::seconds selectionWait(int failures);

void ReconnectLoop(std::stop_token ctx, const LoopSteps& steps);
void ReconnectLoop(Core& core, std::stop_token ctx);

}  // namespace veyra::engine
