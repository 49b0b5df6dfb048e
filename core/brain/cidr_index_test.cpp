/*
 * Checks that the tries and the plain range scan give the same membership answers. The first tests
 * use fixed lists around the eight-range threshold, bad prefixes and zero-length prefixes. The
 * last one builds random lists, from the threshold up to thousands of ranges, and compares the
 * index with Scan on addresses both near the ranges and far from them.
 */
#include <random>

#include "brain/cidr_index.h"
#include "brain/test_support.h"

namespace veyra::brain {
namespace {

using testing::A;

// A text that does not parse fails the test but is left out of the result, so the list can come
// back shorter than its input.
std::vector<ipcidr::IPCIDR> Ranges(const std::vector<std::string>& texts) {
  std::vector<ipcidr::IPCIDR> out;
  for (const auto& t : texts) {
    auto r = ipcidr::ParseCIDR(t);
    EXPECT_TRUE(r.ok()) << t;
    if (r) out.push_back(*r);
  }
  return out;
}

// The reference answer for the random test, kept apart from matchesCIDR so that the code under
// test is not compared with itself.
bool Scan(const std::vector<ipcidr::IPCIDR>& ranges, const Addr16& a) {
  for (const auto& r : ranges) {
    if (r.Contains(a)) return true;
  }
  return false;
}

// One range short of kMinIndexedRanges, so adding a single range tips the list into being indexed.
// The first entry has host bits set, which must not affect matching.
const std::vector<std::string> kSeven = {"10.1.2.3/8",     "192.0.2.0/24",   "198.51.100.128/25",
                                         "203.0.113.7/32", "2001:db8::/32",  "fd00::/8",
                                         "100.64.0.0/10"};

// The mapped range counts as IPv4 and keeps its prefix of 104, which is above 32 and so is refused
// even in a list of two.
TEST(CidrIndex, IndexFromEightRangesAndPrefixChecks) {
  auto eight = kSeven;
  eight.push_back("2001:db8:ffff::1/128");
  struct Case {
    const char* name;
    std::vector<std::string> ranges;
    bool wantIndex;
    const char* wantError;
  } cases[] = {
      {"empty", {}, false, nullptr},
      {"seven ranges are scanned", kSeven, false, nullptr},
      {"eight ranges are indexed", eight, true, nullptr},
      {"mapped /104 rejected below the threshold", {"10.0.0.0/8", "::ffff:10.0.0.0/104"}, false,
       "invalid CIDR prefix: 104"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = newCIDRIndex(Ranges(c.ranges));
    if (c.wantError) {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(built.ok()) << built.error().message();
    EXPECT_EQ(built->has_value(), c.wantIndex);
  }
  // The bad range fails a list long enough to be indexed as well.
  auto withBad = Ranges(eight);
  withBad.push_back(*ipcidr::ParseCIDR("::ffff:10.0.0.0/104"));
  ASSERT_FALSE(newCIDRIndex(withBad).ok());
  EXPECT_EQ(newCIDRIndex(withBad).error().message(), "invalid CIDR prefix: 104");
}

TEST(CidrIndex, SevenAndEightRangesAnswerAlike) {
  const auto seven = Ranges(kSeven);
  auto eightTexts = kSeven;
  eightTexts.push_back("0.0.0.0/32");  // adds only 0.0.0.0 (and IPv6 addresses ending in four zero bytes)
  const auto eight = Ranges(eightTexts);
  auto index = newCIDRIndex(eight);
  ASSERT_TRUE(index.ok() && index->has_value());

  struct Case {
    const char* addr;
    bool want;  // membership in the seven (and so in the eight) ranges
  } cases[] = {
      {"10.200.0.1", true},       {"11.0.0.1", false},         {"192.0.2.255", true},
      {"192.0.3.0", false},       {"198.51.100.128", true},    {"198.51.100.127", false},
      {"203.0.113.7", true},      {"203.0.113.8", false},      {"2001:db8:1::5", true},
      {"2001:db9::5", false},     {"fd12::1", true},           {"fe80::1", false},
      {"100.127.255.255", true},  {"100.128.0.0", false},
      // The IPv4 ranges look at the last four bytes of IPv6 addresses too.
      {"2001:db9::a00:1", true},  {"2001:db9::c000:201", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const Addr16 a = A(c.addr);
    EXPECT_EQ(matchesCIDR(seven, nullptr, a), c.want);
    // The same eight ranges are asked through the trie here and, with a null index, through the
    // scan below.
    EXPECT_EQ(matchesCIDR(eight, &**index, a), c.want);
    EXPECT_EQ(matchesCIDR(eight, nullptr, a), c.want);
  }
}

TEST(CidrIndex, ZeroPrefixCoversEverything) {
  auto texts = std::vector<std::string>{"0.0.0.0/0"};
  for (int i = 1; i <= 7; ++i) texts.push_back("2001:db8:" + std::to_string(i) + "::/48");
  auto index = newCIDRIndex(Ranges(texts));
  ASSERT_TRUE(index.ok() && index->has_value());
  for (const char* a : {"0.0.0.0", "255.255.255.255", "8.8.8.8", "2a00:1450::1", "::"}) {
    EXPECT_TRUE((*index)->contains(A(a))) << a;
  }
  auto v6 = newCIDRIndex(Ranges({"::/0", "::/0", "::/0", "::/0", "::/0", "::/0", "::/0", "::/0"}));
  ASSERT_TRUE(v6.ok() && v6->has_value());
  EXPECT_TRUE((*v6)->contains(A("1.2.3.4")));
}

// The tries must agree with the plain Contains scan on every address, near and far from the ranges.
TEST(CidrIndex, DifferentialAgainstContains) {
  // A fixed seed gives the same ranges and addresses on every run, so a mismatch can be
  // reproduced.
  std::mt19937_64 rng(20261122);
  auto randomAddr = [&](bool v4) {
    Addr16 a{};
    // An IPv4 address fills bytes 12 to 15 only and leaves the first twelve zero.
    for (std::size_t i = v4 ? 12 : 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(rng());
    return a;
  };
  for (std::size_t count : {8u, 9u, 64u, 1000u, 5000u}) {
    SCOPED_TRACE(count);
    std::vector<ipcidr::IPCIDR> ranges;
    for (std::size_t i = 0; i < count; ++i) {
      ipcidr::IPCIDR r;
      r.IsV4 = rng() % 4 != 0;
      r.Network = randomAddr(r.IsV4);
      // Mostly long prefixes, now and then a short one.
      const unsigned max = r.IsV4 ? 32 : 128;
      // One range in ten takes any length its family allows. The others stay in the longest
      // quarter: 32 - 0..8 gives /24 to /32 for IPv4, 128 - 0..32 gives /96 to /128 for IPv6.
      r.Prefix = static_cast<std::uint8_t>(rng() % 10 == 0 ? rng() % (max + 1) : max - rng() % (max / 4 + 1));
      ranges.push_back(r);
    }
    auto index = newCIDRIndex(ranges);
    ASSERT_TRUE(index.ok() && index->has_value());
    int hits = 0;
    for (int i = 0; i < 20000; ++i) {
      Addr16 a;
      if (i % 2 == 0) {
        // Near a range: its network with some low bits changed.
        const auto& r = ranges[rng() % ranges.size()];
        a = r.Network;
        const int flips = static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) {
          // IPv4 flips start at bit 96, the first bit of byte 12, because an IPv4 range looks at
          // nothing before it. Bit 100, for example, is mask 0x08 in byte 12. A second flip may
          // hit the same bit and undo the first.
          const std::size_t bit = (r.IsV4 ? 96 : 0) + rng() % (r.IsV4 ? 32 : 128);
          a[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
        }
        if (rng() % 8 == 0) a = randomAddr(false);
      } else {
        a = randomAddr(rng() % 2 == 0);
      }
      const bool want = Scan(ranges, a);
      hits += want;
      ASSERT_EQ((*index)->contains(a), want) << helpers::Ip16uint8ToStr(a);
      ASSERT_EQ(matchesCIDR(ranges, &**index, a), want);
    }
    EXPECT_GT(hits, 1000);  // the near addresses really exercise the matching side
  }
}

}  // namespace
}  // namespace veyra::brain
