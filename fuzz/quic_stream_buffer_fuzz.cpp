// The QUIC stream's two buffers under operation sequences the input picks, checked against a plain model:
// what the send buffer hands the library is exactly the written bytes from the sent offset on, bytes handed
// out stay in place until acknowledged, acknowledgements (ranges that come from the peer through the
// library) beyond what was sent or going back are refused without effect, and the receive buffer returns
// the pushed bytes in order whatever the sizes of pushes and takes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quicconn/stream_buffer.h"

namespace {

using veyra::quicconn::RecvBuffer;
using veyra::quicconn::SendBuffer;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t number(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | byte();
    return v;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

struct HandedOut {
  const std::uint8_t* at;
  std::uint64_t offset;
  std::size_t len;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  SendBuffer send;
  RecvBuffer recv;
  std::vector<std::uint8_t> written;   // every byte written to the stream, by offset
  std::vector<HandedOut> handed;       // pieces given to the library and not yet acknowledged
  std::vector<std::uint8_t> pushed, taken;
  std::uint8_t fill = 0;

  for (int step = 0; step < 4096 && !in.done(); ++step) {
    switch (in.byte() % 6) {
      case 0: {  // write
        std::size_t n = static_cast<std::size_t>(in.number(2) % 150000);
        if (written.size() > (std::size_t{8} << 20)) n = 0;  // bounds the run's memory
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = fill++;
        send.Append(bytes);
        written.insert(written.end(), bytes.begin(), bytes.end());
        break;
      }
      case 1: {  // the library takes some of the unsent bytes
        ngtcp2_vec vecs[16];
        const std::size_t count = send.Unsent(vecs);
        std::uint64_t at = send.SentOffset();
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < count; ++i) {
          if (std::memcmp(vecs[i].base, written.data() + at, vecs[i].len) != 0) std::abort();
          handed.push_back({vecs[i].base, at, vecs[i].len});
          at += vecs[i].len;
          total += vecs[i].len;
        }
        if (count < 16 && at != send.EndOffset()) std::abort();
        const std::uint64_t n = total == 0 ? 0 : in.number(3) % (total + 1);
        send.MarkSent(static_cast<std::size_t>(n));
        break;
      }
      case 2: {  // an acknowledgement as the peer and the library might report it
        const std::uint64_t offset = in.byte() < 200 ? send.AckedOffset() + in.number(1) : in.number(8);
        const std::uint64_t len = in.byte() < 200 ? in.number(3) : in.number(8);
        const std::uint64_t ackedBefore = send.AckedOffset(), storedBefore = send.Stored();
        const bool valid = offset >= ackedBefore && len <= send.SentOffset() && offset <= send.SentOffset() - len;
        if (send.Ack(offset, len) != valid) std::abort();
        if (!valid && (send.AckedOffset() != ackedBefore || send.Stored() != storedBefore)) std::abort();
        break;
      }
      case 3: {  // receive
        std::size_t n = static_cast<std::size_t>(in.number(2));
        if (pushed.size() > (std::size_t{8} << 20)) n = 0;
        std::vector<std::uint8_t> bytes(n);
        for (auto& b : bytes) b = fill++;
        recv.Push(bytes);
        pushed.insert(pushed.end(), bytes.begin(), bytes.end());
        break;
      }
      case 4: {  // the reader takes
        std::vector<std::uint8_t> out(static_cast<std::size_t>(in.number(2)));
        const std::size_t before = recv.Size();
        const std::size_t n = recv.Take(out);
        if (n != std::min(out.size(), before) || recv.Size() != before - n) std::abort();
        taken.insert(taken.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n));
        break;
      }
      default:
        break;
    }
    // Bytes handed out and not yet acknowledged are still there, unchanged.
    std::erase_if(handed, [&](const HandedOut& h) { return h.offset + h.len <= send.AckedOffset(); });
    for (const HandedOut& h : handed) {
      const std::uint64_t from = std::max(h.offset, send.AckedOffset());
      const std::size_t skip = static_cast<std::size_t>(from - h.offset);
      if (std::memcmp(h.at + skip, written.data() + from, h.len - skip) != 0) std::abort();
    }
    if (send.EndOffset() != written.size() || send.SentOffset() > send.EndOffset() ||
        send.AckedOffset() > send.SentOffset() || send.Stored() < send.EndOffset() - send.AckedOffset()) {
      std::abort();
    }
  }
  if (!std::equal(taken.begin(), taken.end(), pushed.begin())) std::abort();
  return 0;
}
