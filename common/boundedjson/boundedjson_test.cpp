/*
 * Checks the nesting limit of Parse from both sides and the wording of its errors. Generated texts
 * sit exactly at the limit or go past it, and Depth confirms how deep an accepted document came
 * out.
 */
#include "boundedjson/boundedjson.h"

#include <string>

#include <gtest/gtest.h>

namespace veyra::boundedjson {
namespace {

std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

// Objects nested `levels` deep: {"a":{"a":...{}}}.
std::string nestedObjects(std::size_t levels) {
  // Writes levels - 1 wrappers around an innermost {}, so 3 gives {"a":{"a":{}}}. levels must be
  // at least 1, since 0 - 1 wraps round in size_t.
  std::string s;
  for (std::size_t i = 1; i < levels; ++i) s += "{\"a\":";
  s += "{}";
  s += std::string(levels - 1, '}');
  return s;
}

TEST(BoundedJson, AcceptsUpToTheLimitAndRefusesBeyond) {
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::size_t depth;  // when ok
  } cases[] = {
      {"scalar", "5", true, 0},
      {"flat object", R"({"a":1,"b":[1,2]})", true, 2},
      {"arrays at the limit", nested(kMaxDepth), true, kMaxDepth},
      {"objects at the limit", nestedObjects(kMaxDepth), true, kMaxDepth},
      {"arrays one past", nested(kMaxDepth + 1), false, 0},
      {"objects one past", nestedObjects(kMaxDepth + 1), false, 0},
      // The attack: deep enough to end the process on a recursive walk, and not even closed.
      {"hundred thousand open", R"({"return_cidrs":)" + std::string(100000, '['), false, 0},
      {"hundred thousand closed", nested(100000), false, 0},
      {"deep inside a wide document", R"({"x":[1,2,3],"y":)" + nested(kMaxDepth) + "}", false, 0},
  };
  // The wide document fails because its outer object counts too: 1 + 64 levels is 65.
  for (const auto& c : cases) {
    auto got = Parse(c.text);
    ASSERT_EQ(got.ok(), c.ok) << c.name << ": " << (got.ok() ? "" : got.error().message());
    if (c.ok) {
      EXPECT_EQ(Depth(*got), c.depth) << c.name;
    }
  }
}

TEST(BoundedJson, ErrorsNameTheCause) {
  auto deep = Parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  // The 64 is spelled out, so a change of kMaxDepth has to be made here as well.
  EXPECT_EQ(deep.error().message(), "json nested deeper than 64 levels");
  // A syntax error is reported as such, even after a part that is too deep.
  for (std::string text : {std::string("{\"a\":"), nested(kMaxDepth + 1) + "x", std::string("1 2")}) {
    auto bad = Parse(text);
    ASSERT_FALSE(bad) << text.substr(0, 20);
    EXPECT_NE(bad.error().message().find("parse error"), std::string::npos) << bad.error().message();
  }
  // With a limit of 1 the outer array opens at depth 0 and passes, while the inner one opens at
  // depth 1 and is refused.
  auto tight = Parse("[[1]]", 1);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().message(), "json nested deeper than 1 levels");
}

}  // namespace
}  // namespace veyra::boundedjson
