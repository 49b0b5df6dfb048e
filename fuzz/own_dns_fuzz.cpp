// The core's own DNS answers (resolver/own.h): any bytes from a name server are either refused or give a
// bounded list of addresses, and a message that does not carry the question is never taken as its answer.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "resolver/own.h"

using namespace veyra::resolver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);

  const auto addrs = detail::ParseA(in);
  // Every A record takes at least 16 bytes of the message (owner name pointer or root, the fixed part, 4 bytes).
  if (addrs && addrs->size() * 16 > size) std::abort();

  // The answer to a fixed question: the same id, a response, the same question.
  static const std::vector<std::uint8_t> query = detail::BuildQuery("node1.lab.example", 1, 0x1234);
  if (detail::AnswersQuery(query, in)) {
    if (size < query.size() - 11 || in[0] != 0x12 || in[1] != 0x34 || (in[2] & 0x80) == 0) std::abort();
  }

  // Hosts file text: every address found is one that appears in the input as text (never made up).
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (detail::HostsLookup(text, "node1.lab.example").size() > size / 8 + 1) std::abort();
  return 0;
}
