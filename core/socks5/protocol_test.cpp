/*
 * Checks the SOCKS5 address rules and the two parsers with tables of literal inputs, without
 * opening a socket. Each address is put through the client check and the target check side by
 * side, since the two differ. The parser rows follow a message as it grows, giving for each prefix
 * the state and the total length the parser must ask for next. That length matters because the
 * session reads exactly up to it.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "socks5/socks5.h"

namespace veyra::socks5 {
namespace {

namespace ip = boost::asio::ip;

struct AddressCase {
  const char* address;
  bool client_allowed;
  bool target_allowed;
};

TEST(Socks5Addresses, ClientNetworksAndTargets) {
  const AddressCase cases[] = {
      {"203.0.113.5", false, true},
      {"192.168.1.20", true, true},
      {"10.1.2.3", true, true},
      {"127.0.0.1", true, false},
      {"127.255.255.254", true, false},
      {"172.15.255.255", false, true},
      {"172.16.0.0", true, true},
      {"172.31.255.255", true, true},
      {"172.32.0.0", false, true},
      {"192.167.255.255", false, true},
      {"192.169.0.0", false, true},
      {"11.0.0.1", false, true},
      {"0.0.0.0", false, false},
      {"169.254.10.1", false, false},
      {"169.253.255.255", false, true},
      {"169.255.0.0", false, true},
      {"128.0.0.1", false, true},
      {"::ffff:192.168.1.1", true, true},
      {"::ffff:203.0.113.5", false, true},
      {"::ffff:127.0.0.1", true, false},
      {"::ffff:169.254.0.1", false, false},
      {"::ffff:0.0.0.0", false, false},
      {"::1", true, false},
      {"::", false, false},
      {"fe80::1", true, false},
      {"febf:ffff::1", true, false},
      {"fec0::1", false, true},
      {"fe7f::1", false, true},
      {"2001:db8::1", false, true},
      {"::2", false, true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as the expectations below print only the two values.
    SCOPED_TRACE(c.address);
    const ip::address a = ip::make_address(c.address);
    EXPECT_EQ(isAllowedIP(a), c.client_allowed);
    EXPECT_EQ(isAllowedTarget(a), c.target_allowed);
  }
}

using Bytes = std::vector<std::uint8_t>;

struct GreetingCase {
  const char* name;
  Bytes bytes;
  ParseState state;
  // The whole message's length, not what is still lacking.
  std::size_t size;
};

TEST(Socks5Parse, Greeting) {
  // The second byte counts the methods, so the total is 2 plus that count, at most 257. The
  // methods themselves do not matter: an offer of username/password alone is complete as well.
  const GreetingCase cases[] = {
      {"nothing yet", {}, ParseState::incomplete, 2},
      {"version only", {5}, ParseState::incomplete, 2},
      {"version 4", {4, 1, 0}, ParseState::rejected, 0},
      {"version 4 head only", {4, 1}, ParseState::rejected, 0},
      {"no methods", {5, 0}, ParseState::complete, 2},
      {"methods still to come", {5, 2, 0}, ParseState::incomplete, 4},
      {"two methods", {5, 2, 0, 2}, ParseState::complete, 4},
      {"username/password only", {5, 1, 2}, ParseState::complete, 3},
      {"255 methods", {5, 255}, ParseState::incomplete, 257},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const GreetingParse p = parseGreeting(c.bytes);
    EXPECT_EQ(p.state, c.state);
    // A rejected greeting has no meaningful size; the 0 in those rows is a filler.
    if (c.state != ParseState::rejected) {
      EXPECT_EQ(p.size, c.size);
    }
  }
}

struct RequestCase {
  const char* name;
  Bytes bytes;
  ParseState state;
  std::size_t size;
  // Host and port are compared only for complete requests; other rows leave them empty.
  std::string host;
  std::uint16_t port;
};

// The length goes into one byte, so `name` must not exceed 255 characters. The port follows as
// high byte, then low byte.
Bytes domainRequest(const std::string& name, std::uint8_t hi, std::uint8_t lo) {
  Bytes b = {5, 1, 0, 3, static_cast<std::uint8_t>(name.size())};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(hi);
  b.push_back(lo);
  return b;
}

TEST(Socks5Parse, Request) {
  // Short names keep each row of the table on one or two lines.
  const auto I = ParseState::incomplete, C = ParseState::complete, R = ParseState::rejected;
  // Totals follow from the address type: 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6, 5 +
  // length + 2 for a domain, so an empty name still needs 7. The domain "::1" must stay text and
  // not be taken for an address.
  const RequestCase cases[] = {
      {"nothing yet", {}, I, 4, "", 0},
      {"three bytes", {5, 1, 0}, I, 4, "", 0},
      {"bind", {5, 2, 0, 1, 1, 2, 3, 4, 0, 80}, R, 0, "", 0},
      {"udp associate", {5, 3, 0, 1}, R, 0, "", 0},
      {"command 0", {5, 0, 0, 1}, R, 0, "", 0},
      {"address type 0", {5, 1, 0, 0}, R, 0, "", 0},
      {"address type 2", {5, 1, 0, 2}, R, 0, "", 0},
      {"address type 5", {5, 1, 0, 5, 0, 0, 0, 0, 0, 0}, R, 0, "", 0},
      {"ipv4 head", {5, 1, 0, 1}, I, 10, "", 0},
      {"ipv4 without port", {5, 1, 0, 1, 192, 0, 2, 80, 0}, I, 10, "", 0},
      {"ipv4", {5, 1, 0, 1, 192, 0, 2, 80, 0, 80}, C, 10, "192.0.2.80", 80},
      {"version and reserved unchecked", {4, 1, 9, 1, 10, 0, 0, 1, 0x1F, 0x90}, C, 10, "10.0.0.1", 8080},
      {"port most significant byte first", {5, 1, 0, 1, 1, 2, 3, 4, 0x12, 0x34}, C, 10, "1.2.3.4", 0x1234},
      {"domain head", {5, 1, 0, 3}, I, 5, "", 0},
      {"domain length known", {5, 1, 0, 3, 11}, I, 18, "", 0},
      {"domain", domainRequest("example.com", 0x01, 0xBB), C, 18, "example.com", 443},
      {"empty domain", {5, 1, 0, 3, 0, 0, 80}, C, 7, "", 80},
      {"domain with a colon", domainRequest("::1", 0, 22), C, 10, "::1", 22},
      {"ipv6 head", {5, 1, 0, 4}, I, 22, "", 0},
      {"ipv6",
       {5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF},
       C, 22, "2001:db8::1", 65535},
      {"ipv4-mapped ipv6",
       {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1, 0, 80},
       C, 22, "127.0.0.1", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RequestParse p = parseRequest(c.bytes);
    EXPECT_EQ(p.state, c.state);
    if (c.state != R) {
      EXPECT_EQ(p.size, c.size);
    }
    if (c.state == C) {
      EXPECT_EQ(p.request.host, c.host);
      EXPECT_EQ(p.request.port, c.port);
      EXPECT_EQ(p.request.address_type, c.bytes[3]);
    }
  }
}

TEST(Socks5Parse, RequestIgnoresBytesAfterItsEnd) {
  // Three bytes of early client data follow the request. The port must be found from the request's
  // own size; taken from the end of the buffer, 'E' and 'T' would give 17748 instead of 80.
  Bytes b = {5, 1, 0, 1, 192, 0, 2, 80, 0, 80, 'G', 'E', 'T'};
  const RequestParse p = parseRequest(b);
  ASSERT_EQ(p.state, ParseState::complete);
  EXPECT_EQ(p.size, 10u);
  EXPECT_EQ(p.request.port, 80);
}

}  // namespace
}  // namespace veyra::socks5
