// One client connection of the test node: TLS and the HTTP exchange, or a QUIC stream (see Wire); then
// frames both ways: raw after a chunked POST head (and on QUIC), inside binary WebSocket messages after an
// upgrade of "/sync/data".
//
// The connection has a thread of its own that does the handshake, reads the request head and then reads
// frames; nothing else reads. Writes run on the thread that has something to send (the forwarder's, or
// this one for answers): the first sender writes, and whatever others hand over meanwhile is appended to
// the next write, so no thread waits for another to send. Timers (close-after, status pushes) run on the
// connection's strand.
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
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "framereader/framereader.h"
#include "tlsconn/tlsconn.h"
#include "testnode/wire.h"
#include "testnode/forwarder.h"
#include "testnode/head.h"
#include "testnode/options.h"
#include "testnode/pool.h"
#include "testnode/registration.h"
#include "testnode/websocket.h"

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

  // `socket` must be bound to a strand of its own (the timers run there).
  Connection(boost::asio::ip::tcp::socket socket, NodeContext& node, std::uint64_t id, Finished on_finished);
  // Over a wire set up elsewhere (the QUIC listener); `strand` runs the timers.
  Connection(std::unique_ptr<Wire> wire, std::string peer_ip, boost::asio::any_io_executor strand, NodeContext& node,
             std::uint64_t id, Finished on_finished);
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
  void armTimers();
  void scheduleStatus();
  void closeNow(std::string_view reason);

  // Reading thread.
  void run();
  bool readHead();
  void readLoop();
  framereader::ByteSource::Chunk readSome(std::span<std::uint8_t> into);
  framereader::ByteSource::Chunk readStream(std::span<std::uint8_t> into);
  framereader::ByteSource::Chunk readMessages(std::span<std::uint8_t> into);
  bool waitUntilReadable();
  void handleCommand(const framereader::Packet& payload);
  void answerWelcome(std::uint64_t request_id);
  void handlePackets(framereader::PacketBatch batch);
  void sendCommand(std::int64_t type, std::uint64_t request_id, std::string_view cmd, std::string data);

  // Any thread: appends encoded bytes and writes them unless another sender is writing already.
  // On a WebSocket each call is one message (or control frame) of type `opcode`.
  bool sendBytes(std::size_t size, const std::function<void(std::vector<std::uint8_t>&)>& append,
                 WsOpcode opcode = WsOpcode::binary);
  void wakeReader();
  void finish();

  NodeContext& node_;
  const std::uint64_t id_;
  const Finished onFinished_;
  boost::asio::any_io_executor strand_;  // the socket's strand
  std::string peerIp_;
  std::unique_ptr<Wire> conn_;  // null when the connection could not be set up

  // Strand only.
  boost::asio::steady_timer timer_;         // --close-after
  boost::asio::steady_timer statusTimer_;  // --status-every

  // Shared between threads.
  std::atomic<bool> closed_{false};
  std::atomic<bool> sessionOpen_{false};  // the HTTP exchange is over
  std::atomic<bool> websocket_{false};    // frames travel inside WebSocket messages; set before sessionOpen_
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> nextRequestId_{0};
  std::mutex mu_;               // guards the write side below; pairs with cv_
  std::condition_variable cv_;  // closed, or the write queue drained
  std::vector<std::uint8_t> pending_;   // frames waiting for the next write
  std::vector<std::uint8_t> inflight_;  // the write under way
  bool writing_ = false;                // a sender is writing
  std::size_t queuedBytes_ = 0;         // pending and in flight

  // Reading thread only.
  std::string head_;
  std::vector<std::uint8_t> leftover_;  // frame bytes that arrived with the request head
  std::size_t leftoverPos_ = 0;
  std::vector<std::uint8_t> wsRaw_;  // WebSocket bytes read and not yet decoded
  std::size_t wsPos_ = 0, wsEnd_ = 0;
  WsDecoder wsDecoder_;
  std::optional<Lease> lease_;
  std::unique_ptr<PacketSink> sink_;
  bool welcomed_ = false;
  std::uint64_t unregisteredPackets_ = 0;

  std::thread reader_;
};

}  // namespace veyra::testnode
