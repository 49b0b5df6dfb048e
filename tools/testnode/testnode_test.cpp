/*
 * Calls the node's helpers directly and compares their results with literal values: the upload
 * request line check, the address pool, the welcome object and the command line parser. The
 * table-driven tests go through every row with EXPECT and add the row's name or arguments to a
 * failure, so one bad row doesn't hide the others. The first pool test depends on its order of
 * steps, because each allocation or release changes what the next call can return.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "testnode/head.h"
#include "testnode/options.h"
#include "testnode/pool.h"
#include "testnode/registration.h"

namespace veyra::testnode {
namespace {

struct RequestLineCase {
  const char* name;
  std::string_view line;
  bool accepted;
};

// The two accepted ids differ only in the first digit of the fourth group, where 9 and b pass and
// c doesn't. The id without dashes is padded to 36 characters, the length of a dashed one, so a
// length check alone can't refuse it.
TEST(RequestLine, OnlyTheExactUploadHeadIsAccepted) {
  const RequestLineCase cases[] = {
      {"canonical", "POST /sync/upload?sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80 HTTP/1.1\r\n", true},
      {"variant b ok", "POST /sync/upload?sId=0f8e3c1a-5b2d-4c7e-ba10-3d4b5c6e7f80 HTTP/1.1\r\n", true},
      {"upper-case id", "POST /sync/upload?sId=0F8E3C1A-5B2D-4C7E-9A10-3D4B5C6E7F80 HTTP/1.1\r\n", false},
      {"version 1 id", "POST /sync/upload?sId=0f8e3c1a-5b2d-1c7e-9a10-3d4b5c6e7f80 HTTP/1.1\r\n", false},
      {"wrong variant", "POST /sync/upload?sId=0f8e3c1a-5b2d-4c7e-ca10-3d4b5c6e7f80 HTTP/1.1\r\n", false},
      {"short id", "POST /sync/upload?sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f8 HTTP/1.1\r\n", false},
      {"id without dashes", "POST /sync/upload?sId=0f8e3c1a5b2d4c7e9a103d4b5c6e7f80abcd HTTP/1.1\r\n", false},
      {"other path", "POST /sync/data?sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80 HTTP/1.1\r\n", false},
      {"extra parameter", "POST /sync/upload?sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80&v=2 HTTP/1.1\r\n", false},
      {"no id", "POST /sync/upload HTTP/1.1\r\n", false},
      {"GET", "GET /sync/upload?sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80 HTTP/1.1\r\n", false},
      {"HTTP/1.0", "POST /sync/upload?sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80 HTTP/1.0\r\n", false},
      {"bare line feed", "POST /sync/upload?sId=0f8e3c1a-5b2d-4c7e-9a10-3d4b5c6e7f80 HTTP/1.1\n", false},
      {"empty line", "\r\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUploadRequestLine(c.line), c.accepted) << c.name;
  }
}

TEST(AddressPool, HandsOutTheLowestFreeHostAndTakesItBack) {
  // A /29 holds eight addresses. Without .0 (network), .1 (the node itself) and .7 (broadcast),
  // five are left, which is why the loop below allocates five times.
  auto range = ParsePool("10.77.0.0/29");  // hosts .2 to .6
  ASSERT_TRUE(range.ok());
  AddressPool pool(*range);
  // Each address stays taken as long as its lease lives, so the leases are kept here instead of
  // being dropped at the end of each turn.
  std::vector<Lease> leases;
  for (int i = 0; i < 5; ++i) {
    auto lease = pool.Allocate();
    ASSERT_TRUE(lease.has_value()) << i;
    leases.push_back(std::move(*lease));
  }
  EXPECT_EQ(leases.front().InterfaceIp(), "10.77.0.2/32");
  EXPECT_EQ(leases.back().InterfaceIp(), "10.77.0.6/32");
  EXPECT_FALSE(pool.Allocate().has_value()) << "the broadcast address is never handed out";

  // The erase shifts the later leases down by move assignment, so this also covers a lease being
  // assigned over while it holds an address.
  leases.erase(leases.begin() + 1);  // gives back .3
  auto again = pool.Allocate();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->InterfaceIp(), "10.77.0.3/32");
}

TEST(AddressPool, RefusesBadRanges) {
  // The rows cover a missing prefix length, a range too small to leave a host, one too large, an
  // address of three parts, a prefix length that is no number, and IPv6.
  for (const char* bad : {"10.77.0.0", "10.77.0.0/31", "10.77.0.0/7", "10.77.0/24", "10.77.0.0/x", "::1/64"}) {
    EXPECT_FALSE(ParsePool(bad).ok()) << bad;
  }
  auto unaligned = ParsePool("10.77.0.77/24");
  ASSERT_TRUE(unaligned.ok());
  EXPECT_EQ(Ipv4Text(unaligned->first), "10.77.0.2");
  EXPECT_EQ(Ipv4Text(unaligned->last), "10.77.0.254");
}

TEST(Welcome, FillsTheConnectionFactsUnlessConfigured) {
  // The last value is the time in Unix seconds, so 0 gives the 1970 server_time expected below.
  const WelcomeFacts facts{"10.77.0.2/32", "198.51.100.2", 7, 0};

  const auto plain = BuildWelcome(nlohmann::ordered_json::object(), facts);
  // Comparing the dumped text also fixes the order of the keys, which an ordered_json keeps as
  // inserted.
  EXPECT_EQ(plain.dump(),
            R"({"server_time":"1970-01-01T00:00:00Z","connect_id":7,"interface_ip":"10.77.0.2/32",)"
            R"("node_name":"veyra-testnode","client_ip":"198.51.100.2"})");

  const auto configured = nlohmann::ordered_json::parse(
      R"({"nodes":{"NL":["node2.lab.example:203.0.113.3"]},"interface_ip":"bogus","client_country":"NL"})");
  const auto merged = BuildWelcome(configured, facts);
  EXPECT_EQ(merged["interface_ip"], "bogus") << "a configured key wins";
  EXPECT_EQ(merged["client_ip"], "198.51.100.2");
  EXPECT_EQ(merged["nodes"], configured["nodes"]);
  EXPECT_EQ(merged["client_country"], "NL");
}

TEST(Options, ParsesFlagsAndRefusesMistakes) {
  // Both spellings of a value are mixed on purpose, "--flag=value" and "--flag value", next to
  // switches that take none.
  const std::vector<std::string_view> good = {"--cert=/c.pem", "--key", "/k.pem", "--port=8443", "--echo",
                                              "--close-after=1.5", "--status-every", "2", "--no-welcome"};
  auto o = ParseOptions(good);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->cert, "/c.pem");
  EXPECT_EQ(o->key, "/k.pem");
  EXPECT_EQ(o->port, 8443);
  EXPECT_TRUE(o->echo);
  EXPECT_TRUE(o->no_welcome);
  EXPECT_FALSE(o->stall_read);
  // Durations are given in seconds, may have a fraction and are stored in milliseconds: 1.5
  // becomes 1500.
  EXPECT_EQ(o->close_after.count(), 1500);
  EXPECT_EQ(o->status_every.count(), 2000);
  EXPECT_TRUE(o->tun.empty());

  const std::vector<std::string_view> forwarding = {"--cert=/c.pem", "--key=/k.pem", "--tun=vnode0",
                                                    "--dns-zone", "/zone"};
  auto f = ParseOptions(forwarding);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->tun, "vnode0");
  EXPECT_EQ(f->dns_zone, "/zone");

  // Apart from the rows about the certificate or key itself, each row starts with a valid pair, so
  // only the last part can be the reason for the refusal.
  const std::vector<std::vector<std::string_view>> bad = {
      {"--key=/k.pem"},                                   // no certificate
      {"--cert=/c.pem", "--key=/k.pem", "--port=0"},      // port out of range
      {"--cert=/c.pem", "--key=/k.pem", "--port=70000"},  // port out of range
      {"--cert=/c.pem", "--key=/k.pem", "--echo=1"},      // a switch with a value
      {"--cert=/c.pem", "--key=/k.pem", "--close-after=-1"},
      {"--cert=/c.pem", "--key=/k.pem", "--close-after=soon"},
      {"--cert=/c.pem", "--key=/k.pem", "--frobnicate"},
      {"--cert=/c.pem", "--key"},  // value missing
      {"--cert=/c.pem", "--key=/k.pem", "stray"},
      {"--cert=/c.pem", "--key=/k.pem", "--tun="},                // no device name
      {"--cert=/c.pem", "--key=/k.pem", "--tun=vnode0", "--echo"},  // two forwarders
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(ParseOptions(args).ok()) << fmt::format("{}", fmt::join(args, " "));
  }
}

}  // namespace
}  // namespace veyra::testnode
