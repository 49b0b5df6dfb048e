/*
 * Checks the exact text of both output forms, the level filter and the exit status of a fatal
 * event. The text forms are tested directly through detail, the filter through a registered sink.
 * Level and console switches are process-wide, so a test's settings outlast it.
 */
#include "log/log.h"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

namespace veyra::log {
namespace {

class LocalZone : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again; localtime_r alone need not notice the change.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(LocalZone, Rfc3339WithOffset) {
  const std::int64_t t = 1765764707;  // 2025-12-15T02:11:47Z
  // POSIX zone strings count westward, so MSK-3 lies three hours ahead of UTC. XST+5:30 lies
  // behind it, which moves 02:11:47 back to 20:41:47 on the previous day.
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2025-12-15T02:11:47Z"},
      {"MSK-3", "2025-12-15T05:11:47+03:00"},
      {"XST+5:30", "2025-12-14T20:41:47-05:30"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(detail::Rfc3339Local(t), c.want) << c.tz;
  }
}

TEST_F(LocalZone, JsonLineMembers) {
  SetZone("UTC0");
  const std::string line = detail::JsonLine(Level::warn, "keepalive seen timeout",
                                            {{"node", "ab12"}, {"port", 52789}, Err(Error("eof"))}, 1765764707);
  EXPECT_EQ(line,
            R"({"level":"warn","node":"ab12","port":52789,"error":"eof","time":"2025-12-15T02:11:47Z",)"
            R"("message":"keepalive seen timeout"})" "\n");
}

TEST(Log, ConsoleText) {
  EXPECT_EQ(detail::ConsoleText(Level::info, "init config", {{"storagePath", "/root/.config/Veyra"}}),
            "INF init config storagePath=/root/.config/Veyra");
  EXPECT_EQ(detail::ConsoleText(Level::error, "x", {Err(Error("read file \"a\" error: no"))}),
            R"(ERR x error="read file \"a\" error: no")");
  EXPECT_EQ(detail::ConsoleText(Level::debug, "y", {{"n", 3}, {"ok", true}}), "DBG y n=3 ok=true");
}

TEST(Log, MinLevelFiltersEvents) {
  std::vector<std::string> lines;
  SetConsole(false);
  // Declared after lines, the handle is destroyed first, so the sink never outlives the vector it
  // fills.
  auto handle = AddJsonSink([&](std::string_view l) { lines.emplace_back(l); });
  SetMinLevel(Level::warn);
  info("dropped");
  warn("kept");
  SetMinLevel(Level::debug);
  debug("kept too");
  ASSERT_EQ(lines.size(), 2u);
  // The quotes matter: "kept too" would not match.
  EXPECT_NE(lines[0].find("\"kept\""), std::string::npos);
}

// The statement runs in a child process, so the exit does not end the test run.
TEST(LogDeathTest, FatalEndsWithStatusOne) {
  EXPECT_EXIT(fatal("init config failed", {Err(Error("APPDATA is empty"))}), ::testing::ExitedWithCode(1),
              "");
}

}  // namespace
}  // namespace veyra::log
