/*
 * Drives the range type through tables of text: what parses and how it prints, what is refused and
 * with which message, and which addresses fall inside. The last test covers both JSON routes, the
 * raw string functions and the nlohmann conversions, which must agree on the same text.
 */
#include "ipcidr/ipcidr.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace veyra::ipcidr {
namespace {

using helpers::IpStrTo16uint8;

TEST(ParseCIDR, Accepted) {
  const struct {
    const char* text;
    bool v4;
    int prefix;
    const char* printed;
  } cases[] = {
      {"10.1.2.3/8", true, 8, "10.1.2.3/8"},  // host bits kept as written
      {"0.0.0.0/0", true, 0, "0.0.0.0/0"},
      {"192.0.2.7/32", true, 32, "192.0.2.7/32"},
      {"10.0.0.0/08", true, 8, "10.0.0.0/8"},
      {"2001:db8::/32", false, 32, "2001:db8::/32"},
      {"::/0", false, 0, "::/0"},
      {"::1.2.3.4/128", false, 128, "::102:304/128"},
      {"::ffff:10.0.0.0/104", true, 104, "10.0.0.0/104"},
      {"2001:DB8:0:0:1::1/64", false, 64, "2001:db8::1:0:0:1/64"},
  };
  for (const auto& c : cases) {
    auto r = ParseCIDR(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->IsV4, c.v4) << c.text;
    EXPECT_EQ(r->Prefix, c.prefix) << c.text;
    EXPECT_EQ(r->String(), c.printed) << c.text;
  }
}

TEST(ParseCIDR, Rejected) {
  // Covers a missing slash, prefixes that are empty, signed, too large or followed by a letter, an
  // IPv6 zone, an octet with a leading zero, and incomplete addresses. The 20-digit prefix must be
  // refused, not wrapped round to a small number.
  for (const char* text : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "10.0.0.0/-1", "10.0.0.0/8x", "/8",
                           "2001:db8::/129", "fe80::1%eth0/64", "010.0.0.0/8", "1.2.3/8", "host/8", "",
                           "10.0.0.0/99999999999999999999"}) {
    auto r = ParseCIDR(text);
    ASSERT_FALSE(r.ok()) << text;
    // The message quotes the whole input, not just the part that failed.
    EXPECT_EQ(r.error().message(), std::string("invalid CIDR address: ") + text);
  }
}

TEST(Contains, Table) {
  const struct {
    const char* range;
    const char* addr;
    bool want;
  } cases[] = {
      {"10.1.2.3/8", "10.200.0.1", true},
      {"10.1.2.3/8", "11.0.0.1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", true},  // prefix 0 contains every address
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::5", false},
      {"192.0.2.128/25", "192.0.2.200", true},
      {"192.0.2.128/25", "192.0.2.100", false},
      {"192.0.2.0/24", "::c000:205", true},  // only the last four bytes count for IPv4 ranges
      {"::ffff:10.0.0.0/104", "10.0.0.1", false},  // longer than the family: matches nothing
  };
  for (const auto& c : cases) {
    auto r = ParseCIDR(c.range);
    ASSERT_TRUE(r.ok()) << c.range;
    EXPECT_EQ(r->Contains(IpStrTo16uint8(c.addr)), c.want) << c.range << " " << c.addr;
  }
}

TEST(Json, RoundTrip) {
  auto parsed = ParseCIDR("10.0.0.0/8");
  ASSERT_TRUE(parsed.ok());
  auto decoded = UnmarshalJSON("\"10.0.0.0/8\"");
  ASSERT_TRUE(decoded.ok());
  // The defaulted comparison covers the family flag, all 16 address bytes and the prefix.
  EXPECT_EQ(*decoded, *parsed);
  EXPECT_EQ(MarshalJSON(*decoded), "\"10.0.0.0/8\"");

  const nlohmann::json j = nlohmann::json::parse(R"(["10.0.0.0/8", "2001:db8::/32"])");
  // The vector conversion calls from_json for each element, so one bad entry makes the whole list
  // throw, as the last two checks expect.
  const auto list = j.get<std::vector<IPCIDR>>();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(nlohmann::json(list).dump(), R"(["10.0.0.0/8","2001:db8::/32"])");

  EXPECT_FALSE(UnmarshalJSON("\"10.0.0.0\"").ok());
  // 40 is above the IPv4 limit of 32, though it would be a valid IPv6 prefix.
  EXPECT_THROW(nlohmann::json::parse(R"(["10.0.0.0/40"])").get<std::vector<IPCIDR>>(), std::exception);
  EXPECT_THROW(nlohmann::json::parse("[5]").get<std::vector<IPCIDR>>(), std::exception);
}

}  // namespace
}  // namespace veyra::ipcidr
