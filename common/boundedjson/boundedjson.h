// JSON from outside the process (command requests, stored files) is parsed through here. The parse itself
// keeps its state on the heap, but much of what is done with a parsed value afterwards recurses once per
// level of nesting (copying it, comparing it, writing it back out), so a document of a hundred thousand
// nested arrays would end the process on its stack. Documents nested deeper than the limit are refused
// whole before anything reads them.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace veyra::boundedjson {

// How deeply arrays and objects may nest: the outermost container is level 1. Our own documents (rules,
// settings, registration replies) use three levels at most.
inline constexpr std::size_t kMaxDepth = 64;

// One JSON document (surrounding white space allowed, nothing else after it). Fails with the parser's
// message, or with "json nested deeper than 64 levels".
Result<nlohmann::json> Parse(std::string_view text, std::size_t maxDepth = kMaxDepth);

// How deeply the arrays and objects of `value` nest (0 for a scalar), counted without recursion.
std::size_t Depth(const nlohmann::json& value);

}  // namespace veyra::boundedjson
