// The node link as the session sees it, and the machinery every transport shares.
//
// A transport carries frames both ways over one connection. Two tasks of its own run per transport:
//   1. the read task: FrameReader.ReadPackets → commands handled in arrival order (inputCommand) →
//      packets pushed onto the receive queue (blocks while the queue is at its limit: back-pressure);
//   2. the delivery task: takes the whole queue as one batch and hands it to the receiver.
// Writers (Write, Call, responses to the node's requests) are serialised by writeMu; each batch is one
// connection write. The first end report (a failure, or a normal end from Close or cancellation) wakes
// Wait. A concrete transport adds its connection: the byte source, the connection write and its close.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "framereader/framereader.h"
#include "helpers/util.h"

namespace veyra::transport {

using framereader::Packet;
using framereader::PacketBatch;

// Handles one command from the node: name and raw JSON "data" (empty when absent) → a result to answer
// with (nullopt: null) or an error.
using CommandCallback =
    std::function<Result<std::optional<nlohmann::json>>(std::string_view cmd, std::string_view data)>;

// Receives one batch of incoming packets; may keep the packets, not the list. An error ends the transport.
using Receiver = std::function<Status(PacketBatch& batch)>;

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
  // Replaces the receiver of incoming packet batches.
  virtual void OnReceive(Receiver receiver) = 0;
  // Blocks until the transport has ended, tears the connection down and returns the reason (none for
  // an end asked for by Close or by cancelling the session context). Called by exactly one task.
  virtual Status Wait() = 0;
  // Encodes the batch as frames and sends it in one connection write.
  virtual Status Write(const PacketBatch& batch) = 0;

 protected:
  virtual Status callRaw(std::string_view cmd, std::string_view raw_data) = 0;
};

// What differs between transports, given by the concrete one.
struct LinkTraits {
  std::size_t queue_limit = 4096;           // push waits while the queue holds at least this many packets
  std::string_view panic_message;           // logged when reporting the end fails unexpectedly
  std::string_view read_error_phrase;       // empty: read failures are reported as they are
};

class LinkBase : public Transport {
 public:
  ~LinkBase() override;

  void OnReceive(Receiver receiver) final;
  Status Write(const PacketBatch& batch) override;

  // Request numbers: the last one used (the first request of a link is 1).
  std::uint64_t last_request_id() const noexcept { return req_id_.load(); }
  // Packets waiting in the receive queue.
  std::size_t queued() {
    std::lock_guard lock(qmu_);
    return qpending_.size();
  }

 protected:
  LinkBase(std::stop_token ctx, CommandCallback callback, LinkTraits traits);

  // Starts the read and delivery tasks over `source`; called once the connection is up.
  void startTasks(framereader::ByteSource& source);
  // Joins both tasks unless called from one of them; afterwards no task of the link runs.
  void joinTasks();

  // The connection's single write of an encoded buffer.
  virtual Status connWrite(std::span<const std::uint8_t> bytes) = 0;
  // Whether a read failure is the expected end: the session context was cancelled (or Close was called).
  virtual bool normalEnd() const { return ctx_.stop_requested(); }

  // End-of-transport report: queued without blocking, dropped when two are already waiting.
  void fail(std::optional<Error> err) noexcept;
  // Blocks for the first report.
  std::optional<Error> takeReport();
  // Closes the receive queue and wakes both of its waiters.
  void closeQueue();

  Status callRaw(std::string_view cmd, std::string_view raw_data) final;

  std::stop_token ctx_;

 private:
  void readLoop(framereader::ByteSource& source);
  void deliverLoop();
  void inputCommand(const Packet& payload);
  void push(PacketBatch& packets);

  const LinkTraits traits_;
  const CommandCallback callback_;
  std::atomic<std::uint64_t> req_id_{0};

  std::mutex write_mu_;  // one writer at a time; guards wbuf_
  std::vector<std::uint8_t> wbuf_;

  std::mutex report_mu_;
  std::condition_variable report_cv_;
  std::deque<std::optional<Error>> reports_;  // at most two

  std::mutex qmu_;
  std::condition_variable not_empty_, not_full_;
  PacketBatch qpending_;
  bool qdone_ = false;
  std::shared_ptr<const Receiver> receiver_;  // guarded by qmu_

  std::thread read_task_, deliver_task_;
  std::once_flag join_once_;
};

}  // namespace veyra::transport
