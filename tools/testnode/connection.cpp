#include "testnode/connection.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "log/log.h"
#include "transport/command.h"

namespace veyra::testnode {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using framereader::Packet;
using framereader::PacketBatch;
using tcp = asio::ip::tcp;
using Chunk = framereader::ByteSource::Chunk;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::string_view kPing = "ping";

const Packet& PingPacket() {
  static const Packet ping = Packet::Copy(kPing);
  return ping;
}

bool IsPing(const Packet& p) { return p.text() == kPing; }

std::size_t EncodedSize(const PacketBatch& batch) {
  std::size_t size = 0;
  for (const Packet& p : batch) {
    if (!p.empty() && p.size() <= framereader::kMaxPayload) size += p.size() + 2;
  }
  return size;
}

}  // namespace

// Reads for the FrameReader: first the frame bytes that came with the request head, then the stream.
class Connection::StreamSource final : public framereader::ByteSource {
 public:
  explicit StreamSource(Connection& c) : c_(c) {}
  Chunk Read(std::span<std::uint8_t> into) override { return c_.readSome(into); }

 private:
  Connection& c_;
};

Connection::Connection(tcp::socket socket, NodeContext& node, std::uint64_t id, Finished on_finished)
    : node_(node),
      id_(id),
      onFinished_(std::move(on_finished)),
      stream_(std::move(socket), node.tls),
      timer_(stream_.get_executor()),
      statusTimer_(stream_.get_executor()),
      headBuf_(kMaxHeadBytes) {
  error_code ec;
  // Frames leave at once, whatever is still unacknowledged (as a real node does for interactive traffic).
  stream_.lowest_layer().set_option(tcp::no_delay(true), ec);
  if (ec) log::warn("set no-delay error", {{"conn", id_}, {"error", ec.message()}});
  const tcp::endpoint remote = stream_.lowest_layer().remote_endpoint(ec);
  if (!ec) {
    const asio::ip::address address = remote.address();
    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    peerIp_ = mapped ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                      : address.to_string();
  }
}

Connection::~Connection() {
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // not reached: the owner joins before letting go
    } else {
      reader_.join();
    }
  }
}

void Connection::Start() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] { self->startHandshake(); });
}

void Connection::Close(std::string reason) {
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), reason = std::move(reason)] { self->closeNow(reason); });
}

void Connection::Join() {
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

bool Connection::Send(PacketBatch batch) {
  if (closed_.load()) return false;
  const std::size_t size = EncodedSize(batch);
  if (size == 0) return true;
  if (queuedBytes_.load() + size > kMaxQueuedBytes) return false;
  queuedBytes_ += size;
  asio::post(stream_.get_executor(),
             [self = shared_from_this(), batch = std::move(batch)] { self->appendFrames(batch); });
  return true;
}

void Connection::PushStatus(const std::string& data) {
  if (!sessionOpen_.load() || closed_.load()) return;
  const std::uint64_t request_id = ++nextRequestId_;
  log::info("status pushed", {{"conn", id_}, {"request_id", request_id}});
  sendCommand(transport::kTypeRequest, request_id, "status", data);
}

// --- strand side -----------------------------------------------------------------------------------------

void Connection::startHandshake() {
  timer_.expires_after(kHandshakeTimeout);
  timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (!ec) self->closeNow("handshake timeout");
  });
  stream_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](const error_code& ec) {
    if (self->closed_) return;
    if (ec) {
      log::info("tls handshake error", {{"conn", self->id_}, {"error", ec.message()}});
      self->closeNow("tls handshake error");
      return;
    }
    self->readHeadLine();
  });
}

void Connection::readHeadLine() {
  asio::async_read_until(stream_, headBuf_, '\n',
                         [self = shared_from_this()](const error_code& ec, std::size_t n) { self->onHeadLine(ec, n); });
}

void Connection::onHeadLine(const error_code& ec, std::size_t n) {
  if (closed_) return;
  if (ec) {
    log::info("read head error", {{"conn", id_}, {"error", ec.message()}});
    closeNow("read head error");
    return;
  }
  const auto begin = asio::buffers_begin(headBuf_.data());
  const std::string line(begin, begin + static_cast<std::ptrdiff_t>(n));
  headBuf_.consume(n);
  head_ += line;
  if (head_.size() > kMaxHeadBytes) {
    log::warn("request head too long", {{"conn", id_}});
    closeNow("request head too long");
    return;
  }
  if (line == "\r\n") {
    onHead();
  } else {
    readHeadLine();
  }
}

void Connection::onHead() {
  node_.head_log.Append(head_);
  log::info("request head", {{"conn", id_}, {"head", head_}});

  // Frame bytes that arrived together with the head belong to the frame stream.
  const auto data = headBuf_.data();
  leftover_.assign(asio::buffers_begin(data), asio::buffers_end(data));
  headBuf_.consume(headBuf_.size());

  const std::string_view first_line = std::string_view(head_).substr(0, head_.find('\n') + 1);
  if (!IsUploadRequestLine(first_line)) {
    log::warn("request refused", {{"conn", id_}});
    closeWhenWritten_ = true;
    appendRaw(kNotFoundReply);
    return;
  }

  appendRaw(kOkReply);
  sessionOpen_ = true;
  if (node_.options.close_after.count() > 0) {
    timer_.expires_after(node_.options.close_after);  // also ends the handshake time-out
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->closeNow("close-after");
    });
  } else {
    timer_.cancel();
  }
  if (node_.options.status_every.count() > 0) scheduleStatus();

  try {
    reader_ = std::thread([this] { readLoop(); });
    readerStarted_ = true;
  } catch (const std::system_error& e) {
    log::error("start reader error", {{"conn", id_}, {"error", e.what()}});
    closeNow("start reader error");
  }
}

void Connection::scheduleStatus() {
  statusTimer_.expires_after(node_.options.status_every);
  statusTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || self->closed_) return;
    self->PushStatus(self->node_.status.Get());
    self->scheduleStatus();
  });
}

void Connection::appendRaw(std::string_view bytes) {
  if (closed_) return;
  queuedBytes_ += bytes.size();
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  startWrite();
}

void Connection::appendFrames(const PacketBatch& batch) {
  if (closed_) return;
  if (!framereader::EncodeBatch(batch, scratch_)) return;
  pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
  startWrite();
}

void Connection::startWrite() {
  if (writing_ || pending_.empty() || closed_) return;
  inflight_.swap(pending_);
  pending_.clear();
  writing_ = true;
  asio::async_write(stream_, asio::buffer(inflight_),
                    [self = shared_from_this()](const error_code& ec, std::size_t) { self->onWrite(ec); });
}

void Connection::onWrite(const error_code& ec) {
  writing_ = false;
  queuedBytes_ -= inflight_.size();
  wakeReader();
  if (closed_) return;
  if (ec) {
    log::info("write error", {{"conn", id_}, {"error", ec.message()}});
    closeNow("write error");
    return;
  }
  if (closeWhenWritten_ && pending_.empty()) {
    closeNow("request refused");
    return;
  }
  startWrite();
}

void Connection::closeNow(std::string_view reason) {
  if (closed_.exchange(true)) return;
  log::info("connection closed", {{"conn", id_}, {"reason", reason}});
  timer_.cancel();
  statusTimer_.cancel();
  // A TCP close without a TLS close_notify: the client reads the end of the stream.
  error_code ignored;
  stream_.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.lowest_layer().close(ignored);
  wakeReader();
  if (!readerStarted_) finish();
}

void Connection::wakeReader() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void Connection::finish() {
  if (!finished_.exchange(true)) onFinished_(id_);
}

// --- reading thread --------------------------------------------------------------------------------------

Chunk Connection::readSome(std::span<std::uint8_t> into) {
  if (leftoverPos_ < leftover_.size()) {
    const std::size_t n = std::min(into.size(), leftover_.size() - leftoverPos_);
    std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(leftoverPos_), n, into.begin());
    leftoverPos_ += n;
    return {n, std::nullopt};
  }
  // The read runs on the strand; this thread waits for it. A handler destroyed unrun (the node is being
  // torn down) breaks the promise instead of leaving this thread waiting.
  auto done = std::make_shared<std::promise<Chunk>>();
  std::future<Chunk> result = done->get_future();
  asio::post(stream_.get_executor(), [this, into, done] {
    if (closed_) {
      done->set_value({0, Error("use of closed network connection")});
      return;
    }
    stream_.async_read_some(asio::buffer(into.data(), into.size()), [done](const error_code& ec, std::size_t n) {
      Chunk chunk{n, std::nullopt};
      if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
        chunk.err = framereader::EndOfStream();
      } else if (ec) {
        chunk.err = Error(ec.message());
      }
      done->set_value(std::move(chunk));
    });
  });
  try {
    return result.get();
  } catch (const std::future_error&) {
    return {0, Error("connection torn down")};
  }
}

bool Connection::waitUntilReadable() {
  const bool stall = node_.options.stall_read && welcomed_;
  if (stall) log::info("reading stalled", {{"conn", id_}});
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_.load() || (!stall && queuedBytes_.load() <= kReadPauseBytes); });
  return !closed_.load();
}

void Connection::readLoop() {
  StreamSource source(*this);
  framereader::FrameReader reader(source);
  while (waitUntilReadable()) {
    framereader::Frames frames = reader.ReadPackets();
    if (frames.err) {
      if (closed_) {
        // closed by the node
      } else if (framereader::IsEndOfStream(*frames.err)) {
        log::info("client closed the connection", {{"conn", id_}});
      } else {
        log::warn("read error", {{"conn", id_}, log::Err(*frames.err)});
      }
      break;
    }
    for (const Packet& command : frames.commands) handleCommand(command);
    if (!frames.packets.empty()) handlePackets(std::move(frames.packets));
  }
  Close("end of reading");
  sink_.reset();
  if (unregisteredPackets_ > 0) {
    log::info("packets before registration dropped", {{"conn", id_}, {"count", unregisteredPackets_}});
  }
  lease_.reset();
  finish();
}

void Connection::handleCommand(const Packet& payload) {
  auto decoded = transport::DecodeCommand(payload.text());
  if (!decoded) {
    log::error("unmarshal command error", {{"conn", id_}, log::Err(decoded.error())});
    return;
  }
  const transport::Command& command = *decoded;
  log::info("command", {{"conn", id_}, {"type", command.Type}, {"request_id", command.RequestId}, {"cmd", command.Cmd}});
  log::debug("command data", {{"conn", id_}, {"cmd", command.Cmd}, {"data", command.Data}});
  if (command.Type == transport::kTypeResponse) return;  // answers to our pushes, notifications
  if (command.Cmd == "welcome") {
    answerWelcome(command.RequestId);
    return;
  }
  sendCommand(transport::kTypeResponse, command.RequestId, command.Cmd, "");
}

void Connection::answerWelcome(std::uint64_t request_id) {
  if (node_.options.no_welcome) {
    log::info("welcome left unanswered", {{"conn", id_}});
    return;
  }
  if (!lease_) {
    if (auto lease = node_.pool.Allocate()) lease_.emplace(std::move(*lease));
    if (!lease_) {
      log::error("tunnel address pool exhausted", {{"conn", id_}});
      return;
    }
  }
  WelcomeFacts facts;
  facts.interface_ip = lease_->InterfaceIp();
  facts.client_ip = peerIp_;
  facts.connect_id = static_cast<std::int64_t>(id_);
  facts.unix_time =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const nlohmann::ordered_json reply = BuildWelcome(node_.welcome, facts);

  if (!sink_) {
    sink_ = node_.forwarder.Attach(Tunnel{id_, lease_->address(), facts.interface_ip}, weak_from_this());
  }
  sendCommand(transport::kTypeResponse, request_id, "welcome", reply.dump());
  log::info("welcome answered", {{"conn", id_}, {"interface_ip", facts.interface_ip}});
  if (node_.options.zero_frame) {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->appendRaw(std::string_view("\0\0", 2));
      log::info("zero-length frame sent", {{"conn", self->id_}});
    });
  }
  welcomed_ = true;
}

void Connection::handlePackets(PacketBatch batch) {
  const auto pings = static_cast<std::size_t>(std::count_if(batch.begin(), batch.end(), IsPing));
  if (pings > 0) {
    if (!node_.options.no_ping_reply) {
      Send(PacketBatch(pings, PingPacket()));
      log::debug("ping answered", {{"conn", id_}, {"count", pings}});
    }
    std::erase_if(batch, IsPing);
  }
  if (batch.empty()) return;
  if (sink_) {
    sink_->FromClient(batch);
  } else {
    unregisteredPackets_ += batch.size();
  }
}

void Connection::sendCommand(std::int64_t type, std::uint64_t request_id, std::string_view cmd, std::string data) {
  const transport::Command command{type, request_id, std::string(cmd), std::move(data), std::nullopt};
  auto text = transport::EncodeCommand(command);
  if (!text) {
    log::error("marshal command error", {{"conn", id_}, {"cmd", command.Cmd}, log::Err(text.error())});
    return;
  }
  if (!Send(PacketBatch{Packet::Copy(*text)})) {
    log::warn("command not sent", {{"conn", id_}, {"cmd", command.Cmd}});
  }
}

}  // namespace veyra::testnode
