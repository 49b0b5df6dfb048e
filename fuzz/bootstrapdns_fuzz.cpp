// Outside input of the bootstrap lookup: DNS response messages, DNS-over-HTTPS JSON answers and record
// texts. Nothing may crash; base64 that decodes must encode back to the same text; the input sealed as a
// payload opens again (this reaches the line and node-line parsing behind the GCM check).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrapdns/bootstrapdns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veyra::bootstrapdns;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)detail::ParseTxtResponse(bytes);
  (void)detail::ParseDohAnswer(text);

  if (auto decoded = detail::DecodeBase64(text); decoded) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(decoded->data());
    if (detail::EncodeBase64({p, decoded->size()}) != text) std::abort();
  }

  static const std::string key(32, 'k');
  const std::vector<std::string> texts = {"v=1;data=" + std::string(text), std::string(text)};
  (void)DecodeNodes(texts, key);
  (void)DecodeFastPingNodes(texts, key);

  const std::vector<std::string> payload = {std::string(text)};
  if (auto sealed = EncodeNodes(payload, key); sealed) {
    const std::vector<std::string> record = {*sealed};
    if (!DecodeNodes(record, key)) std::abort();
    (void)DecodeFastPingNodes(record, key);
  }
  return 0;
}
