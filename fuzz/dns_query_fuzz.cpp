// DNS query recognition and the queried name: IsDNSQuery, IsDNSResponse and MustExtractDomain, which must
// never read outside the packet whatever it is given.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "helpers/packet.h"

using namespace veyra::helpers;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes in(data, size);
  const bool query = IsDNSQuery(in);
  const bool response = IsDNSResponse(in);
  if (query && response) std::abort();  // the QR bit tells them apart

  const std::string domain = MustExtractDomain(in);
  if (std::any_of(domain.begin(), domain.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
    std::abort();
  }
  if (domain.size() > 12 * 64 * 1024) std::abort();  // sanity bound on pointer-following

  if (query) {
    const PacketInfo info = GetInfoFromIpPackage(in);
    if (!info.ok || info.proto != Proto::udp || info.dst_port != 53) std::abort();

    // A query name has plain labels only, so the case-keeping reader gives the same name, up to case and
    // the trailing dot of the last label.
    const std::size_t h = static_cast<std::size_t>(data[0] & 0x0F) * 4;
    const Bytes msg = in.subspan(h + 8);
    const auto name = readDNSNameSafeDepth(msg, 12, 0);
    if (!name.ok()) {
      if (name.error().message() != "too many labels") std::abort();
      return 0;
    }
    std::string want = name->name;
    std::transform(want.begin(), want.end(), want.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    if (!want.empty() && want.back() == '.') want.pop_back();
    if (domain != want) std::abort();
    // Labels without dots in them leave no trailing dot.
    if (name->name.find('.') == std::string::npos && !domain.empty() && domain.back() == '.') std::abort();
  }
  return 0;
}
