// The node link as the session sees it, and the machinery every transport shares.
//
// A transport carries frames both ways over one connection.
//
// From the node, on the link's read task, run to completion: FrameReader.ReadPackets → commands handled
// in arrival order (inputCommand, which may answer through Write) → the packets handed to the attached
// sink (the session) under the sink slot's lock; an error from the sink ends the link. While the sink
// takes its time nothing more is read, so a slow machine side holds the node back instead of losing
// packets.
// To the node (the caller's thread): Write, Call and the responses to the node's requests take writeMu_
// in turn; each batch is one connection write.
// The end: the first report (a failure, or a normal end from Close or cancellation) wakes Wait. A
// concrete transport adds its connection: the byte source, the connection write and its close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "concurrency/end_report.h"
#include "concurrency/sink_slot.h"
#include "framereader/framereader.h"
#include "helpers/util.h"

namespace veyra::transport {

using framereader::Packet;
using framereader::PacketBatch;

// Handles one command from the node: name and raw JSON "data" (empty when absent) → a result to answer
// with (nullopt: null) or an error.
using CommandCallback =
    std::function<Result<std::optional<nlohmann::json>>(std::string_view cmd, std::string_view data)>;

using framereader::BatchSink;

class Transport {
 public:
  virtual ~Transport() = default;

  // Sends one request and returns once it is written; the answer, if any, arrives through the callback.
  template <class Payload>
  Status Call(std::string_view cmd, const Payload& payload) {
    auto raw = helpers::JsonRawOrMarshal(payload);
    if (!raw) return raw.error();
    return callRaw(cmd, *raw);
  }
  Status Call(std::string_view cmd) { return callRaw(cmd, {}); }

  // Ends the transport; safe to call more than once and from any task.
  virtual void Close() = 0;
  // Where incoming packet batches go from now on; nullptr: discard them. Returns once no delivery into
  // the previous sink is running, so a detached sink may go away at once.
  virtual void Attach(BatchSink* sink) = 0;
  // Blocks until the transport has ended, tears the connection down and returns the reason (none for
  // an end asked for by Close or by cancelling the session context). Called by exactly one task.
  virtual Status Wait() = 0;
  // Sends the batch as frames in one connection write (frames already laid out by the capture device go
  // from their blocks as they are).
  virtual Status Write(const PacketBatch& batch) = 0;

 protected:
  virtual Status callRaw(std::string_view cmd, std::string_view raw_data) = 0;
};

// What differs between transports, given by the concrete one.
struct LinkTraits {
  std::string_view readErrorPhrase;    // empty: read failures are reported as they are
};

class LinkBase : public Transport {
 public:
  ~LinkBase() override;

  void Attach(BatchSink* sink) final;
  Status Write(const PacketBatch& batch) override;

  // Request numbers: the last one used (the first request of a link is 1).
  std::uint64_t lastRequestId() const noexcept { return reqId_.load(); }

 protected:
  LinkBase(std::stop_token ctx, CommandCallback callback, LinkTraits traits);

  // Starts the read task over `source`; called once the connection is up.
  void startTasks(framereader::ByteSource& source);
  // Joins the read task unless called from it; afterwards no task of the link runs.
  void joinTasks();

  // The connection's single write of an encoded buffer.
  virtual Status connWrite(std::span<const std::uint8_t> bytes) = 0;
  // Whether a read failure is the expected end: the session context was cancelled (or Close was called).
  virtual bool normalEnd() const { return ctx_.stop_requested(); }

  // End-of-transport report: kept without blocking, dropped when two are already waiting.
  void fail(std::optional<Error> err) noexcept { reports_.Offer(std::move(err)); }
  // Blocks for the first report.
  std::optional<Error> takeReport() { return reports_.Take(); }

  Status callRaw(std::string_view cmd, std::string_view rawData) final;

  std::stop_token ctx_;

 private:
  void readLoop(framereader::ByteSource& source);
  bool deliver(PacketBatch& batch);
  void inputCommand(const Packet& payload);

  const LinkTraits traits_;
  const CommandCallback callback_;
  std::atomic<std::uint64_t> reqId_{0};

  std::mutex writeMu_;  // one writer at a time; guards wbuf_ and runs_
  std::vector<std::uint8_t> wbuf_;
  std::vector<std::span<const std::uint8_t>> runs_;

  concurrency::EndReport reports_;
  concurrency::SinkSlot<BatchSink> sink_;

  std::thread readTask_;
  std::once_flag joinOnce_;
};

}  // namespace veyra::transport
