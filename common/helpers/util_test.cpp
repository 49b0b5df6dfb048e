/*
 * Checks which overload of the payload conversion each kind of argument reaches and what text
 * comes out, then that the program directory really holds this test binary. Most cases go through
 * one helper that unwraps the result, so a conversion that fails shows up as a failed expectation
 * and the remaining checks still run.
 */
#include "helpers/util.h"

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veyra::helpers {
namespace {

struct Sample {
  std::string name;
  int port = 0;
};
// Found by argument-dependent lookup; this is what makes Sample, and a vector or optional of it,
// acceptable to the generic overload.
void to_json(nlohmann::json& j, const Sample& s) { j = {{"name", s.name}, {"port", s.port}}; }

std::string ok(const Result<std::string>& r) {
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string("<error>");
}

TEST(JsonRawOrMarshal, NoValueGivesEmpty) {
  const RawJson* none = nullptr;
  EXPECT_EQ(ok(JsonRawOrMarshal(std::nullopt)), "");
  EXPECT_EQ(ok(JsonRawOrMarshal(std::monostate{})), "");
  EXPECT_EQ(ok(JsonRawOrMarshal(none)), "");
  // A bare nullptr is excluded from the generic template and converts to the RawJson pointer
  // overload.
  EXPECT_EQ(ok(JsonRawOrMarshal(nullptr)), "");
  EXPECT_EQ(ok(JsonRawOrMarshal(std::optional<Sample>{})), "");
}

TEST(JsonRawOrMarshal, RawAndBytesPassUnchanged) {
  // Not re-encoded, not validated, white space kept.
  RawJson raw{R"({ "b": 1,  "a": [2] })"};
  // The generic encoding would write this vector as a list of numbers, [123,125,255,0,120]; the
  // byte overloads keep it as five raw bytes.
  const std::vector<std::uint8_t> bytes = {'{', '}', 0xFF, 0x00, 'x'};
  EXPECT_EQ(ok(JsonRawOrMarshal(raw)), raw.bytes);
  EXPECT_EQ(ok(JsonRawOrMarshal(&raw)), raw.bytes);
  EXPECT_EQ(ok(JsonRawOrMarshal(RawJson{"not json"})), "not json");
  // The explicit length 5 is needed: a string built from the literal alone would end at the zero
  // byte, after three characters.
  EXPECT_EQ(ok(JsonRawOrMarshal(bytes)), std::string("{}\xFF\0x", 5));
  EXPECT_EQ(ok(JsonRawOrMarshal(std::span<const std::uint8_t>(bytes).first(2))), "{}");
}

TEST(JsonRawOrMarshal, ValuesAreEncoded) {
  // Inserted in the order z, a, so sorting the keys on the way out would show; the std::map case
  // below does come out sorted.
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = 2;
  const struct {
    const char* what;
    Result<std::string> got;
    std::string want;
  } cases[] = {
      {"int", JsonRawOrMarshal(42), "42"},
      {"bool", JsonRawOrMarshal(true), "true"},
      {"text", JsonRawOrMarshal(std::string("a\"b")), R"("a\"b")"},
      {"literal", JsonRawOrMarshal("ru"), R"("ru")"},
      {"map", JsonRawOrMarshal(std::map<std::string, int>{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
      {"ordered json keeps its order", JsonRawOrMarshal(ordered), R"({"z":1,"a":2})"},
      {"json", JsonRawOrMarshal(nlohmann::json::array({1, "x"})), R"([1,"x"])"},
      {"record", JsonRawOrMarshal(Sample{"n1", 443}), R"({"name":"n1","port":443})"},
      {"optional record", JsonRawOrMarshal(std::optional<Sample>(Sample{"n2", 80})),
       R"({"name":"n2","port":80})"},
      {"optional raw", JsonRawOrMarshal(std::optional<RawJson>(RawJson{"[ 1 ]"})), "[ 1 ]"},
      {"list of records", JsonRawOrMarshal(std::vector<Sample>{{"a", 1}}), R"([{"name":"a","port":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ok(c.got), c.want);
  }
}

TEST(JsonRawOrMarshal, EncodingErrorIsAValue) {
  // 0xFF can never occur in UTF-8, so dump throws and the template turns the exception into an
  // Error. Only the prefix of the message is compared, as the rest is the library's wording.
  const auto bad_text = JsonRawOrMarshal(std::string("ok\xFF"));
  ASSERT_FALSE(bad_text.ok());
  EXPECT_EQ(bad_text.error().message().rfind("json encode error: ", 0), 0u) << bad_text.error().message();

  // 0xC3 opens a two-byte sequence that never continues; the error must also surface from inside a
  // record in a list.
  const auto nested = JsonRawOrMarshal(std::vector<Sample>{{"\xC3", 1}});
  EXPECT_FALSE(nested.ok());
}

TEST(ExeDir, IsTheDirectoryOfThisProgram) {
  const auto dir = ExeDir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  const std::filesystem::path path(*dir);
  EXPECT_TRUE(path.is_absolute());
  // Only the file name is taken from the invocation name, which may be a relative path; the
  // directory under test supplies the rest.
  const auto self = path / std::filesystem::path(program_invocation_name).filename();
  EXPECT_TRUE(std::filesystem::equivalent(self, "/proc/self/exe")) << self;
}

}  // namespace
}  // namespace veyra::helpers
