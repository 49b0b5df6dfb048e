/*
 * Checks the address conversions and hashes against tables of inputs and expected results. V4 and
 * Bytes16 set the expected bytes directly instead of going through the parser, and Sha4 takes the
 * expected node hash straight from OpenSSL, so a mistake in the tested code is not repeated in the
 * expectation. Some printer rows do get their input from IpStrTo16uint8, so a parser failure shows
 * there too.
 */
#include "helpers/addr.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

namespace veyra::helpers {
namespace {

Addr16 V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Addr16 out{};
  out[12] = a, out[13] = b, out[14] = c, out[15] = d;
  return out;
}

// Each pair is a byte index from 0 to 15 and its value; the other bytes stay zero.
Addr16 Bytes16(std::initializer_list<std::pair<int, std::uint8_t>> set) {
  Addr16 out{};
  for (auto [i, v] : set) out[static_cast<std::size_t>(i)] = v;
  return out;
}

// "fe80::1%eth0" has a colon and no dot, so it reaches inet_pton, which takes no zone suffix.
// "localhost" has neither character and keeps the initial zeros.
TEST(IpStrTo16uint8, Table) {
  const struct {
    const char* text;
    Addr16 want;
  } cases[] = {
      {"1.2.3.4", V4(1, 2, 3, 4)},
      {"010.0.0.1", V4(10, 0, 0, 1)},   // leading zeros read as decimal
      {"1..3.4", V4(1, 0, 3, 4)},       // empty octet counts as 0
      {"1.2.3.256", Addr16{}},
      {"1.2.3", Addr16{}},
      {"1.2.3.4.5", Addr16{}},
      {"1.2.3.-4", Addr16{}},
      {"::ffff:1.2.3.4", Addr16{}},     // a dotted tail is not read
      {"::1", Bytes16({{15, 1}})},
      {"::ffff:0:1", Bytes16({{10, 0xFF}, {11, 0xFF}, {15, 1}})},
      {"2001:db8::1", Bytes16({{0, 0x20}, {1, 0x01}, {2, 0x0d}, {3, 0xb8}, {15, 1}})},
      {"fe80::1%eth0", Addr16{}},
      {"", Addr16{}},
      {"localhost", Addr16{}},
  };
  for (const auto& c : cases) EXPECT_EQ(IpStrTo16uint8(c.text), c.want) << c.text;
}

// Byte 9 is the low half of the fifth group. Setting it rules out the dotted form and leaves zero
// runs of four and three groups, hence "::1:0:0:0".
TEST(Ip16uint8ToStr, Table) {
  const struct {
    Addr16 addr;
    const char* want;
  } cases[] = {
      {V4(192, 0, 2, 1), "192.0.2.1"},
      {Addr16{}, "0.0.0.0"},
      {Bytes16({{15, 1}}), "0.0.0.1"},                                  // ::1 has bytes 0-9 zero
      {Bytes16({{10, 0xFF}, {11, 0xFF}, {12, 10}, {15, 1}}), "10.0.0.1"},  // mapped form prints as IPv4
      {IpStrTo16uint8("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},
      {Bytes16({{9, 1}}), "::1:0:0:0"},  // the longer zero run is compressed
      {IpStrTo16uint8("2001:db8:0:1:0:1:0:1"), "2001:db8:0:1:0:1:0:1"},  // single zero groups stay
      {IpStrTo16uint8("fe80::abcd:0:0:1"), "fe80::abcd:0:0:1"},  // first of two runs when the first is longer
      {IpStrTo16uint8("1:0:0:2:0:0:3:4"), "1::2:0:0:3:4"},      // equal runs: the first one
  };
  for (const auto& c : cases) EXPECT_EQ(Ip16uint8ToStr(c.addr), c.want);
}

// Takes the text as given, without trimming or canonicalizing, so callers must pass the exact text
// that NodeHash is expected to hash.
std::string Sha4(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  static const char* hex = "0123456789abcdef";
  return {hex[d[0] >> 4], hex[d[0] & 15], hex[d[1] >> 4], hex[d[1] & 15]};
}

TEST(NodeHash, CanonicalFormsAgree) {
  const std::string want = Sha4("192.0.2.1");
  for (const char* text : {"192.0.2.1", "  192.0.2.1\t", "::ffff:192.0.2.1", "::FFFF:192.0.2.1"}) {
    EXPECT_EQ(NodeHash(text), want) << text;
  }
  EXPECT_EQ(NodeHash("2001:DB8:0:0::1"), Sha4("2001:db8::1"));
  EXPECT_EQ(NodeHash("Node.Example"), Sha4("node.example"));  // not an address: hashed as lower-case text
}

TEST(DataDigest, SizeAndHashOnly) {
  const std::string data = R"({"nodes":{"NL":["n.example:203.0.113.2"]}})";
  const std::string d = DataDigest(data);
  EXPECT_EQ(d.rfind(std::to_string(data.size()) + " bytes, sha256 ", 0), 0u) << d;
  // The fixed middle part " bytes, sha256 " is 15 characters and the hash 16. For these 42 bytes
  // of data the whole text is 2 + 15 + 16 = 33 characters.
  EXPECT_EQ(d.size(), std::to_string(data.size()).size() + 15 + 16);
  EXPECT_EQ(d.find("203.0.113"), std::string::npos);
  EXPECT_NE(DataDigest("a"), DataDigest("b"));
  EXPECT_EQ(DataDigest(""), "0 bytes, sha256 e3b0c44298fc1c14");
}

// The digests are written out in full, so this test, unlike those built on Sha4, does not depend
// on a second call to the library.
TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(NodeHash, AlwaysFourLowerHex) {
  // The inputs take NodeHash through its IPv4, IPv6 and plain-text paths, and the form of the
  // result must be the same for all.
  for (const char* text : {"", "1.1.1.1", "::", "x", "2001:db8::ff"}) {
    const std::string h = NodeHash(text);
    ASSERT_EQ(h.size(), 4u);
    for (char c : h) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << text;
  }
}

}  // namespace
}  // namespace veyra::helpers
