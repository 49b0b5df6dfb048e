// What both capture devices do with a packet from the node before they decide where it goes: parse it, learn
// from a DNS answer, and ask the brain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "brain/brain.h"
#include "helpers/packet.h"

namespace veyra::capture {

struct InPacket {
  helpers::PacketInfo info;
  bool isResponse = false;  // a DNS answer
  helpers::DnsInfo dns;     // its content, when it is one
  brain::Decision decision = brain::DecisionToTun;
};

// nullopt for a packet that is neither TCP nor UDP (it is dropped). A DNS answer that refuses its name adds
// one to `locked`. Without a brain everything goes through.
inline std::optional<InPacket> JudgeIn(const brain::Brain* brain, std::span<const std::uint8_t> packet,
                                       std::uint64_t& locked) {
  InPacket in;
  in.info = helpers::GetInfoFromIpPackage(packet);
  if (!in.info.ok || in.info.proto == helpers::Proto::none) return std::nullopt;
  in.isResponse = helpers::IsDNSResponse(packet);
  if (in.isResponse) {
    in.dns = helpers::ExtractPayloadFromDnsInfo(packet);
    if (helpers::RefusesName(in.dns)) ++locked;
  }
  if (brain) {
    const brain::InPacket seen{in.info.src, in.info.dst, in.dns.addrs, in.dns.country};
    in.decision = brain->ThinkForIn(in.info.src_port, in.info.dst_port, in.info.proto, in.isResponse, in.dns.name, seen);
  }
  return in;
}

}  // namespace veyra::capture
