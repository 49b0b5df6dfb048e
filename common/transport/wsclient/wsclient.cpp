/*
 * Dials a node over TLS, upgrades the connection to WebSocket, and then gives the shared link
 * message pieces to read and a write for encoded buffers. New runs dial and upgrade first and
 * starts the read task only when both succeed. From then on ReadSome hands out payload and calls
 * nextFrame whenever a new frame is due; nextFrame checks heads and answers control frames on the
 * way. Unread input is rbuf_ from rpos_ up to rend_, left there by upgrade and fill and drained by
 * nextFrame and ReadSome, so only one thread at a time may touch it.
 */
#include "wsclient/wsclient.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "log/log.h"

namespace veyra::transport {

namespace {

using Clock = tlsconn::Clock;

// Bit 0x8 of an opcode marks a control frame, which nextFrame relies on to tell the two kinds
// apart.
constexpr std::uint8_t kContinuation = 0x0, kText = 0x1, kBinary = 0x2, kClose = 0x8, kPing = 0x9, kPong = 0xA;
constexpr std::size_t kReadBufferBytes = 4096;   // frame heads, control frames and the upgrade's head
constexpr std::size_t kMaxUpgradeHead = 16384;
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Pads to whole groups of four, so 16 bytes give 24 characters. EVP_EncodeBlock also writes a
// terminating NUL, which lands on the string's own terminator; the count it returns leaves that
// out.
std::string Base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The answer a WebSocket server must derive from our key: SHA-1 over key and GUID, 20 bytes, so 28
// Base64 characters.
std::string AcceptFor(std::string_view key) {
  const std::string text = std::string(key) + std::string(kAcceptGuid);
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return Base64(digest);
}

// A failure goes to log::fatal and is not returned, so callers have no error to handle.
void RandomFill(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) log::fatal("random source failed");
}

// The length check comes first because std::equal takes b's length from a. The casts matter:
// std::tolower is undefined for negative char values.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

WsClient::WsClient(std::stop_token ctx, CommandCallback callback, WsOptions options)
    : LinkBase(std::move(ctx), std::move(callback), {.readErrorPhrase = "read error"}), options_(options) {}

// teardown must run here, while conn_ and the overrides of this class still exist; in the base
// destructor the read task could outlive both.
WsClient::~WsClient() { teardown(); }

Result<std::unique_ptr<WsClient>> WsClient::New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                                std::string_view path, CommandCallback callback, WsOptions options) {
  std::unique_ptr<WsClient> client(new WsClient(std::move(ctx), std::move(callback), options));
  if (auto dialed = client->dial(ip, domain, path); !dialed) return Error::wrap("dial error", dialed.error());
  // Last on purpose: upgrade uses rbuf_ without a lock, and from here the read task owns it.
  // Cancelling the context shuts the connection only from this point on.
  client->startTasks(client->stream_);
  return client;
}

// TCP, TLS and the upgrade share one time limit.
Status WsClient::dial(std::string_view ip, std::string_view domain, std::string_view path) {
  // Verification is on: the system's trusted roots, and the certificate must name the node's domain.
  auto ctx = tcpclient::ClientContext();
  if (!ctx) return ctx.error();
  tls_ = std::move(*ctx);
  const auto deadline = Clock::now() + options_.dialTimeout;
  auto conn = tcpclient::DialTls(ip, options_.port, domain, tls_.get(), deadline, {});
  if (!conn) return conn.error();
  conn_ = std::move(*conn);
  // The domain is used for the TLS dial only; the Host header is built from ip. Each dial puts a
  // new UUID into the target.
  target_ = WsTarget(path, tcpclient::NewUUID());
  return upgrade(WsHost(ip), deadline);
}

// The opening handshake: no extension or subprotocol offered, no headers beyond the upgrade's own. Bytes
// that follow the answer's head stay buffered for the first read.
Status WsClient::upgrade(std::string_view host, Clock::time_point deadline) {
  std::uint8_t nonce[16];
  RandomFill(nonce);
  const std::string key = Base64(nonce);
  const std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n",
      target_, host, key);
  if (auto sent = conn_->Write({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}); !sent)
    return sent.error();

  // The buffer's size is also the limit for the answer's head.
  rbuf_.assign(kMaxUpgradeHead, 0);
  std::size_t headEnd = 0;
  for (;;) {
    // Searches from the start after each read, so an end marker split between two reads is still
    // found.
    const std::string_view seen(reinterpret_cast<const char*>(rbuf_.data()), rend_);
    if (auto at = seen.find("\r\n\r\n"); at != std::string_view::npos) {
      headEnd = at + 4;
      break;
    }
    if (rend_ == rbuf_.size()) return Error("upgrade: answer head too large");
    const auto got = conn_->ReadBy({rbuf_.data() + rend_, rbuf_.size() - rend_}, deadline);
    rend_ += got.n;
    if (got.err) return *got.err;
  }

  const std::string_view head(reinterpret_cast<const char*>(rbuf_.data()), headEnd - 4);
  const auto lines = SplitAll(head, '\n');
  const std::string_view status = TrimSpace(lines.front());
  // In "HTTP/1.1 101" the space is at 8, so the code is read from 9. Without a space, npos + 1
  // wraps to 0 and the comparison sees "HTT", which is declined too.
  if (status.size() < 12 || status.substr(0, 5) != "HTTP/" || status.substr(status.find(' ') + 1, 3) != "101")
    return Error::format("upgrade declined: {}", status.substr(0, 64));
  bool upgraded = false, connection = false, accepted = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = TrimSpace(line.substr(0, colon)), value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "Upgrade")) upgraded = EqualFold(value, "websocket");
    if (EqualFold(name, "Connection")) {
      // Connection may be a list such as "keep-alive, Upgrade", and one matching token is enough.
      for (const auto& token : SplitAll(value, ',')) connection = connection || EqualFold(TrimSpace(token), "upgrade");
    }
    // Compared exactly, since case carries meaning in Base64.
    if (EqualFold(name, "Sec-WebSocket-Accept")) accepted = value == AcceptFor(key);
    if (EqualFold(name, "Sec-WebSocket-Extensions") || EqualFold(name, "Sec-WebSocket-Protocol"))
      return Error::format("upgrade: the node chose {} we did not offer", name);
  }
  if (!upgraded || !connection) return Error("upgrade: not a WebSocket answer");
  if (!accepted) return Error("upgrade: wrong Sec-WebSocket-Accept");
  rpos_ = headEnd;
  return {};
}

// Makes at least need unread bytes available from rpos_. It may move them to the front or
// reallocate, so spans into rbuf_ do not survive a call and callers index from rpos_ again. With
// 16384 bytes of buffer, rpos_ at 16383 and need 2, the one unread byte moves to 0 before the
// read.
Status WsClient::fill(std::size_t need) {
  if (rend_ - rpos_ >= need) return {};
  if (rbuf_.size() - rpos_ < need) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    if (rbuf_.size() < need) rbuf_.resize(std::max(need, kReadBufferBytes));
  }
  while (rend_ - rpos_ < need) {
    // Only what is missing: a payload that follows stays in the connection for a read straight into the
    // reader's buffer.
    const std::size_t missing = need - (rend_ - rpos_);
    const auto got = conn_->Read({rbuf_.data() + rend_, missing});
    rend_ += got.n;
    if (got.err) return *got.err;
  }
  return {};
}

// Returns with the head of a data frame consumed and its payload still unread. Control frames may
// arrive between the fragments of a message, so they are handled in the loop and leave the message
// state alone.
Status WsClient::nextFrame() {
  for (;;) {
    if (auto st = fill(2); !st) return st;
    const std::uint8_t b0 = rbuf_[rpos_], b1 = rbuf_[rpos_ + 1];
    const bool fin = (b0 & 0x80) != 0;
    const std::uint8_t opcode = b0 & 0x0F;
    // These bits only have meaning under an extension, and none was offered.
    if ((b0 & 0x70) != 0) return Error("websocket: reserved bits set");
    if ((b1 & 0x80) != 0) return Error("websocket: masked frame from the server");
    std::size_t headLen = 2;
    std::uint64_t len = b1 & 0x7F;
    if (len == 126) headLen += 2;
    if (len == 127) headLen += 8;
    if (auto st = fill(headLen); !st) return st;
    // The extended length is big-endian: 7E 01 00 after the first byte gives headLen 4 and len
    // 256.
    if (headLen > 2) {
      len = 0;
      for (std::size_t i = 2; i < headLen; ++i) len = (len << 8) | rbuf_[rpos_ + i];
    }

    if ((opcode & 0x8) != 0) {
      // Checked before the fill below, so a control frame asks for at most 127 bytes.
      if (!fin || len > 125) return Error("websocket: bad control frame");
      if (auto st = fill(headLen + len); !st) return st;
      const std::span<const std::uint8_t> payload(rbuf_.data() + rpos_ + headLen, static_cast<std::size_t>(len));
      rpos_ += headLen + static_cast<std::size_t>(len);
      if (opcode == kPing) {
        // A pong that cannot be sent shows up as a failed read soon enough. (The payload stays in rbuf_,
        // which sending does not touch.)
        (void)sendFrame(kPong, payload, controlBuf_);
      } else if (opcode == kClose) {
        // 1005 stands for a close without a code and may not be sent, so the answer is then 03 E8,
        // which is 1000. Otherwise the node's two bytes go back: 03 E9 is code 1001.
        const unsigned code = payload.size() >= 2 ? (payload[0] << 8) | payload[1] : 1005;
        const std::uint8_t answer[2] = {static_cast<std::uint8_t>(code == 1005 ? 0x03 : payload[0]),
                                        static_cast<std::uint8_t>(code == 1005 ? 0xE8 : payload[1])};
        (void)sendFrame(kClose, answer, controlBuf_);
        return Error::format("websocket: closed by the node (code {})", code);
      } else if (opcode != kPong) {
        return Error::format("websocket: unknown control frame {:#x}", opcode);
      }
      continue;
    }

    if (opcode == kContinuation) {
      if (!inMessage_) return Error("websocket: continuation without a message");
    } else if (opcode == kText || opcode == kBinary) {
      if (inMessage_) return Error("websocket: new message inside a message");
      inMessage_ = true;
      binary_ = opcode == kBinary;
      messageBytes_ = 0;
    } else {
      return Error::format("websocket: unknown frame {:#x}", opcode);
    }
    // Counts the whole message, not the frame, and uses the announced length before its payload is
    // read: with a limit of 100, fragments of 60 and 50 fail at the second head.
    messageBytes_ += len;
    if (messageBytes_ > options_.maxMessage) return Error("websocket: message too big");
    rpos_ += headLen;
    left_ = len;
    fin_ = fin;
    inFrame_ = true;
    return {};
  }
}

// Returns what one copy or one read yields, never crossing a frame. An empty fragment that is not
// the final one gives n 0 with neither last nor an error, so zero bytes do not mean the end.
MessagePiece WsClient::ReadSome(std::span<std::uint8_t> into) {
  if (!inFrame_) {
    if (auto st = nextFrame(); !st) return {0, binary_, true, st.error()};
  }
  std::size_t n = 0;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), left_));
  // Buffered bytes came first on the wire and must go out before the connection is read again.
  if (want > 0 && rpos_ < rend_) {
    n = std::min(want, rend_ - rpos_);
    std::memcpy(into.data(), rbuf_.data() + rpos_, n);
    rpos_ += n;
  } else if (want > 0) {
    const auto got = conn_->Read(into.first(want));
    if (got.err) return {0, binary_, false, *got.err};
    n = got.n;
  }
  left_ -= n;
  MessagePiece piece{n, binary_, false, std::nullopt};
  if (left_ == 0) {
    inFrame_ = false;
    // A finished frame ends the message only with the FIN bit; otherwise inMessage_ stays set and
    // a continuation must follow.
    if (fin_) {
      piece.last = true;
      inMessage_ = false;
    }
  }
  return piece;
}

// Sends one unfragmented, masked frame. Callers bring their own buf because the read task may
// answer a ping while connWrite runs on another thread; payload must not lie in buf, which the
// resize can reallocate.
Status WsClient::sendFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& buf) {
  // 14 is the longest head: 2 bytes, 8 of extended length and 4 of mask key. Only the part used is
  // written, so 5 payload bytes send 11.
  buf.resize(14 + payload.size());
  std::size_t h = 0;
  buf[h++] = static_cast<std::uint8_t>(0x80 | opcode);
  const std::uint64_t n = payload.size();
  if (n < 126) {
    buf[h++] = static_cast<std::uint8_t>(0x80 | n);
  } else if (n <= 0xFFFF) {
    // 126 and 127 announce a 2 or 8 byte length: 300 bytes are sent as FE 01 2C.
    buf[h++] = 0x80 | 126;
    buf[h++] = static_cast<std::uint8_t>(n >> 8);
    buf[h++] = static_cast<std::uint8_t>(n);
  } else {
    buf[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) buf[h++] = static_cast<std::uint8_t>(n >> shift);
  }
  // The protocol requires a client to mask each frame with a fresh, unpredictable key.
  std::uint8_t key[4];
  RandomFill(key);
  std::memcpy(buf.data() + h, key, 4);
  h += 4;
  WsMask(payload, buf.data() + h, key);
  return conn_->Write({buf.data(), h + payload.size()});
}

// Each encoded buffer becomes one binary message, however many packets it holds.
Status WsClient::connWrite(std::span<const std::uint8_t> bytes) {
  if (auto sent = sendFrame(kBinary, bytes, wbuf_); !sent) return Error::wrap("write error", sent.error());
  return {};
}

// A TCP shutdown both ways without a close message: the node reads the end of the stream, and a read or
// write under way ends.
void WsClient::shutConnection() noexcept {
  // conn_ is still null when the dial failed and the destructor's teardown gets here.
  if (conn_) conn_->Shutdown();
}

}  // namespace veyra::transport
