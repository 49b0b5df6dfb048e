// The WebSocket transport's byte source (WsStream) under the frame reader, over messages split wherever the
// input says. The input is a list of records: a control byte (bit 0: a text message; the other bits: the
// most bytes one read of that message hands out, 0 meaning all at once), a length byte, and that many bytes
// of payload. The frames read through WsStream must be exactly those read from the binary payloads joined
// into one buffer, in order, and the two must end with the same error. A zero-length frame is the one place
// where the split matters: complete frames that share the reader's buffer with it are never delivered, so
// there the frames read need only be a prefix of those before it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "framereader/framereader.h"
#include "wsclient/wsstream.h"

namespace {

using veyra::framereader::ByteSource;
using veyra::transport::MessagePiece;

struct Message {
  bool binary;
  std::size_t piece;  // 0: no limit
  std::vector<std::uint8_t> payload;
};

class Messages final : public veyra::transport::MessageReader {
 public:
  explicit Messages(std::deque<Message> messages) : messages_(std::move(messages)) {}
  MessagePiece ReadSome(std::span<std::uint8_t> into) override {
    if (messages_.empty()) return {0, true, true, veyra::framereader::EndOfStream()};
    Message& m = messages_.front();
    std::size_t n = std::min(into.size(), m.payload.size() - pos_);
    if (m.piece != 0) n = std::min(n, m.piece);
    if (n > 0) std::memcpy(into.data(), m.payload.data() + pos_, n);
    pos_ += n;
    MessagePiece out{n, m.binary, pos_ == m.payload.size(), std::nullopt};
    if (out.last) {
      messages_.pop_front();
      pos_ = 0;
    }
    return out;
  }

 private:
  std::deque<Message> messages_;
  std::size_t pos_ = 0;
};

class Whole final : public ByteSource {
 public:
  explicit Whole(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  Chunk Read(std::span<std::uint8_t> into) override {
    if (pos_ == bytes_.size()) return {0, veyra::framereader::EndOfStream()};
    const std::size_t n = std::min(into.size(), bytes_.size() - pos_);
    if (n > 0) std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return {n, std::nullopt};
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

// Every payload read (a tag byte says command or packet) and the final error text.
std::vector<std::string> readAll(ByteSource& source) {
  veyra::framereader::FrameReader reader(source);
  std::vector<std::string> out;
  for (int calls = 0; calls < 1000000; ++calls) {
    auto frames = reader.ReadPackets();
    if (frames.err) {
      out.push_back("error " + frames.err->message());
      return out;
    }
    // Within one call, wire order between commands and packets is lost: keep them in two lists' order.
    for (const auto& p : frames.commands) out.push_back("c" + std::string(p.text()));
    for (const auto& p : frames.packets) out.push_back("p" + std::string(p.text()));
  }
  std::abort();  // the reader never ended
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::deque<Message> messages;
  std::vector<std::uint8_t> joined;
  std::size_t i = 0;
  while (i + 2 <= size) {
    const std::uint8_t control = data[i];
    const std::size_t len = std::min<std::size_t>(data[i + 1], size - i - 2);
    Message m{(control & 1) == 0, static_cast<std::size_t>(control >> 1), {data + i + 2, data + i + 2 + len}};
    if (m.binary) joined.insert(joined.end(), m.payload.begin(), m.payload.end());
    messages.push_back(std::move(m));
    i += 2 + len;
  }

  Messages conn(std::move(messages));
  veyra::transport::WsStream stream(conn);
  Whole whole(joined);
  auto got = readAll(stream);
  auto want = readAll(whole);
  // Batches may be cut differently; compare commands and packets each in their own order.
  auto split = [](const std::vector<std::string>& all, char tag) {
    std::vector<std::string> out;
    for (const auto& s : all)
      if (s[0] == tag) out.push_back(s);
    return out;
  };
  bool zeroFrame = false;
  for (std::size_t off = 0; off + 2 <= joined.size();) {
    const std::size_t n = static_cast<std::size_t>(joined[off]) << 8 | joined[off + 1];
    if (n == 0) {
      zeroFrame = true;
      break;
    }
    off += 2 + n;
  }
  if (got.back() != want.back()) std::abort();
  if (!zeroFrame) {
    if (split(got, 'c') != split(want, 'c') || split(got, 'p') != split(want, 'p')) std::abort();
    return 0;
  }
  // Every frame before the zero-length one, from a walk of the joined stream.
  std::vector<std::string> before;
  for (std::size_t off = 0; off + 2 <= joined.size();) {
    const std::size_t n = static_cast<std::size_t>(joined[off]) << 8 | joined[off + 1];
    if (n == 0 || off + 2 + n > joined.size()) break;
    const std::string payload(joined.begin() + static_cast<std::ptrdiff_t>(off + 2),
                              joined.begin() + static_cast<std::ptrdiff_t>(off + 2 + n));
    before.push_back((payload[0] == '{' ? "c" : "p") + payload);
    off += 2 + n;
  }
  for (char tag : {'c', 'p'}) {
    const auto g = split(got, tag), all = split(before, tag);
    if (g.size() > all.size() || !std::equal(g.begin(), g.end(), all.begin())) std::abort();
  }
  return 0;
}
