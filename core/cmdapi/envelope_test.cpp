/*
 * Checks what DecodeEnvelope makes of a request body: a decoded command name, the data value as
 * the exact bytes the client sent, or an error that begins with "bad json". One parameterised test
 * runs once per table row and leaves early on rows that must be refused. Nesting depth is tested
 * apart, because those bodies are built at run time and their error text is compared in full.
 */
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "cmdapi/cmdapi.h"

namespace veyra::cmdapi {
namespace {

struct EnvelopeCase {
  const char* name;
  // Built from a plain literal, so its length ends at the first NUL byte; a row with a NUL inside
  // would need an explicit length.
  std::string_view body;
  bool ok;
  // Stays empty both for a body without the key and for "cmd":null; neither is an error. Rows with
  // ok false leave this and data at their defaults, since the test returns before looking at them.
  std::string_view cmd = "";
  // nullopt means the key was absent, which differs from "data":null: that one is expected as the
  // four bytes null.
  std::optional<std::string_view> data = std::nullopt;
};

const EnvelopeCase kEnvelopeCases[] = {
    {"CmdOnly", R"({"cmd":"status"})", true, "status"},
    {"DataNullIsKept", R"({"cmd":"settings","data":null})", true, "settings", "null"},
    {"DataObjectExactBytes", R"({"cmd":"settings", "data" : { "socks5_port" : 1081 } })", true, "settings",
     R"({ "socks5_port" : 1081 })"},
    {"DataStringEscapesUndecoded", R"({"cmd":"router_install","data":"a\"b\u0041\\"})", true, "router_install",
     R"("a\"b\u0041\\")"},
    {"DataEmptyString", R"({"cmd":"ban_node","data":""})", true, "ban_node", R"("")"},
    {"DataBracketsInsideStrings", R"({"data":[1,{"a":"}]\"{["}],"cmd":"x"})", true, "x", R"([1,{"a":"}]\"{["}])"},
    {"DataNumberBeforeSpace", "{\"data\":-1.5e3 ,\"cmd\":\"x\"}", true, "x", "-1.5e3"},
    {"DataNumberAtEnd", "{\"cmd\":\"x\",\"data\":42}", true, "x", "42"},
    {"DataLiteralBeforeNewline", "{\"data\":true\n}", true, "", "true"},
    {"EmptyObject", "{}", true},
    {"SurroundingWhitespace", " \r\n\t{\"cmd\":\"a\"}\n", true, "a"},
    {"SecondValueIgnored", R"({"cmd":"a"} {"cmd":"b"})", true, "a"},
    {"TrailingGarbageIgnored", "{\"cmd\":\"a\"}garbage\xff", true, "a"},
    {"LastCmdWins", R"({"cmd":"a","cmd":"b"})", true, "b"},
    {"LastDataWinsNestedIgnored", R"({"data":1,"x":{"data":2,"cmd":5},"data":3})", true, "", "3"},
    {"EscapedKeys", R"({"c\u006dd":"esc","d\u0061ta" : [ 1 , 2 ] })", true, "esc", "[ 1 , 2 ]"},
    {"CmdNullIsEmpty", R"({"cmd":null})", true, ""},
    {"KeysAreCaseSensitive", R"({"CMD":"x","Data":1})", true, ""},
    {"OtherKeysIgnored", R"({"id":[{"cmd":1}],"cmd":"hello"})", true, "hello"},
    {"ByteOrderMark", "\xEF\xBB\xBF{\"cmd\":\"a\",\"data\":7}", true, "a", "7"},
    {"UnicodeCmd", R"({"cmd":"h\u00e9llo"})", true, "h\xC3\xA9llo"},

    {"Empty", "", false},
    {"OnlySpace", "  \n", false},
    {"TruncatedLiteral", "nul", false},
    {"Null", "null", false},
    {"Array", "[1]", false},
    {"String", R"("cmd")", false},
    {"Number", "5", false},
    {"CmdNumber", R"({"cmd":5})", false},
    {"CmdObject", R"({"cmd":{}})", false},
    {"CmdArray", R"({"cmd":["a"]})", false},
    {"CmdBool", R"({"cmd":true})", false},
    {"LaterCmdNotString", R"({"cmd":"a","cmd":1})", false},
    {"Unterminated", R"({"cmd":"a")", false},
    {"MissingValue", R"({"cmd":"a","data":})", false},
    {"BadNestedData", R"({"data":[1,]})", false},
    {"ControlCharInString", "{\"data\":\"\x01\"}", false},
    {"InvalidUtf8InString", "{\"cmd\":\"\xff\"}", false},
    {"LeadingZero", R"({"data":01})", false},
    {"SingleQuotes", "{'cmd':'a'}", false},
    {"BrokenByteOrderMark", "\xEF\xBB{}", false},
};

class EnvelopeTest : public testing::TestWithParam<EnvelopeCase> {};

TEST_P(EnvelopeTest, Decodes) {
  const EnvelopeCase& c = GetParam();
  auto got = DecodeEnvelope(c.body);
  // Must be an ASSERT: going on after a mismatch would read a value or an error that the result
  // does not hold. The message makes the same choice before calling error().
  ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? std::string("decoded") : got.error().message());
  if (!c.ok) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the rest of the message is left free.
    EXPECT_EQ(got.error().message().rfind("bad json", 0), 0u) << got.error().message();
    return;
  }
  EXPECT_EQ(got->cmd, c.cmd);
  // Also guards the dereference of got->data below, which is reached only when both sides hold a
  // value.
  ASSERT_EQ(got->data.has_value(), c.data.has_value());
  if (c.data) {
    EXPECT_EQ(*got->data, *c.data);
  }
}

// The row's name becomes the end of the test's name, as in Table/EnvelopeTest.Decodes/CmdOnly, so
// it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, EnvelopeTest, testing::ValuesIn(kEnvelopeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The body as a whole may nest 64 levels, the envelope being the first; deeper bodies are refused as soon
// as the limit is passed, closed or not, and without exhausting the stack.
TEST(EnvelopeDeepNesting, BodiesNestedPastTheLimitAreRefused) {
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The envelope object plus 63 arrays makes exactly 64 levels; nested(64) below makes 65 and is
  // the smallest refused body.
  auto atLimit = DecodeEnvelope(R"({"cmd":"x","data":)" + nested(63) + "}");
  ASSERT_TRUE(atLimit.ok()) << atLimit.error().message();
  EXPECT_EQ(*atLimit->data, nested(63));

  // In turn: one level too many, far too many, far too many and never closed, and far too many
  // under a key that is otherwise ignored, so skipped values count towards the depth too.
  for (const std::string& body : {R"({"cmd":"x","data":)" + nested(64) + "}",
                                  R"({"cmd":"x","data":)" + nested(200000) + "}",
                                  R"({"data":)" + std::string(200000, '['),
                                  R"({"other":{"a":)" + nested(200000) + R"(},"cmd":"status"})"}) {
    auto got = DecodeEnvelope(body);
    // Only the start of the body is printed, as these run to hundreds of thousands of characters.
    ASSERT_FALSE(got.ok()) << body.substr(0, 30);
    EXPECT_EQ(got.error().message(), "bad json: nested deeper than 64 levels");
  }
}

}  // namespace
}  // namespace veyra::cmdapi
