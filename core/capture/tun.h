// The TUN capture device.
#pragma once

#include <memory>

#include "capture/ostun.h"

namespace veyra::capture {

// Creates the TUN device in its initial state; cannot fail.
std::unique_ptr<OsTun> NewTun();

}  // namespace veyra::capture
