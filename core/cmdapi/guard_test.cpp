/*
 * Fixes the access rules by calling the guard functions directly, without a server or a socket:
 * which addresses count as local, who may connect under each audience, which Host values pass and
 * which headers get a request refused. Each test walks a table of inputs and expected answers. The
 * checks are EXPECTs, so one wrong row does not hide the others, and each prints its input or name
 * to show which row failed.
 */
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmdapi/cmdapi.h"

namespace veyra::cmdapi {
namespace {

TEST(Guard, AllowedClients) {
  const struct {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},        {"127.255.1.2", true},       {"10.1.2.3", true},
      {"172.16.0.1", true},       {"172.31.255.254", true},    {"192.168.1.20", true},
      {"::1", true},              {"fe80::1", true},           {"febf::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:192.168.0.9", true},
      {"203.0.113.5", false},     {"172.32.0.1", false},       {"172.15.255.255", false},
      {"192.169.0.1", false},     {"11.0.0.1", false},         {"0.0.0.0", false},
      {"8.8.8.8", false},         {"fec0::1", false},          {"2001:db8::1", false},
      {"::", false},              {"::ffff:203.0.113.5", false}, {"::127.0.0.1", false},
  };
  for (const auto& c : cases) {
    // make_address throws on text it cannot parse, so a mistyped address fails the test instead of
    // passing as a refused one.
    EXPECT_EQ(isAllowedClient(boost::asio::ip::make_address(c.address)), c.allowed) << c.address;
  }
}

// A desktop core answers its own machine only; a router core its LAN too, but no neighbour on the WAN side,
// whatever its address.
TEST(Guard, AllowedPeers) {
  const struct {
    const char* peer;
    // Given straight to isAllowedPeer; in the server it comes from Options::wan_side, which is
    // asked only for Audience::lan.
    bool wanSide;
    bool machine;  // allowed by a desktop core
    bool lan;      // allowed by a router core
  } cases[] = {
      {"127.0.0.1", false, true, true},         {"127.9.9.9", false, true, true},
      {"::1", false, true, true},               {"::ffff:127.0.0.1", false, true, true},
      {"127.0.0.1", true, true, true},  // loopback is never on a side
      {"192.168.1.20", false, false, true},     {"10.1.2.3", false, false, true},
      {"172.16.0.9", false, false, true},       {"fe80::1", false, false, true},
      {"::ffff:192.168.1.20", false, false, true},
      {"192.168.1.20", true, false, false},     {"10.1.2.3", true, false, false},
      {"fe80::1", true, false, false},  // the WAN link's link-local neighbour
      {"203.0.113.5", false, false, false},     {"203.0.113.5", true, false, false},
      {"2001:db8::1", false, false, false},     {"::ffff:203.0.113.5", false, false, false},
  };
  // Each row is tried under both audiences. The side is printed too, because some addresses appear
  // once for each side.
  for (const auto& c : cases) {
    const auto peer = boost::asio::ip::make_address(c.peer);
    EXPECT_EQ(isAllowedPeer(Audience::machine, peer, c.wanSide), c.machine) << c.peer << " wan " << c.wanSide;
    EXPECT_EQ(isAllowedPeer(Audience::lan, peer, c.wanSide), c.lan) << c.peer << " wan " << c.wanSide;
  }
}

TEST(Guard, AllowedHosts) {
  const struct {
    // A std::string, so that the last two rows can carry a NUL with an explicit length: 9
    // characters of address, the NUL and 13 more make 23. Were the NUL let through to an address
    // parser that takes C strings, it would see only 127.0.0.1.
    std::string host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:52789", true},
      {"192.168.1.1:8080", true},
      {"[::1]", true},
      {"[::1]:52789", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"localhost", true},
      {"LocalHost", true},
      {"LOCALHOST:52789", true},
      {"evil.example", false},
      {"evil.example:52789", false},
      {"localhost.evil.example", false},
      {"localhost.", false},
      {"", false},
      {"127.0.0.1.evil.example", false},
      {"127.1", false},
      {"0x7f.0.0.1", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:x", false},
      {"127.0.0.1:123456", false},
      {"127.0.0.1:80:80", false},
      {"::1", false},  // an IPv6 literal needs brackets
      {"[::1", false},
      {"[::1]x", false},
      {"[evil.example]", false},
      {"[fe80::1%eth0]", false},
      {std::string("127.0.0.1\0.evil.example", 23), false},
      {std::string("localhost\0", 10), false},
  };
  // The quotes make an empty host visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(isAllowedHost(c.host), c.allowed) << '"' << c.host << '"';

  // A name whose last letter differs in case, in a buffer of exactly its size: the comparison must not
  // read past it (caught under the address sanitizer).
  for (const std::string_view name : {"LOCALHOST", "localhosT", "localhosx"}) {
    // No room for a terminator: the NUL that ends a string literal would hide a read one byte too
    // far. "localhosx" differs only in its last letter, so the comparison has to reach that byte
    // to refuse it.
    auto exact = std::make_unique<char[]>(name.size());
    std::memcpy(exact.get(), name.data(), name.size());
    EXPECT_EQ(isAllowedHost(std::string_view(exact.get(), name.size())), name != "localhosx") << name;
  }
}

// An empty Origin still refuses, because the header's presence counts and not its value. A request
// without Host passes, since only the Host values present are checked, but each of them must be
// allowed.
TEST(Guard, RefuseReason) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // nullopt means the request may go on.
    std::optional<std::string> reason;
  } cases[] = {
      {"NoHeaders", {}, std::nullopt},
      {"GuiRequest", {{"Host", "127.0.0.1:52789"}, {"Content-Type", "application/json"}}, std::nullopt},
      {"Origin", {{"Host", "127.0.0.1:52789"}, {"Origin", "http://evil.example"}}, "origin header"},
      {"OriginNull", {{"Origin", "null"}}, "origin header"},
      {"EmptyOrigin", {{"Origin", ""}}, "origin header"},
      {"Referer", {{"Referer", "http://evil.example/"}}, "referer header"},
      {"SecFetchSite", {{"sec-fetch-site", "cross-site"}}, "sec-fetch-site header"},
      {"RebindingHost", {{"Host", "evil.example:52789"}}, "host not allowed"},
      {"SecondHostBad", {{"Host", "127.0.0.1"}, {"Host", "evil.example"}}, "host not allowed"},
  };
  for (const auto& c : cases) {
    boost::beast::http::fields fields;
    // insert adds a field beside an equal name, where set would replace it; SecondHostBad needs
    // both Host fields to survive.
    for (const auto& [name, value] : c.headers) fields.insert(name, value);
    auto got = refuseReason(fields);
    // The view is copied into a string so that both sides have the same optional type and "no
    // reason" compares equal to nullopt.
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.reason) << c.name;
  }
}

}  // namespace
}  // namespace veyra::cmdapi
