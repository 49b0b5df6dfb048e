// How both capture devices judge packets: one from the machine (a DNS query counted and its name asked
// about) and one from the node (parsed, a DNS answer learnt from), each by the brain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "brain/brain.h"
#include "helpers/packet.h"

namespace veyra::capture {

// The brain's verdict on a TCP or UDP packet from the machine whose addresses and ports are `info`. A DNS
// query adds one to `dnsQueries`. Without a brain everything goes through.
inline brain::Decision JudgeOut(const brain::Brain* brain, std::span<const std::uint8_t> packet,
                                const helpers::PacketInfo& info, std::uint64_t& dnsQueries) {
  const bool isQuery = helpers::IsDNSQuery(packet);
  std::string name;
  if (isQuery) {
    name = helpers::MustExtractDomain(packet);
    ++dnsQueries;
  }
  if (!brain) return brain::DecisionToTun;
  return brain->ThinkForOut(info.src_port, info.dst_port, info.proto, isQuery, name, info.src, info.dst);
}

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
