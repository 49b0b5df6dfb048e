// A payload travelling between the capture device, the session and the node: raw IP packet or command
// bytes. Packets that arrive together share one block of storage; copying a Packet shares it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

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

 private:
  std::shared_ptr<const std::uint8_t[]> block_;
  std::span<const std::uint8_t> view_;
};

// An ordered list of payloads: the unit capture devices and transports exchange.
using PacketBatch = std::vector<Packet>;

}  // namespace veyra::framereader
