// The reconnect loop: select a node, run one session with it, start again, for the life of the process.
// After a session that registered, the next one starts at once. A session that failed before registering
// (the node refused the connection, TLS failed, the welcome went unanswered) is followed by a pause that
// doubles with every such failure in a row, so that a node that refuses does not turn the loop into a spin.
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
  // Whether the session `run` just ran got as far as registering with its node. Empty: always.
  std::function<bool()> registered;
  // Waits after a session that failed before registering; false when the process is stopping.
  std::function<bool(std::chrono::milliseconds)> pause;
};

// After the n-th failed selection in a row the loop waits min(n, 30) seconds.
std::chrono::seconds selectionWait(int failures);

// After the n-th session in a row that failed before registering, the loop pauses 0.5 s doubled n - 1
// times, at most 30 s: 0.5, 1, 2, 4, 8, 16, 30, 30 ...
std::chrono::milliseconds sessionBackoff(int failures);

void ReconnectLoop(std::stop_token ctx, const LoopSteps& steps);
void ReconnectLoop(Core& core, std::stop_token ctx);

}  // namespace veyra::engine
