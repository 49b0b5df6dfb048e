// Addresses as the brain and the capture devices keep them: 16 bytes, IPv6 as is, IPv4 as twelve zero
// bytes followed by the four address bytes (not the ::ffff: mapped form). Plus the node hash that stands
// for a node's address in logs, status and replies.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace veyra::helpers {

using Addr16 = std::array<std::uint8_t, 16>;

// Dotted-decimal or IPv6 text to the 16-byte form; unusable text gives sixteen zero bytes.
Addr16 IpStrTo16uint8(std::string_view text) noexcept;

// Dotted decimal when bytes 0-9 are zero, otherwise the RFC 5952 IPv6 text (never a dotted tail).
std::string Ip16uint8ToStr(const Addr16& addr);

// RFC 5952 text of the sixteen bytes as IPv6, whatever they hold ("::", "::102:304", never a dotted tail).
std::string FormatIPv6(const Addr16& addr);

// First four lower-case hex characters of the SHA-256 of the address's canonical text.
std::string NodeHash(std::string_view ip_text);

// What a log line may say of data from a node (which can hold node lists and addresses): its size and the
// first 16 hex characters of its SHA-256, "312 bytes, sha256 1a2b3c4d5e6f7a8b".
std::string DataDigest(std::string_view data);

// The SHA-256 of the data as 64 lower-case hex characters.
std::string Sha256Hex(std::string_view data);

}  // namespace veyra::helpers
