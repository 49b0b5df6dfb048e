/*
 * Swaps one IPv4 address inside a packet in place and mends the checksums that cover it; the
 * readers only look. Both setters meet in setAddress, which checks the header, keeps the old four
 * bytes, writes the new ones and hands both to adjust, first for the header checksum and then for
 * TCP or UDP. Nothing is kept between calls.
 */
#include "nfqueue/rewrite.h"

#include <algorithm>
#include <cstring>

namespace veyra::nfqueue {

namespace {

constexpr std::size_t kSrcOffset = 12;
constexpr std::size_t kDstOffset = 16;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m') for each 16-bit word m that became m'.
std::uint16_t adjust(std::uint16_t check, const std::uint8_t* before, const std::uint8_t* after) {
  // The cast drops the high bits that ~ sets after promotion to int. Example: check 0x1234, one
  // word going from 0x0A00 to 0x0A01: 0xEDCB + 0xF5FF + 0x0A01 = 0x1EDCB, folded to 0xEDCC,
  // inverted to 0x1233.
  std::uint32_t sum = static_cast<std::uint16_t>(~check);
  for (int i = 0; i < 4; i += 2) {
    sum += static_cast<std::uint16_t>(~load16(before + i));
    sum += load16(after + i);
  }
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

bool setAddress(std::span<std::uint8_t> p, std::size_t offset, std::uint32_t addr) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return false;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0F) * 4;
  if (ihl < 20 || p.size() < ihl) return false;
  std::uint8_t before[4], after[4];
  std::memcpy(before, p.data() + offset, 4);
  std::memcpy(after, &addr, 4);
  std::memcpy(p.data() + offset, after, 4);
  store16(p.data() + 10, adjust(load16(p.data() + 10), before, after));

  // Only the first fragment carries the transport header.
  const bool firstFragment = (load16(p.data() + 6) & 0x1FFF) == 0;
  // Behind a later fragment's IP header lies payload, which a checksum edit would corrupt; the
  // address and header checksum are already done, so this is success.
  if (!firstFragment) return true;
  const std::uint8_t proto = p[9];
  if (proto == kTcp && p.size() >= ihl + 18) {
    std::uint8_t* check = p.data() + ihl + 16;
    store16(check, adjust(load16(check), before, after));
  } else if (proto == kUdp && p.size() >= ihl + 8) {
    std::uint8_t* check = p.data() + ihl + 6;
    const std::uint16_t old = load16(check);
    if (old != 0) {  // 0: the sender computed no checksum, and there is none to mend
      const std::uint16_t now = adjust(old, before, after);
      // A sum that comes out as 0 is stored as 0xFFFF, its equal in ones' complement, because 0
      // would tell the receiver that there is no checksum.
      store16(check, now == 0 ? 0xFFFF : now);
    }
  }
  return true;
}

std::uint32_t address(std::span<const std::uint8_t> p, std::size_t offset) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  std::uint32_t a;
  std::memcpy(&a, p.data() + offset, 4);
  return a;
}

}  // namespace

bool SetIpv4Source(std::span<std::uint8_t> packet, std::uint32_t addr) noexcept {
  return setAddress(packet, kSrcOffset, addr);
}
bool SetIpv4Destination(std::span<std::uint8_t> packet, std::uint32_t addr) noexcept {
  return setAddress(packet, kDstOffset, addr);
}
std::uint32_t Ipv4Source(std::span<const std::uint8_t> packet) noexcept { return address(packet, kSrcOffset); }
std::uint32_t Ipv4Destination(std::span<const std::uint8_t> packet) noexcept { return address(packet, kDstOffset); }

// The MSS option of a TCP SYN-ACK.
std::uint16_t SynAckMss(std::span<const std::uint8_t> packet) noexcept {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return 0;
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (packet.size() < ihl + 20 || packet[9] != 6 || (packet[ihl + 13] & 0x12) != 0x12) return 0;
  // The data offset counts 32-bit words: 8 means a 32-byte header, so 12 bytes of options. A
  // truncated packet ends the walk earlier.
  const std::size_t end = std::min(packet.size(), ihl + static_cast<std::size_t>(packet[ihl + 12] >> 4) * 4);
  for (std::size_t at = ihl + 20; at < end;) {
    const std::uint8_t kind = packet[at];
    if (kind == 0) break;
    if (kind == 1) {
      ++at;
      continue;
    }
    // The length byte counts itself and the kind byte; a length of 0 would leave `at` in place and
    // loop forever.
    if (at + 1 >= end || packet[at + 1] < 2) break;
    if (kind == 2 && packet[at + 1] == 4 && at + 4 <= end)
      return static_cast<std::uint16_t>(packet[at + 2] << 8 | packet[at + 3]);
    at += packet[at + 1];
  }
  return 0;
}

}  // namespace veyra::nfqueue
