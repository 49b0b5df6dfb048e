// Address rewriting for the NFQUEUE device: a packet handed to the node must carry the tunnel address as its
// source (the node takes nothing else from its client), and a reply from the node gets the machine's own
// address back as its destination. The IPv4 header checksum and, for TCP and UDP, the transport checksum
// (which covers both addresses through the pseudo-header) are mended incrementally (RFC 1624).
#pragma once

#include <cstdint>
#include <span>

namespace veyra::nfqueue {

// Sets the IPv4 source (or destination) address of `packet` to `addr` (network byte order). false, and the
// packet unchanged, when it is not a whole IPv4 header.
bool SetIpv4Source(std::span<std::uint8_t> packet, std::uint32_t addr) noexcept;
bool SetIpv4Destination(std::span<std::uint8_t> packet, std::uint32_t addr) noexcept;

// The MSS option of an IPv4 TCP SYN-ACK; 0 when the packet is none or has none.
std::uint16_t SynAckMss(std::span<const std::uint8_t> packet) noexcept;

// The IPv4 source or destination address of `packet` in network byte order (0 when it is not IPv4).
std::uint32_t Ipv4Source(std::span<const std::uint8_t> packet) noexcept;
std::uint32_t Ipv4Destination(std::span<const std::uint8_t> packet) noexcept;

}  // namespace veyra::nfqueue
