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
// The end: the first report (a failure, or a normal end from Close or cancellation) wakes Wait. Close and a
// cancelled session context shut the connection at once, so a blocked read wakes and the read task ends
// without acting on anything more it read; Wait shuts it too (after a failure) and joins the read task.
// A concrete transport adds its connection: the byte source, the connection write and its shutting.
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

  // Ends the transport: once it returns the connection is shut (nothing more is read or written, a blocked
  // read wakes) and the read task ends promptly. A normal end: Wait returns none. Safe to call more than
  // once and from any task.
  virtual void Close() = 0;
  // Where incoming packet batches go from now on; nullptr: discard them. Returns once no delivery into
  // the previous sink is running, so a detached sink may go away at once.
  virtual void Attach(BatchSink* sink) = 0;
  // Blocks until the transport has ended, shuts the connection, waits for the link's tasks (never for the
  // peer) and returns the reason (none for an end asked for by Close or by cancelling the session
  // context). Called by exactly one task.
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

  void Close() final;
  void Attach(BatchSink* sink) final;
  Status Wait() final;
  Status Write(const PacketBatch& batch) final;

  // Request numbers: the last one used (the first request of a link is 1).
  std::uint64_t lastRequestId() const noexcept { return reqId_.load(); }

 protected:
  LinkBase(std::stop_token ctx, CommandCallback callback, LinkTraits traits);

  // Starts the read task over `source` once the connection is up; from then on cancelling the session
  // context shuts the connection.
  void startTasks(framereader::ByteSource& source);
  // For the concrete transport's destructor, while its connection still exists: ends the link as Close
  // does, lets go of the session context and joins the read task.
  void teardown();

  // The connection's single write of an encoded buffer.
  virtual Status connWrite(std::span<const std::uint8_t> bytes) = 0;
  // Shuts the connection: a blocked read returns, later reads and writes fail, nothing is waited for from
  // the peer. Called from any task, possibly more than once, also before startTasks or when the
  // connection was never made.
  virtual void shutConnection() noexcept = 0;
  // Wait's last step: waits for the connection's own tasks to finish once it is shut (a close being sent,
  // never an answer from the peer). By default nothing.
  virtual void waitConnection() {}

  // End-of-transport report: kept without blocking, dropped when two are already waiting.
  void fail(std::optional<Error> err) noexcept { reports_.Offer(std::move(err)); }

  Status callRaw(std::string_view cmd, std::string_view rawData) final;

  std::stop_token ctx_;

 private:
  // Whether a read failure is the expected end: Close was called or the session context was cancelled.
  bool normalEnd() const { return closed_.load() || ctx_.stop_requested(); }
  void dropStopHook();
  void joinTasks();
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

  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  std::mutex hookMu_;
  std::optional<std::stop_callback<std::function<void()>>> stopHook_;  // guarded by hookMu_

  std::thread readTask_;
  std::once_flag joinOnce_;
};

}  // namespace veyra::transport
