// The command API's request checks on arbitrary bytes: the envelope decoder, the Host check and, through
// Beast's request parser, the header check. Never faults; a decoded "data" is exactly one JSON value and
// an envelope rebuilt from a decoded one decodes to the same request; an accepted Host holds only the
// characters of an IP literal, a port or "localhost".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "cmdapi/cmdapi.h"

namespace {

void checkEnvelope(std::string_view text) {
  auto decoded = veyra::cmdapi::DecodeEnvelope(text);
  if (!decoded) return;
  if (decoded->data && !nlohmann::json::accept(*decoded->data)) std::abort();
  std::string rebuilt = R"({"cmd":)" + nlohmann::json(decoded->cmd).dump();
  if (decoded->data) rebuilt.append(R"(,"data":)").append(*decoded->data);
  rebuilt.push_back('}');
  auto again = veyra::cmdapi::DecodeEnvelope(rebuilt);
  if (!again || again->cmd != decoded->cmd || again->data != decoded->data) std::abort();
}

void checkHost(std::string_view text) {
  if (!veyra::cmdapi::isAllowedHost(text)) return;
  constexpr std::string_view allowed = "0123456789abcdefABCDEF.:[]lochstLOCHST";
  if (text.find_first_not_of(allowed) != std::string_view::npos) std::abort();
}

void checkHeaders(const std::uint8_t* data, std::size_t size) {
  namespace http = boost::beast::http;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(data, size), ec);
  if (!parser.is_header_done()) return;
  const auto& fields = parser.get();
  auto reason = veyra::cmdapi::refuseReason(fields);
  // Browser headers are always refused.
  if (!reason && (fields.count(http::field::origin) != 0 || fields.count(http::field::referer) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkEnvelope(text);
  checkHost(text);
  checkHeaders(data, size);
  return 0;
}
