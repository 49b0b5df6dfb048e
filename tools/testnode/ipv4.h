// Small IPv4 helpers of the test node: the Internet checksum, a header reader and a UDP packet builder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veyra::testnode {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

// The one's-complement sum of `bytes` as 16-bit big-endian words (an odd last byte padded with zero),
// added to `sum` and not yet folded.
std::uint32_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0) noexcept;
// Folds a sum to 16 bits and complements it: the value to store in a checksum field.
std::uint16_t ChecksumFinish(std::uint32_t sum) noexcept;
// The sum of the IPv4 pseudo-header for a TCP or UDP checksum.
std::uint32_t PseudoHeaderSum(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol,
                              std::uint16_t length) noexcept;

// The fields of an IPv4 header the node looks at. Addresses in host order.
struct Ipv4Header {
  std::size_t header_len = 0;
  std::size_t total_len = 0;  // from the header; never more than the buffer
  std::uint8_t protocol = 0;
  bool fragment = false;      // more fragments follow, or this is not the first one
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
};

// None unless `packet` starts with a plausible IPv4 header (version 4, header length 20 to 60 bytes,
// total length covering the header and inside the buffer).
std::optional<Ipv4Header> ReadIpv4(std::span<const std::uint8_t> packet) noexcept;

struct UdpEnds {
  std::uint32_t src = 0;  // host order
  std::uint16_t src_port = 0;
  std::uint32_t dst = 0;
  std::uint16_t dst_port = 0;
};

// An IPv4/UDP packet (20-byte header, TTL 64, don't-fragment) carrying `payload`, with both checksums.
// `payload` must leave the packet under 65536 bytes.
std::vector<std::uint8_t> BuildUdpPacket(const UdpEnds& ends, std::span<const std::uint8_t> payload);

// Fills in the IPv4 header checksum of `header` (header_len bytes).
void SetIpv4Checksum(std::span<std::uint8_t> header) noexcept;

inline std::uint16_t Load16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t Load32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void Store16(std::uint8_t* p, std::uint16_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void Store32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace veyra::testnode
