// What both capture devices need besides the judging of packets (judge.h): the layout of the packets for
// the node in shared blocks, the delivery of a batch to the session, and their error texts.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"
#include "capture/ostun.h"
#include "concurrency/sink_slot.h"

namespace veyra::capture {

inline constexpr std::size_t kFrameHead = 2;           // the frame length written in front of each packet
inline constexpr std::size_t kBlockSize = 512 * 1024;  // packets are laid out back to back in blocks this big

// The system's text for an errno value.
inline Error SysError(int err) { return Error(std::error_code(err, std::system_category()).message()); }

// Both errors, one per line; the one there is; none.
inline Status JoinErrors(const Status& a, const Status& b) {
  if (a && b) return {};
  if (!a && !b) return Error(a.error().message() + "\n" + b.error().message());
  return a ? b : a;
}

// Packets for the node, laid out back to back in blocks with kFrameHead bytes in front of each, so that the
// link writes the frames from the blocks as they lie. A batch shares the blocks its packets lie in; a block
// is never written again once handed out, so a new one is started when the current one is short of room.
// A block whose last batch is gone (on whatever thread) is kept for a later one, a few at most: the read
// loop then writes into memory that is already mapped rather than faulting fresh pages in.
class FrameBlocks {
 public:
  // Room for `need` bytes (the frame heads included) behind what was last added; empty when `need` is 0 or
  // larger than a block.
  std::span<std::uint8_t> room(std::size_t need) {
    if (need == 0 || need > kBlockSize) return {};
    if (kBlockSize - used_ < need) {
      std::unique_ptr<std::uint8_t[]> raw = spares_->take();
      if (!raw) raw = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
      block_ = std::shared_ptr<std::uint8_t[]>(raw.release(), [spares = spares_](std::uint8_t* p) { spares->put(p); });
      used_ = 0;
    }
    return {block_.get() + used_, kBlockSize - used_};
  }

  // Writes the frame length in front of `packet`, which lies in the room just given (behind its kFrameHead
  // bytes), and adds it to `batch`; the room behind it is what comes next.
  void add(std::span<const std::uint8_t> packet, PacketBatch& batch) {
    auto* head = const_cast<std::uint8_t*>(packet.data()) - kFrameHead;
    head[0] = static_cast<std::uint8_t>(packet.size() >> 8);
    head[1] = static_cast<std::uint8_t>(packet.size() & 0xFF);
    used_ = static_cast<std::size_t>(packet.data() + packet.size() - block_.get());
    batch.emplace_back(block_, packet);
  }

 private:
  class Spares {
   public:
    static constexpr std::size_t kKept = 8;
    Spares() { kept_.reserve(kKept); }  // put runs in a deleter: it never allocates
    std::unique_ptr<std::uint8_t[]> take() {
      std::lock_guard lock(mu_);
      if (kept_.empty()) return nullptr;
      auto b = std::move(kept_.back());
      kept_.pop_back();
      return b;
    }
    void put(std::uint8_t* p) {
      std::unique_ptr<std::uint8_t[]> b(p);
      std::lock_guard lock(mu_);
      if (kept_.size() < kKept) kept_.push_back(std::move(b));
    }

   private:
    std::mutex mu_;
    std::vector<std::unique_ptr<std::uint8_t[]>> kept_;
  };

  std::shared_ptr<Spares> spares_ = std::make_shared<Spares>();  // outlives this object while blocks are out
  std::shared_ptr<std::uint8_t[]> block_;
  std::size_t used_ = kBlockSize;  // no block yet
};

// Hands the batch to the attached sink (the session; none: it is dropped) and counts its bytes as output.
// The sink's refusal comes back wrapped in `phrase`.
inline Status DeliverBatch(concurrency::SinkSlot<BatchSink>& sink, PacketBatch& batch, const Counters& counters,
                           std::string_view phrase) {
  std::uint64_t size = 0;
  for (const auto& p : batch) size += p.size();
  if (auto st = sink.With([&](BatchSink& s) { return s.Take(batch); }, Status{}); !st)
    return Error::wrap(phrase, st.error());
  counters.output->fetch_add(size);
  return {};
}

}  // namespace veyra::capture
