// Packet diversion (netfilter queues) as the capture device: made only where the machine can divert. The
// router build has no packet diversion (its netfilter libraries are not part of it): there NewNfQueue says
// so, and the core captures with its TUN adapter.
#pragma once

#include <memory>

#include "base/result.h"
#include "capture/ostun.h"
#include "killswitch/killswitch.h"

namespace veyra::capture {

// Makes the device after checking that this machine can divert packets (iptables works, the kernel has
// netfilter queues): "probe nfqueue: %w" when it cannot.
Result<std::unique_ptr<OsTun>> NewNfQueue(killswitch::KillSwitch* killSwitch = nullptr);

// Removes the capture rule an earlier run left when it ended without cleaning up (a crash, kill -9).
Status RemoveLeftoverCapture();

}  // namespace veyra::capture
