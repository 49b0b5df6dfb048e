// DNS response parsing: ExtractPayloadFromDnsInfo on the whole input, and the name reader on the DNS
// message inside it and at an offset taken from the input's last two bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "helpers/packet.h"

using namespace veyra::helpers;

namespace {

void checkName(Bytes msg, std::size_t offset) {
  const auto r = readDNSNameSafeDepth(msg, offset, 0);
  if (!r.ok()) return;
  // A name ends after where it starts and inside the message.
  if (r->next <= offset || r->next > msg.size()) std::abort();
  // At most 11 levels of at most 64 labels of at most 191 bytes, with separators.
  if (r->name.size() > 11 * 64 * 192) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);

  const DnsInfo info = ExtractPayloadFromDnsInfo(in);
  if (info.error && (info.country[0] != 0 || info.country[1] != 0)) std::abort();
  if (!info.error && size < 40) std::abort();  // IPv4 header and 20 more bytes at least
  // Every answer takes at least 11 bytes of the message (1-byte owner name and the fixed part).
  if (info.addrs.size() * 11 > size) std::abort();

  if (size >= 28) checkName(in.subspan(28), 12);
  if (size >= 2) {
    const Bytes msg = in.first(size - 2);
    const std::size_t offset = (static_cast<std::size_t>(data[size - 2]) << 8 | data[size - 1]) %
                               (msg.size() + 1);  // at the end now and then: "offset out of range"
    checkName(msg, offset);
  }
  return 0;
}
