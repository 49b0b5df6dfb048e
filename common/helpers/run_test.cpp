#include "helpers/run.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veyra::helpers {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, ReportsOutputFailuresAndTimeOutsWithoutItsArguments) {
  auto ok = RunProgram(std::vector<std::string>{"sh", "-c", "echo out; echo err >&2"}, 5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "out\nerr\n");

  auto failed = RunProgram(std::vector<std::string>{"sh", "-c", "echo 'bad rule' >&2; echo more >&2; exit 3", "secret"}, 5s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sh -c: bad rule");

  auto silent = RunProgram(std::vector<std::string>{"false"}, 5s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "false: exit status 1");

  auto missing = RunProgram(std::vector<std::string>{"veyra-no-such-program-here"}, 5s);
  EXPECT_FALSE(missing);

  auto slow = RunProgram(std::vector<std::string>{"sleep", "30"}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "sleep 30: no answer within 200 ms");
}

TEST(RunProgram, WritesItsInputAndSurvivesAProgramThatDoesNotReadIt) {
  // More than a pipe holds, so the input is written while the output is read.
  std::string big(1 << 20, 'x');
  big += "\nend\n";
  auto counted = RunProgram(std::vector<std::string>{"sh", "-c", "wc -c; tail -n 1"}, 10s, big);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(*counted, std::to_string(big.size()) + "\n");

  auto script = RunProgram(std::vector<std::string>{"cat"}, 5s, "flush set inet t nodes\n");
  ASSERT_TRUE(script);
  EXPECT_EQ(*script, "flush set inet t nodes\n");

  // It exits without reading: the write fails (EPIPE), this process lives on and reports the exit.
  auto deaf = RunProgram(std::vector<std::string>{"sh", "-c", "exit 4"}, 5s, big);
  ASSERT_FALSE(deaf);
  EXPECT_EQ(deaf.error().message(), "sh -c: exit status 4");
}
}  // namespace
}  // namespace veyra::helpers
