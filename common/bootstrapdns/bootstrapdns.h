// Sealed node records: the bootstrap TXT records the service publishes and the form in which the core
// stores its node, reserve and banned lists. A record is "v=1;data=" followed by the standard base64 of a
// 12-byte nonce and the AES-256-GCM ciphertext (tag at the end, no additional data) of newline-joined
// lines under the 32-byte sealing key. Records are fetched through the system resolver first and through
// two public DNS-over-HTTPS resolvers with JSON answers when the system's DNS fails.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "bootstrapdns/entry.h"

namespace veyra::bootstrapdns {

inline constexpr std::string_view kRecordPrefix = "v=1;data=";

// Seals the lines (joined by line feeds) under `key` with a fresh random nonce.
Result<std::string> EncodeNodes(std::span<const std::string> lines, std::string_view key);

// Opens the first text (trimmed) that starts with "v=1;data="; texts without the prefix are skipped. The
// payload is split at line feeds, each line trimmed, empty lines dropped.
Result<std::vector<std::string>> DecodeNodes(std::span<const std::string> texts, std::string_view key);

// Node lists: one "domain:ip:country" line per entry.
Result<std::string> EncodeFastPingNodes(std::span<const Entry> entries, std::string_view key);
// An empty list of texts gives an empty list; a line with fewer than three fields is skipped, fields
// after the third are ignored. Errors of DecodeNodes are returned unchanged.
Result<std::vector<Entry>> DecodeFastPingNodes(std::span<const std::string> texts, std::string_view key);

// The two DNS-over-HTTPS resolvers, each as the URL up to the query name: the name (URL-escaped) and
// "&type=TXT" are appended. Tests point them at local servers.
struct DohResolvers {
  std::string first;
  std::string second;
};
// "https://" + first host + "/resolve?name=" and "https://" + second host + "/dns-query?name=", from the
// build settings.
DohResolvers DefaultDohResolvers();

// TXT records of `domain` from the system resolver, opened with DecodeNodes. When the system resolver
// gives no record, the DNS-over-HTTPS resolvers are asked instead; when it gives records that cannot be
// opened, the DecodeNodes error is returned and DNS-over-HTTPS is not tried.
Result<std::vector<std::string>> FetchAndDecode(std::string_view domain, std::string_view key);
Result<std::vector<std::string>> FetchAndDecode(std::string_view domain, std::string_view key,
                                                const DohResolvers& resolvers);

// TXT texts through the DNS-over-HTTPS resolvers, asked in order (3 s per request, redirects not
// followed, status code not examined); the first non-empty "Answer" list wins, each "data" text without
// its surrounding double quotes. Neither answers: "all DoH servers failed".
Result<std::vector<std::string>> lookupTXTDoH(std::string_view domain, const DohResolvers& resolvers);

// The TXT records of `domain` from the system resolver (resolv.conf), each record's character-strings
// joined into one text. A failed lookup or an answer without TXT records is an error.
Result<std::vector<std::string>> lookupTXTSystem(std::string_view domain);

// Parsers of outside input, exposed for tests and fuzzing.
namespace detail {
// Strict standard base64 (RFC 4648 alphabet, "=" padding required, no white space, zero pad bits).
Result<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::span<const std::uint8_t> bytes);
// The TXT texts of a DNS response message (other record types in the answer are skipped).
Result<std::vector<std::string>> ParseTxtResponse(std::span<const std::uint8_t> message);
// The "data" texts of a JSON DNS-over-HTTPS answer, quotes stripped; empty when "Answer" is missing or
// empty; an error when the body is not such an answer.
Result<std::vector<std::string>> ParseDohAnswer(std::string_view body);
}  // namespace detail

}  // namespace veyra::bootstrapdns
