/*
 * Answers device requests with an error and cleanup with success, touching no firewall.
 */
#include "capture/divert.h"

namespace veyra::capture {

Result<std::unique_ptr<OsTun>> NewNfQueue(killswitch::KillSwitch*) {
  return Error::wrap("probe nfqueue", Error("packet diversion is not part of the router build"));
}

// An empty Status means success, so callers carry on.
Status RemoveLeftoverCapture() { return {}; }

}  // namespace veyra::capture
