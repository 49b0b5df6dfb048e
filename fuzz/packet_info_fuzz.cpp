// Per-packet header inspection: GetInfoFromIpPackage, checked against the DNS recognisers that read the
// same fields.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "helpers/packet.h"

using namespace veyra::helpers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  const PacketInfo info = GetInfoFromIpPackage(in);

  if (info.ok && info.proto == Proto::none) std::abort();
  // A failed parse may still carry a protocol or addresses; only the ports must stay zero.
  if (!info.ok && (info.src_port != 0 || info.dst_port != 0)) std::abort();
  // Past this check, ok implies at least 20 bytes, so reading data[0] below stays in bounds.
  if (size < 20 && (info.ok || info.proto != Proto::none || info.src != Addr16{} || info.dst != Addr16{})) {
    std::abort();
  }
  if (info.ok) {
    const unsigned version = data[0] >> 4;
    if (version != 4 && version != 6) std::abort();
    if (version == 4) {
      // IPv4 addresses occupy the last 4 of 16 bytes with zeros before them; an ::ffff: prefix
      // (0xFF in bytes 10 and 11) would abort.
      for (int i = 0; i < 12; ++i) {
        if (info.src[i] != 0 || info.dst[i] != 0) std::abort();
      }
    }
  }

  // Checked one way only: a UDP packet to port 53 that IsDNSQuery turns down is fine.
  if (IsDNSQuery(in) && !(info.ok && info.proto == Proto::udp && info.dst_port == 53)) std::abort();
  if (IsDNSResponse(in) && !(info.ok && info.proto == Proto::udp && info.src_port == 53)) std::abort();
  return 0;
}
