// How both capture devices judge packets: one from the machine (a DNS query counted and its name asked
// about) and one from the node (parsed, a DNS answer learnt from), each by the brain.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "brain/brain.h"
#include "capture/connections.h"
#include "helpers/packet.h"

namespace veyra::capture {

// The brain's verdict on a TCP or UDP packet from the machine whose addresses and ports are `info`. A DNS
// query adds one to `dnsQueries`. Without a brain everything goes through. With a flow table the packet is
// counted in its flow; the first packet of a flow is judged with the rule behind the verdict, which the
// flow keeps (with the name its address was learned from, or for a DNS query the name asked for).
inline brain::Decision JudgeOut(const brain::Brain* brain, std::span<const std::uint8_t> packet,
                                const helpers::PacketInfo& info, std::uint64_t& dnsQueries,
                                FlowCounter* flows = nullptr) {
  const bool isQuery = helpers::IsDNSQuery(packet);
  std::string name;
  if (isQuery) {
    name = helpers::MustExtractDomain(packet);
    ++dnsQueries;
  }
  if (!brain) return brain::DecisionToTun;
  if (flows) {
    const FlowKey key = FlowKey::Out(info);
    const auto bytes = static_cast<std::uint32_t>(packet.size());
    if (!flows->Out(key, bytes)) {
      try {
        brain::Why why;
        const brain::Decision d =
            brain->ThinkForNewFlow(info.src_port, info.dst_port, info.proto, isQuery, name, info.src, info.dst, why);
        if (!isQuery) name = brain->LearnedName(info.dst);
        flows->Add(key, d, why.rule, name, bytes);
        return d;
      } catch (const std::bad_alloc&) {
        // Out of memory for the rule's text: the packet is judged without it, the flow not recorded.
      }
    }
  }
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
// With a flow table the packet's bytes are counted in the flow it arrives for.
inline std::optional<InPacket> JudgeIn(const brain::Brain* brain, std::span<const std::uint8_t> packet,
                                       std::uint64_t& locked, FlowCounter* flows = nullptr) {
  InPacket in;
  in.info = helpers::GetInfoFromIpPackage(packet);
  if (!in.info.ok || in.info.proto == helpers::Proto::none) return std::nullopt;
  if (flows) flows->In(FlowKey::In(in.info), static_cast<std::uint32_t>(packet.size()));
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
