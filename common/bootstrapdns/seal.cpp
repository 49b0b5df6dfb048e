// Sealing and opening of node records (AES-256-GCM under the sealing key, standard base64).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <memory>

#include "base/text.h"
#include "bootstrapdns/bootstrapdns.h"

namespace veyra::bootstrapdns {
namespace {

constexpr std::size_t kKeySize = 32;
// DecodeNodes checks for at least this many bytes before it calls Open, which cuts the nonce off
// the front without a check of its own.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const Error& KeyLengthError() {
  static const Error e("invalid key length, must be 32 bytes");
  return e;
}

// Open gives this one error for a body too short to hold a tag, for an oversized one and for a tag
// that does not match, so a caller cannot tell these cases apart.
const Error& AuthError() {
  static const Error e("cipher: message authentication failed");
  return e;
}


const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Lays the result out as nonce, ciphertext, tag, which is the order Open takes apart. The key must
// already be 32 bytes: OpenSSL gets only a pointer and reads the full key length from it, so
// EncodeNodes checks the size first.
Result<std::string> Seal(std::string_view plain, std::string_view key) {
  // EVP lengths are int, so the bound keeps the cast below exact and leaves room for the 28 bytes
  // of nonce and tag.
  if (plain.size() > static_cast<std::size_t>(INT_MAX - 64)) return Error("payload too large");
  std::array<unsigned char, kNonceSize> nonce{};
  // Each call needs a fresh nonce, because GCM loses both secrecy and authenticity when one
  // repeats under the same key. Sealing the same lines twice therefore gives different records.
  if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) return Error("random source error");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  // The cipher is chosen first without key or nonce, so that the nonce length is set before the
  // second init reads the nonce.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), nonce.data()) != 1) {
    return Error("cipher setup error");
  }
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::copy(nonce.begin(), nonce.end(), out);
  int n = 0;
  int tail = 0;
  // GCM ciphertext is as long as its plaintext, so the tag's place is known in advance. The tag
  // can be read only after the final call, which the left-to-right order of these conditions
  // ensures.
  if (EVP_EncryptUpdate(ctx.get(), out + kNonceSize, &n, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + plain.size()) != 1) {
    return Error("cipher seal error");
  }
  return sealed;
}

// `sealed` is nonce, ciphertext, tag.
Result<std::string> Open(std::string_view sealed, std::string_view key) {
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize);
  // The shortest input that passes is 12 + 16 = 28 bytes, which is a sealed empty payload.
  if (body.size() < kTagSize) return AuthError();
  if (body.size() > static_cast<std::size_t>(INT_MAX)) return AuthError();
  const std::string_view tag = body.substr(body.size() - kTagSize);
  body.remove_suffix(kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, Bytes(key), Bytes(nonce)) != 1) {
    return Error("cipher setup error");
  }
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // The control call takes a non-const pointer, so the tag is copied out of the read-only view.
  std::array<unsigned char, kTagSize> tag_copy{};
  std::copy(tag.begin(), tag.end(), tag_copy.begin());
  int n = 0;
  int tail = 0;
  // The update call writes plaintext before anything is authenticated; the tag is compared only in
  // the final call. The tag must be set before that call, and `plain` must not leave this function
  // unless it succeeds.
  if (EVP_DecryptUpdate(ctx.get(), out, &n, Bytes(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1) {
    return AuthError();
  }
  plain.resize(static_cast<std::size_t>(n + tail));
  return plain;
}

// Blank lines are dropped, so "a\n\nb" gives two lines and an empty payload gives none. After the
// last piece pos becomes size + 1, which ends the loop.
std::vector<std::string> SplitLines(std::string_view payload) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos <= payload.size()) {
    std::size_t end = payload.find('\n', pos);
    if (end == std::string_view::npos) end = payload.size();
    const std::string_view line = TrimSpace(payload.substr(pos, end - pos));
    if (!line.empty()) lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. '=' is also -1, so DecodeBase64
// must handle padding before it looks here.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kDecodeTable = MakeDecodeTable();

}  // namespace

namespace detail {

std::string EncodeBase64(std::span<const std::uint8_t> in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest > 0) {
    // Left-over bytes are placed at the top of the 24 bits, with zeros below. The single byte 0x4D
    // gives the values 19 and 16, hence "TQ==".
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view s) {
  const auto bad = [](std::size_t at) { return Error::format("illegal base64 data at input byte {}", at); };
  // Reports the start of the incomplete group: a length of 10 gives position 8. Empty input passes
  // and decodes to an empty string.
  if (s.size() % 4 != 0) return bad(s.size() - s.size() % 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s[i + k];
      if (c == '=') {
        // Padding only in the last two places of the last quantum, and nothing but padding after it.
        if (!last || k < 2 || (k == 2 && s[i + 3] != '=')) return bad(i + k);
        ++pad;
        // Padding still shifts, so the decoded bytes sit at the same bit positions in every group.
        v <<= 6;
        continue;
      }
      const std::int8_t d = kDecodeTable[static_cast<unsigned char>(c)];
      if (d < 0) return bad(i + k);
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // The bits after the last whole byte must be zero: one byte sequence has exactly one text.
    if ((pad == 2 && (v & 0xffff) != 0) || (pad == 1 && (v & 0xff) != 0)) return bad(i + 3 - pad);
    // For "TQ==" v is 0x4D0000 and pad is 2, so just the top byte is written. "TR==" leaves 0x1000
    // below it and was refused above.
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

}  // namespace detail

// Lines are joined by '\n' with no escaping, so a line that contains one comes back from
// DecodeNodes as two.
Result<std::string> EncodeNodes(std::span<const std::string> lines, std::string_view key) {
  if (key.size() != kKeySize) return KeyLengthError();
  std::string payload;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) payload.push_back('\n');
    payload.append(lines[i]);
  }
  auto sealed = Seal(payload, key);
  if (!sealed) return sealed.error();
  const auto* p = reinterpret_cast<const std::uint8_t*>(sealed->data());
  return std::string(kRecordPrefix) + detail::EncodeBase64({p, sealed->size()});
}

// The first text with the prefix decides the result: if it fails to decode or open, later texts
// are not tried.
Result<std::vector<std::string>> DecodeNodes(std::span<const std::string> texts, std::string_view key) {
  if (key.size() != kKeySize) return KeyLengthError();
  std::string_view body;
  bool found = false;
  for (const std::string& text : texts) {
    const std::string_view t = TrimSpace(text);
    if (t.starts_with(kRecordPrefix)) {
      body = t.substr(kRecordPrefix.size());
      found = true;
      break;
    }
  }
  if (!found || body.empty()) return Error("no valid bootstrap record found");

  auto raw = detail::DecodeBase64(body);
  if (!raw) return raw.error();
  if (raw->size() < kNonceSize) return Error("invalid payload length");
  auto plain = Open(*raw, key);
  if (!plain) return plain.error();
  return SplitLines(*plain);
}

// The fields are joined unescaped, so none may contain ':' or a line break if DecodeFastPingNodes
// is to return the same entries.
Result<std::string> EncodeFastPingNodes(std::span<const Entry> entries, std::string_view key) {
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const Entry& e : entries) lines.push_back(e.Domain + ":" + e.Ip + ":" + e.Country);
  return EncodeNodes(lines, key);
}

Result<std::vector<Entry>> DecodeFastPingNodes(std::span<const std::string> texts, std::string_view key) {
  // No texts at all means an empty list, even before the key is checked, whereas texts without a
  // record are an error from DecodeNodes.
  if (texts.empty()) return std::vector<Entry>{};
  auto lines = DecodeNodes(texts, key);
  if (!lines) return lines.error();
  std::vector<Entry> entries;
  entries.reserve(lines->size());
  for (const std::string& line : *lines) {
    const std::size_t a = line.find(':');
    // A line with fewer than two colons is skipped and does not fail the whole list.
    if (a == std::string::npos) continue;
    const std::size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    std::size_t c = line.find(':', b + 1);
    if (c == std::string::npos) c = line.size();
    entries.push_back(Entry{line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1, c - b - 1)});
  }
  return entries;
}

}  // namespace veyra::bootstrapdns
