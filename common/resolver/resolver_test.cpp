#include "resolver/resolver.h"

#include <gtest/gtest.h>

namespace veyra::resolver {
namespace {

using namespace std::chrono_literals;

TEST(NodeAddress, LiteralsPassNamesAreLookedUp) {
  const auto soon = Clock::now() + 3s;
  struct Case {
    std::string host;
    std::string want;  // empty: an error
  };
  for (const Case& c : {Case{"192.0.2.1", "192.0.2.1"}, Case{"2001:db8::1", "2001:db8::1"},
                        Case{"localhost", "127.0.0.1"},  // the hosts file, through the system resolver
                        Case{"no-such-name.invalid", ""}}) {
    SCOPED_TRACE(c.host);
    auto got = NodeAddress(c.host, soon);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << *got;
      // Refused, or no answer in time where no resolver is reachable.
      EXPECT_TRUE(got.error().message().rfind("lookup error: ", 0) == 0 || got.error().message() == "lookup timeout")
          << got.error().message();
      EXPECT_EQ(got.error().message().find(c.host), std::string::npos) << "the name stays out of errors";
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(NodeAddress, DeadlineAndCancellation) {
  // A deadline already passed, and a stop already requested, give up without waiting for the resolver.
  auto late = NodeAddress("localhost", Clock::now() - 1s);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().message(), "lookup timeout");
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = NodeAddress("localhost", Clock::now() + 10s, stop.get_token());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
}

}  // namespace
}  // namespace veyra::resolver
