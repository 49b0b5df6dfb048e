// One client connection of the test node: TLS, the HTTP exchange, then frames both ways.
//
// Every operation on the TLS stream runs on the connection's strand (one outstanding read and one
// outstanding write at a time). The frame side runs on a reading thread of its own: FrameReader reads
// through a byte source that starts each read on the strand and waits for it, so a stalled or paused
// reading thread never holds up writes. Writes from any thread are queued on the strand and leave in one
// write per drained queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <nlohmann/json.hpp>

#include "framereader/framereader.h"
#include "testnode/forwarder.h"
#include "testnode/head.h"
#include "testnode/options.h"
#include "testnode/pool.h"
#include "testnode/registration.h"

namespace veyra::testnode {

// What every connection of one node shares; lives as long as the node.
struct NodeContext {
  const Options& options;
  boost::asio::ssl::context& tls;
  AddressPool& pool;
  Forwarder& forwarder;
  const nlohmann::ordered_json& welcome;  // the configured registration reply
  StatusData& status;
  HeadLog& head_log;
};

// Reading waits while more than this is queued for writing (echo back-pressure).
inline constexpr std::size_t kReadPauseBytes = std::size_t{1} << 20;
// Send drops batches while more than this is queued.
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{8} << 20;

class Connection final : public ClientLink, public std::enable_shared_from_this<Connection> {
 public:
  // Called once, from any thread, when the connection has ended and its reading thread is done with it
  // (Join then returns at once).
  using Finished = std::function<void(std::uint64_t id)>;

  // `socket` must be bound to a strand of its own.
  Connection(boost::asio::ip::tcp::socket socket, NodeContext& node, std::uint64_t id, Finished on_finished);
  ~Connection() override;

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Idempotent; from any thread.
  void Close(std::string reason);
  bool Send(framereader::PacketBatch batch) override;
  // Sends a "status" request with this JSON data once the HTTP exchange is over; from any thread.
  void PushStatus(const std::string& data);
  // Waits for the reading thread; never call it from that thread.
  void Join();

  std::uint64_t id() const noexcept { return id_; }

 private:
  class StreamSource;

  // Strand side.
  void startHandshake();
  void readHeadLine();
  void onHeadLine(const boost::system::error_code& ec, std::size_t n);
  void onHead();
  void scheduleStatus();
  void appendRaw(std::string_view bytes);
  void appendFrames(const framereader::PacketBatch& batch);
  void startWrite();
  void onWrite(const boost::system::error_code& ec);
  void closeNow(std::string_view reason);

  // Reading thread.
  void readLoop();
  framereader::ByteSource::Chunk readSome(std::span<std::uint8_t> into);
  bool waitUntilReadable();
  void handleCommand(const framereader::Packet& payload);
  void answerWelcome(std::uint64_t request_id);
  void handlePackets(framereader::PacketBatch batch);
  void sendCommand(std::int64_t type, std::uint64_t request_id, std::string_view cmd, std::string data);

  void wakeReader();
  void finish();

  NodeContext& node_;
  const std::uint64_t id_;
  const Finished onFinished_;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
  std::string peerIp_;

  // Strand only.
  boost::asio::steady_timer timer_;         // handshake time-out, then --close-after
  boost::asio::steady_timer statusTimer_;  // --status-every
  boost::asio::streambuf headBuf_;
  std::string head_;
  std::vector<std::uint8_t> pending_;   // frames waiting for the next write
  std::vector<std::uint8_t> inflight_;  // the write under way
  std::vector<std::uint8_t> scratch_;
  bool writing_ = false;
  bool closeWhenWritten_ = false;
  bool readerStarted_ = false;

  // Shared between the strand and other threads.
  std::atomic<bool> closed_{false};
  std::atomic<bool> sessionOpen_{false};  // the HTTP exchange is over
  std::atomic<bool> finished_{false};
  std::atomic<std::size_t> queuedBytes_{0};
  std::atomic<std::uint64_t> nextRequestId_{0};
  std::mutex mu_;               // pairs with cv_ for the reading thread's waits
  std::condition_variable cv_;  // closed, or the write queue drained

  // Reading thread only (set before it starts).
  std::vector<std::uint8_t> leftover_;  // frame bytes that arrived with the request head
  std::size_t leftoverPos_ = 0;
  std::optional<Lease> lease_;
  std::unique_ptr<PacketSink> sink_;
  bool welcomed_ = false;
  std::uint64_t unregisteredPackets_ = 0;

  std::thread reader_;
};

}  // namespace veyra::testnode
