/*
 * Converts addresses between text and the 16-byte form and derives the hashes that stand for nodes
 * and data. A dot in the text selects the dotted-decimal parser, and a colon without a dot selects
 * IPv6. The two private printers serve both the public formatters and NodeHash, so a change in
 * their output also changes node hashes. Unusable address text raises no error: the parser gives
 * zero bytes, and NodeHash hashes the trimmed, lower-cased text.
 */
#include "helpers/addr.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/text.h"

namespace veyra::helpers {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Dotted decimal by hand: digits and exactly three dots, octets up to 255; empty octets count as 0 and
// leading zeros read as decimal.
bool ParseDotted(std::string_view text, Addr16& out) noexcept {
  std::uint8_t octets[4] = {};
  int index = 0;
  unsigned value = 0;
  for (const char c : text) {
    if (c == '.') {
      if (++index > 3) return false;
      value = 0;
      continue;
    }
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so value is at most 255 before the next multiplication and a long row
    // of digits cannot overflow it.
    if (value > 255) return false;
    octets[index] = static_cast<std::uint8_t>(value);
  }
  if (index != 3) return false;
  out = Addr16{};
  std::copy(std::begin(octets), std::end(octets), out.begin() + 12);
  return true;
}

// RFC 5952 text of sixteen bytes, never with a dotted tail.
std::string Ipv6Text(const Addr16& a) {  // NOLINT: exported as FormatIPv6
  std::uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<std::uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int best_start = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_start = -1;

  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      // The loop adds the last step itself. In 2001:db8::1 the run starts at 2 and is 5 long, so i
      // becomes 6 here and 7 for the final group.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    const std::uint16_t g = groups[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (g >> shift) & 0xF;
      // Leading zeros are dropped but the last digit is always printed: 0x0db8 gives "db8" and 0
      // gives "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
  }
  return out;
}

std::string DottedText(const Addr16& a) {
  std::string out;
  out.reserve(15);
  for (int i = 12; i < 16; ++i) {
    if (i > 12) out.push_back('.');
    out.append(std::to_string(a[i]));
  }
  return out;
}


}  // namespace

Addr16 IpStrTo16uint8(std::string_view text) noexcept {
  Addr16 out{};
  if (text.find('.') != std::string_view::npos) {
    if (!ParseDotted(text, out)) out = Addr16{};
    return out;
  }
  // inet_pton needs a terminated string, which a string_view does not promise; the limit leaves
  // room in buf for the final zero.
  if (text.find(':') != std::string_view::npos && text.size() < 64) {
    char buf[64];
    std::copy(text.begin(), text.end(), buf);
    buf[text.size()] = '\0';
    if (::inet_pton(AF_INET6, buf, out.data()) != 1) out = Addr16{};
  }
  return out;
}

std::string FormatIPv6(const Addr16& addr) { return Ipv6Text(addr); }

std::string Ip16uint8ToStr(const Addr16& addr) {
  // Bytes 10 and 11 are not looked at, so both the plain and the ::ffff: form of an IPv4 address
  // print as dotted decimal.
  const bool v4 = std::all_of(addr.begin(), addr.begin() + 10, [](std::uint8_t b) { return b == 0; });
  return v4 ? DottedText(addr) : Ipv6Text(addr);
}

std::string NodeHash(std::string_view ip_text) {
  std::string text(TrimSpace(ip_text));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  // An address is hashed in its canonical text, so that equal addresses written differently agree.
  Addr16 parsed{};
  if (text.size() < 64) {
    std::uint8_t v4[4];
    // inet_pton is stricter than ParseDotted: "1..3.4" is no address here and is hashed as plain
    // text.
    if (::inet_pton(AF_INET, text.c_str(), v4) == 1) {
      std::copy(v4, v4 + 4, parsed.begin() + 12);
      text = DottedText(parsed);
    } else if (::inet_pton(AF_INET6, text.c_str(), parsed.data()) == 1) {
      const bool mapped = std::all_of(parsed.begin(), parsed.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                          parsed[10] == 0xFF && parsed[11] == 0xFF;
      text = mapped ? DottedText(parsed) : Ipv6Text(parsed);
    }
  }

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Two digest bytes give 65536 possible values, so different nodes can share a hash and it cannot
  // serve as a unique key.
  std::string out(4, '0');
  out[0] = kHex[digest[0] >> 4];
  out[1] = kHex[digest[0] & 0xF];
  out[2] = kHex[digest[1] >> 4];
  out[3] = kHex[digest[1] & 0xF];
  return out;
}

std::string DataDigest(std::string_view data) {
  return std::to_string(data.size()) + " bytes, sha256 " + Sha256Hex(data).substr(0, 16);
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace veyra::helpers
