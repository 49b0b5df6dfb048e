// The capture rule: what sends the machine's outgoing IPv4 packets to the queue, installed with iptables
// (this kernel has the xt NFQUEUE target, not nftables' own queue statement). The rules live in a chain of
// their own, "VEYRA_CAPTURE", reached from OUTPUT by a jump commented "veyra capture"; the chain's name marks
// them, so a later run finds and removes what a crashed one left:
//
//   -A OUTPUT -m comment --comment "veyra capture" -j VEYRA_CAPTURE
//   -A VEYRA_CAPTURE ! -o lo ! -d NODE/32 -p tcp -j NFQUEUE --queue-num N --queue-bypass
//   -A VEYRA_CAPTURE ! -o lo ! -d NODE/32 -j NFQUEUE --queue-num N+1 --queue-bypass
//
// TCP has a queue of its own, which takes large packets whole (the device cuts them itself, knowing each
// flow's segment size); everything else comes segmented by the kernel (a UDP packet's datagram size could
// not be known).
// --queue-bypass lets packets pass while no program has the queue (after a crash nothing is cut off). IPv6 is
// not captured: while the rule is in force the same chain of ip6tables rejects IPv6 to anything but the
// link-local, unique-local and multicast ranges, so it cannot go around the node.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veyra::nfqueue {

inline constexpr std::string_view kChain = "VEYRA_CAPTURE";
inline constexpr std::string_view kComment = "veyra capture";

// Whether iptables works here (it can list the filter table's OUTPUT chain).
Status ProbeIptables();

// Installs the capture rules for `nodeIp` (an IPv4 text), queues `queueNum` (TCP) and `queueNum` + 1 (the
// rest), replacing any rule of ours.
Status InstallCaptureRule(std::string_view nodeIp, std::uint16_t queueNum);

// Removes every rule of ours (IPv4 and IPv6); nothing when there is none.
Status RemoveCaptureRule();

}  // namespace veyra::nfqueue
