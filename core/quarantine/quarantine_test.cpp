/*
 * The tests drive the quarantine with a fake clock, so hours pass without waiting. One test
 * replays tables of timed steps, each either adding a domain or checking whether it is held; the
 * other follows the time left through a hold, its extension and its end. Both move a local time
 * variable that the quarantine's clock reads by reference.
 */
#include "quarantine/quarantine.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veyra::quarantine {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// Minutes after 00:00 on some day, in the test's fake clock.
constexpr std::chrono::seconds At(int hh, int mm, int ss = 0) {
  // At(14, 30, 1) is 50400 + 1800 + 1 = 52201 seconds.
  return std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
}

enum class Op { Add, Contains };

// One action at a time of day. Steps run in the listed order against the same quarantine, so each
// one depends on the entries left by those before it.
struct Step {
  std::chrono::seconds at;
  Op op;
  const char* domain;
  bool want = false;  // for Contains
};

TEST(Quarantine, Scenarios) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"dropped again while quarantined: 4 h from the second drop",
       {
           {At(10, 0), Op::Add, "n1.example"},
           {At(10, 30), Op::Contains, "n1.example", true},
           {At(10, 30), Op::Add, "n1.example"},
           {At(11, 30), Op::Contains, "n1.example", true},  // past the first hour
           {At(14, 30), Op::Contains, "n1.example", true},  // not yet after the expiry
           {At(14, 30, 1), Op::Contains, "n1.example", false},
           {At(14, 31), Op::Add, "n1.example"},  // the expired entry was removed: 1 h again
           {At(15, 31), Op::Contains, "n1.example", true},
           {At(15, 31, 1), Op::Contains, "n1.example", false},
       }},
      {"a single drop lasts 1 h",
       {
           {At(10, 0), Op::Add, "n1.example"},
           {At(11, 0), Op::Contains, "n1.example", true},
           {At(11, 0, 1), Op::Contains, "n1.example", false},
       }},
      {"expired but never looked up: a new drop gives 1 h",
       {
           {At(10, 0), Op::Add, "n1.example"},
           {At(12, 0), Op::Add, "n1.example"},
           {At(13, 0), Op::Contains, "n1.example", true},
           {At(13, 0, 1), Op::Contains, "n1.example", false},
       }},
      {"each drop while quarantined counts 4 h from that drop",
       {
           {At(10, 0), Op::Add, "n1.example"},
           {At(10, 30), Op::Add, "n1.example"},
           {At(11, 0), Op::Add, "n1.example"},
           {At(15, 0), Op::Contains, "n1.example", true},
           {At(15, 0, 1), Op::Contains, "n1.example", false},
       }},
      {"domains are independent",
       {
           {At(10, 0), Op::Add, "n1.example"},
           {At(10, 0), Op::Contains, "n2.example", false},
           {At(10, 10), Op::Add, "n2.example"},
           {At(11, 5), Op::Contains, "n1.example", false},
           {At(11, 5), Op::Contains, "n2.example", true},
       }},
      {"empty domain",
       {
           {At(10, 0), Op::Add, ""},
           {At(10, 0), Op::Contains, "", false},
           {At(10, 0), Op::Contains, "n1.example", false},
       }},
  };
  // Any fixed day would do, as only differences between times matter; the steps' times of day are
  // added to it.
  const TimePoint day = TimePoint{} + std::chrono::hours(24 * 20000);
  for (const auto& c : cases) {
    TimePoint now = day;
    // A new quarantine for each case keeps entries from leaking between cases. The clock captures
    // now by reference, so setting now before a step is what moves time.
    Quarantine q([&now] { return now; });
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      now = day + s.at;
      if (s.op == Op::Add) {
        q.Add(s.domain);
      } else {
        EXPECT_EQ(q.Contains(s.domain), s.want) << c.name << ", step " << i;
      }
    }
  }
}

// The time left, rounded up to whole seconds; zero once expired or never held; asking changes nothing.
TEST(Quarantine, Remaining) {
  TimePoint now{At(10, 0)};
  Quarantine q([&] { return now; });
  EXPECT_EQ(q.Remaining("n1.example"), 0s);
  q.Add("n1.example");
  EXPECT_EQ(q.Remaining("n1.example"), 3600s);
  now += 1500ms;
  // 3598.5 seconds are left, and rounding up gives 3599.
  EXPECT_EQ(q.Remaining("n1.example"), 3599s);
  q.Add("n1.example");  // again while held: four hours from now
  EXPECT_EQ(q.Remaining("n1.example"), 4h);
  now += 4h;
  // Exactly at the expiry the time left is already zero, while Contains would still say true.
  EXPECT_EQ(q.Remaining("n1.example"), 0s);
  // Turning the clock back shows whether the entry survived: had the call above erased it, the
  // next answer would be zero, not one second.
  now -= 1s;
  EXPECT_EQ(q.Remaining("n1.example"), 1s);  // the entry is still there: Remaining removed nothing
  EXPECT_EQ(q.Remaining(""), 0s);
}

}  // namespace
}  // namespace veyra::quarantine
