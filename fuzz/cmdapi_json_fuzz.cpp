// The command API's JSON and its nesting limit on arbitrary bytes. Neither the bounded parser nor the
// envelope decoder ever faults, however deep the input; the bounded parser accepts exactly the documents
// the plain (non-recursive) acceptor takes that nest no deeper than the limit, and what it returns nests as
// deep as the text does; a "data" the envelope hands on always parses within the limit, and the commands'
// decoders (settings-like objects, rules patches) take it without faulting.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "boundedjson/boundedjson.h"
#include "brain/brain.h"
#include "cmdapi/cmdapi.h"

namespace {

// The deepest nesting of brackets outside strings, up to the end of the document (the parser reads a NUL
// byte outside a string as the end of its input); meaningful for text the acceptor took.
std::size_t textDepth(std::string_view s) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '\0') {
      break;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using veyra::boundedjson::kMaxDepth;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto parsed = veyra::boundedjson::Parse(text);
  const bool valid = nlohmann::json::accept(text);
  if (parsed.ok() != (valid && textDepth(text) <= kMaxDepth)) std::abort();
  if (parsed) {
    if (veyra::boundedjson::Depth(*parsed) != textDepth(text)) std::abort();
    (void)parsed->dump();  // recursive, and bounded by the limit
  }

  auto request = veyra::cmdapi::DecodeEnvelope(text);
  if (request && request->data) {
    auto value = veyra::boundedjson::Parse(*request->data);
    if (!value) std::abort();
    if (value->is_object()) (void)value->value("socks5_port", nlohmann::json()).dump();
    (void)veyra::brain::RulesFromJsonText(*request->data);
  }
  return 0;
}
