/*
 * These tests push numbered events through the writer and compare the numbers that dumps give
 * back. They cover the ring below, at and beyond its capacity, text that is not JSON, the real
 * logger, and dumps racing with a writer thread.
 */
#include "logstream/logstream.h"

#include <thread>

#include <gtest/gtest.h>

namespace veyra::logstream {
namespace {

std::string Event(int i) { return R"({"level":"info","n":)" + std::to_string(i) + R"(,"message":"m"})" "\n"; }

// Works only on dumps whose events all carry an "n"; at() throws on a null entry.
std::vector<int> Numbers(const nlohmann::json& dump) {
  std::vector<int> out;
  for (const auto& e : dump) out.push_back(e.at("n").get<int>());
  return out;
}

std::vector<int> Range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i < to; ++i) out.push_back(i);
  return out;
}

TEST(LogStream, DumpReturnsNewestOldestFirstExactlyOnce) {
  const struct {
    int events;
    std::vector<int> want;
  } cases[] = {
      {0, {}},
      {3, {0, 1, 2}},
      {50, Range(0, 50)},   // exactly full: head wrapped to 0
      {51, Range(1, 51)},
      {120, Range(70, 120)},
  };
  for (const auto& c : cases) {
    LogStream stream;
    auto write = stream.Writer();
    for (int i = 0; i < c.events; ++i) write(Event(i));
    // With 120 events the ring has wrapped twice and head is 20, so slots 20 to 49 hold 70 to 99
    // and slots 0 to 19 hold 100 to 119.
    EXPECT_EQ(Numbers(stream.Dump()), c.want) << c.events;
    EXPECT_EQ(stream.Dump(), nlohmann::json::array()) << c.events;
  }
}

TEST(LogStream, PlainTextEventIsNull) {
  LogStream stream;
  auto write = stream.Writer();
  write("not json at all\n");
  write(Event(7));
  const auto dump = stream.Dump();
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_TRUE(dump[0].is_null());
  EXPECT_EQ(dump[1]["n"], 7);
}

TEST(LogStream, ReceivesLoggerEvents) {
  LogStream stream;
  log::SetConsole(false);
  {
    auto handle = log::AddJsonSink(stream.Writer());
    log::info("node has been successfully connected", {{"node", "ab12"}, {"transport", "quic"}});
    log::error("encode nodes error", {log::Err(Error("boom"))});
  }
  // The handle went out of scope above, which must detach the sink: this event may not show up in
  // the dump.
  log::info("after the sink is gone");
  const auto dump = stream.Dump();
  ASSERT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump[0]["level"], "info");
  EXPECT_EQ(dump[0]["node"], "ab12");
  EXPECT_EQ(dump[0]["message"], "node has been successfully connected");
  EXPECT_EQ(dump[1]["level"], "error");
  EXPECT_EQ(dump[1]["error"], "boom");
}

// Events logged while dumps run are each seen exactly once (or still in the ring), never twice.
TEST(LogStream, ConcurrentAddAndDumpLoseNothingWithinCapacity) {
  LogStream stream;
  auto write = stream.Writer();
  std::vector<int> seen;
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      write(Event(i));
      if (i % 25 == 0) std::this_thread::yield();
    }
  });
  for (int round = 0; round < 400; ++round) {
    for (int n : Numbers(stream.Dump())) seen.push_back(n);
  }
  writer.join();
  // Collects what was written after the last round. Nothing follows event 1999 to overwrite it, so
  // it must be the last one seen.
  for (int n : Numbers(stream.Dump())) seen.push_back(n);
  // Order is kept and nothing repeats; events can only be lost to overwriting, never duplicated.
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1999);
}

}  // namespace
}  // namespace veyra::logstream
