/*
 * Reads and builds IPv4 packets and computes the Internet checksum. The checksum works in stages:
 * PseudoHeaderSum or zero starts a running sum, ChecksumAdd extends it and ChecksumFinish folds
 * and complements it. BuildUdpPacket uses all of them.
 */
#include "testnode/ipv4.h"

#include <algorithm>

namespace veyra::testnode {

std::uint32_t ChecksumAdd(std::span<const std::uint8_t> bytes, std::uint32_t sum) noexcept {
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    sum += Load16(bytes.data() + i);
    // Folding after each word keeps the sum small, so input of any length cannot overflow it.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  // An odd last byte is padded with a zero, so only the last piece of a chained sum may have odd
  // length.
  if (i < bytes.size()) {
    sum += std::uint32_t{bytes[i]} << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return sum;
}

std::uint16_t ChecksumFinish(std::uint32_t sum) noexcept {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint32_t PseudoHeaderSum(std::uint32_t src, std::uint32_t dst, std::uint8_t protocol,
                              std::uint16_t length) noexcept {
  std::uint8_t pseudo[12];
  Store32(pseudo, src);
  Store32(pseudo + 4, dst);
  pseudo[8] = 0;
  pseudo[9] = protocol;
  Store16(pseudo + 10, length);
  return ChecksumAdd(pseudo);
}

std::optional<Ipv4Header> ReadIpv4(std::span<const std::uint8_t> packet) noexcept {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  Ipv4Header h;
  h.header_len = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  h.total_len = Load16(packet.data() + 2);
  // Bytes after total_len are allowed, but a packet shorter than its stated length is refused.
  if (h.header_len < 20 || h.total_len < h.header_len || h.total_len > packet.size()) return std::nullopt;
  h.protocol = packet[9];
  const std::uint16_t frag = Load16(packet.data() + 6);
  // Either the more-fragments flag or a nonzero offset marks a fragment, so the last piece is
  // caught too.
  h.fragment = (frag & 0x2000) != 0 || (frag & 0x1FFF) != 0;
  h.src = Load32(packet.data() + 12);
  h.dst = Load32(packet.data() + 16);
  return h;
}

void SetIpv4Checksum(std::span<std::uint8_t> header) noexcept {
  // The field must be zero while it is summed, and the span must cover exactly the header.
  header[10] = header[11] = 0;
  Store16(header.data() + 10, ChecksumFinish(ChecksumAdd(header)));
}

std::vector<std::uint8_t> BuildUdpPacket(const UdpEnds& ends, std::span<const std::uint8_t> payload) {
  // Both lengths are stored in 16 bits, so the payload may have at most 65507 bytes.
  const std::size_t udp_len = 8 + payload.size();
  const std::size_t total = 20 + udp_len;
  std::vector<std::uint8_t> p(total, 0);
  p[0] = 0x45;
  Store16(&p[2], static_cast<std::uint16_t>(total));
  Store16(&p[6], 0x4000);  // don't fragment
  p[8] = 64;
  p[9] = kProtoUdp;
  Store32(&p[12], ends.src);
  Store32(&p[16], ends.dst);
  SetIpv4Checksum(std::span(p).first(20));

  std::uint8_t* udp = &p[20];
  Store16(udp, ends.src_port);
  Store16(udp + 2, ends.dst_port);
  Store16(udp + 4, static_cast<std::uint16_t>(udp_len));
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), udp + 8);
  const std::uint32_t sum = PseudoHeaderSum(ends.src, ends.dst, kProtoUdp, static_cast<std::uint16_t>(udp_len));
  std::uint16_t check = ChecksumFinish(ChecksumAdd(std::span(p).subspan(20), sum));
  if (check == 0) check = 0xFFFF;  // zero means "no checksum" in UDP
  Store16(udp + 6, check);
  return p;
}

}  // namespace veyra::testnode
