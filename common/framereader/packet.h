// A payload travelling between the capture device, the session and the node: raw IP packet or command
// bytes. Packets that arrive together share one block of storage; copying a Packet shares it too. The
// view always lies inside its block.
//
// A producer that knows where packets will go may leave room in front of each one and write its frame
// length there (2 bytes, big-endian): frame() then gives the whole frame without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <functional>
#include <vector>

#include "base/result.h"

namespace veyra::framereader {

class Packet {
 public:
  Packet() = default;
  Packet(std::shared_ptr<const std::uint8_t[]> block, std::span<const std::uint8_t> view)
      : block_(std::move(block)), view_(view) {}

  // A packet owning a fresh copy of `bytes` (one allocation).
  static Packet Copy(std::span<const std::uint8_t> bytes) {
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size() ? bytes.size() : 1);
    std::uint8_t* raw = block.get();
    if (!bytes.empty()) std::memcpy(raw, bytes.data(), bytes.size());
    return Packet(std::move(block), {raw, bytes.size()});
  }
  static Packet Copy(std::string_view text) {
    return Copy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }

  std::span<const std::uint8_t> bytes() const noexcept { return view_; }
  const std::uint8_t* data() const noexcept { return view_.data(); }
  std::size_t size() const noexcept { return view_.size(); }
  bool empty() const noexcept { return view_.empty(); }
  std::string_view text() const noexcept { return {reinterpret_cast<const char*>(view_.data()), view_.size()}; }

  // The 2-byte length and the payload as one frame, when the block holds that length right in front of
  // the payload; empty otherwise.
  std::span<const std::uint8_t> frame() const noexcept {
    if (!block_ || view_.empty() || view_.data() - block_.get() < 2) return {};
    const std::uint8_t* head = view_.data() - 2;
    if ((static_cast<std::size_t>(head[0]) << 8 | head[1]) != view_.size()) return {};
    return {head, view_.size() + 2};
  }

 private:
  std::shared_ptr<const std::uint8_t[]> block_;
  std::span<const std::uint8_t> view_;
};

// An ordered list of payloads: the unit capture devices and transports exchange.
using PacketBatch = std::vector<Packet>;

// Where a stage hands its batches (a link's packets from the node, a capture device's packets from the
// machine). Take may keep the packets, not the list; an error ends the stage that called it.
class BatchSink {
 public:
  virtual Status Take(PacketBatch& batch) = 0;

 protected:
  ~BatchSink() = default;
};

// A sink made of a function, for tests and tools.
class FnSink final : public BatchSink {
 public:
  explicit FnSink(std::function<Status(PacketBatch&)> fn) : fn_(std::move(fn)) {}
  Status Take(PacketBatch& batch) override { return fn_(batch); }

 private:
  std::function<Status(PacketBatch&)> fn_;
};

}  // namespace veyra::framereader
