/*
 * Carries a client from its accepted connection to a registered tunnel and tears both down again.
 * Start launches run, which does the handshake, settles the HTTP head if the wire has one and
 * stays in readLoop, where frames arrive sorted into commands and packets. A "welcome" command
 * obtains the address lease and the packet sink, and packets reach the forwarder once that sink
 * exists. Frames leave through sendBytes; the HTTP replies are written directly, before
 * sessionOpen_ lets status pushes in. Close posts to the strand, where closeNow sets closed_ and
 * wakes the reader, and run then releases sink and lease and reports the end.
 */
#include "testnode/connection.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include <boost/asio/post.hpp>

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

// Applied twice: run gives the TLS handshake this long, and readHead then starts a fresh deadline,
// so a client may take up to twenty seconds before the session opens.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::string_view kPing = "ping";

// Built on first use; C++ lets one thread initialise the static while others wait, so the reading
// threads of several connections can share it.
const Packet& PingPacket() {
  static const Packet ping = Packet::Copy(kPing);
  return ping;
}

// Compares the whole payload. An IP packet cannot match, since its first byte has version 4 or 6
// in the high half and 'p' is 0x70.
bool IsPing(const Packet& p) { return p.text() == kPing; }

// Bytes the batch takes once framed, two more than the payload for each packet: 4 and 100 bytes
// make 6 + 102 = 108. The sum has to agree with what framereader::AppendBatch writes, because
// sendBytes adds it to queuedBytes_ and later subtracts the size of the real buffer.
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

// Takes the descriptor over from Asio and puts TLS on it. A failure leaves conn_ null instead of
// throwing; run then goes straight to closing, so the owner still gets its onFinished_ call.
Connection::Connection(tcp::socket socket, NodeContext& node, std::uint64_t id, Finished on_finished)
    : node_(node),
      id_(id),
      onFinished_(std::move(on_finished)),
      strand_(socket.get_executor()),
      timer_(strand_),
      statusTimer_(strand_) {
  error_code ec;
  // Frames leave at once, whatever is still unacknowledged (as a real node does for interactive traffic).
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) log::warn("set no-delay error", {{"conn", id_}, {"error", ec.message()}});
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  // If the peer has already gone, peerIp_ stays empty and setup goes on. An IPv4 client on an IPv6
  // socket appears as a mapped address, which is turned back into dotted form because the welcome
  // reply reports it as client_ip.
  if (!ec) {
    const asio::ip::address address = remote.address();
    const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
    peerIp_ = mapped ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                      : address.to_string();
  }
  // From here conn_ does the I/O from plain threads, so Asio must let go of the socket. The strand
  // was copied out beforehand and the timers keep using it.
  concurrency::Fd fd(socket.release(ec));
  if (ec) {
    log::error("take socket error", {{"conn", id_}, {"error", ec.message()}});
    return;
  }
  auto conn = tlsconn::TlsConn::Server(std::move(fd), node.tls.native_handle());
  if (!conn) {
    log::error("tls setup error", {{"conn", id_}, log::Err(conn.error())});
    return;
  }
  conn_ = std::make_unique<TlsWire>(std::move(*conn));
}

Connection::Connection(std::unique_ptr<Wire> wire, std::string peer_ip, asio::any_io_executor strand,
                       NodeContext& node, std::uint64_t id, Finished on_finished)
    : node_(node),
      id_(id),
      onFinished_(std::move(on_finished)),
      strand_(std::move(strand)),
      peerIp_(std::move(peer_ip)),
      conn_(std::move(wire)),
      timer_(strand_),
      statusTimer_(strand_) {}

// Destroying a joinable std::thread terminates the process, so the reader is joined here if the
// owner has not done it. The id test is there because a thread cannot join itself.
Connection::~Connection() {
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) {
      reader_.detach();  // not reached: the owner joins before letting go
    } else {
      reader_.join();
    }
  }
}

// Needs a shared_ptr to own the connection already. The thread holds a reference of its own, which
// keeps the object alive until run returns.
void Connection::Start() {
  try {
    reader_ = std::thread([self = shared_from_this()] { self->run(); });
  } catch (const std::system_error& e) {
    log::error("start reader error", {{"conn", id_}, {"error", e.what()}});
    // No thread means run will not report the end, so it is done here, on the caller's thread and
    // before Start returns. No timer is armed yet, which is why closed_ can be set without the
    // strand.
    closed_ = true;
    finish();
  }
}

// Returns before the connection is closed: closed_ changes when the strand gets to the posted
// call.
void Connection::Close(std::string reason) {
  asio::post(strand_, [self = shared_from_this(), reason = std::move(reason)] { self->closeNow(reason); });
}

void Connection::Join() {
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

// `size` must be exactly what `append` adds. False means nothing was queued, because the
// connection is closed or the limit would be passed. True means queued, not delivered: a failed
// write also returns true and closes the connection by way of Close.
bool Connection::sendBytes(std::size_t size, const std::function<void(std::vector<std::uint8_t>&)>& append,
                           WsOpcode opcode) {
  if (closed_.load() || !conn_) return false;
  const bool ws = websocket_.load();
  const std::size_t total = ws ? size + FrameHeadSize(size) : size;
  std::unique_lock lock(mu_);
  if (queuedBytes_ + total > kMaxQueuedBytes) return false;
  if (ws) AppendFrameHead(pending_, opcode, size);
  append(pending_);
  queuedBytes_ += total;
  if (writing_) return true;  // the sender at work takes it with its next write
  writing_ = true;
  Status written;
  while (!pending_.empty() && written && !closed_.load()) {
    // Swapping lets both buffers keep their capacity, and gives other senders an empty pending_ to
    // fill while this write runs without the lock.
    inflight_.swap(pending_);
    pending_.clear();
    lock.unlock();
    written = conn_->Write(inflight_);
    lock.lock();
    // Subtracted after the write, so bytes still being written count towards both the send limit
    // and the reader's pause.
    queuedBytes_ -= inflight_.size();
  }
  writing_ = false;
  lock.unlock();
  cv_.notify_all();
  if (!written) {
    log::info("write error", {{"conn", id_}, log::Err(written.error())});
    Close("write error");
  }
  return true;
}

bool Connection::Send(PacketBatch batch) {
  const std::size_t size = EncodedSize(batch);
  // Nothing to frame, for instance an empty batch: this counts as sent unless the connection is
  // closed.
  if (size == 0) return !closed_.load();
  return sendBytes(size, [&](std::vector<std::uint8_t>& out) { framereader::AppendBatch(batch, out); });
}

void Connection::PushStatus(const std::string& data) {
  // Until sessionOpen_ is set, a push would land in front of the HTTP reply.
  if (!sessionOpen_.load() || closed_.load()) return;
  const std::uint64_t request_id = ++nextRequestId_;
  log::info("status pushed", {{"conn", id_}, {"request_id", request_id}});
  sendCommand(transport::kTypeRequest, request_id, "status", data);
}

// --- strand side -----------------------------------------------------------------------------------------

void Connection::armTimers() {
  // This was posted by the reading thread, and closeNow may have run first. Both run on the
  // strand, so after this test no timer can be armed behind the cancel.
  if (closed_) return;
  if (node_.options.close_after.count() > 0) {
    timer_.expires_after(node_.options.close_after);
    timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->closeNow("close-after");
    });
  }
  if (node_.options.status_every.count() > 0) scheduleStatus();
}

void Connection::scheduleStatus() {
  statusTimer_.expires_after(node_.options.status_every);
  statusTimer_.async_wait([self = shared_from_this()](const error_code& ec) {
    // The closed_ test is needed besides `ec`: a handler that was already queued when the timer
    // was cancelled still runs without an error.
    if (ec || self->closed_) return;
    self->PushStatus(self->node_.status.Get());
    self->scheduleStatus();
  });
}

void Connection::closeNow(std::string_view reason) {
  // The first close wins; later ones change nothing and their reasons are not logged.
  if (closed_.exchange(true)) return;
  log::info("connection closed", {{"conn", id_}, {"reason", reason}});
  timer_.cancel();
  statusTimer_.cancel();
  // A TCP close without a TLS close_notify: the client reads the end of the stream.
  if (conn_) conn_->Shutdown();
  wakeReader();
}

// closed_ is set without mu_. Taking the lock once, even for nothing, means the reader is either
// before its test of closed_ or already waiting; otherwise the notification could fall between the
// two and be lost.
void Connection::wakeReader() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

void Connection::finish() {
  if (!finished_.exchange(true)) onFinished_(id_);
}

// --- reading thread --------------------------------------------------------------------------------------

void Connection::run() {
  if (conn_) {
    const auto deadline = tlsconn::Clock::now() + kHandshakeTimeout;
    if (auto st = conn_->Handshake(deadline); !st) {
      if (!closed_) log::info("tls handshake error", {{"conn", id_}, log::Err(st.error())});
      Close("tls handshake error");
    } else if (!conn_->HttpHead()) {
      // A wire without an HTTP head has no reply to wait for, so the session opens right after the
      // handshake.
      sessionOpen_ = true;
      asio::post(strand_, [self = shared_from_this()] { self->armTimers(); });
      readLoop();
    } else if (readHead()) {
      readLoop();
    }
  }
  // Posts run in order on the strand, so an earlier Close with a more precise reason wins over
  // this one.
  Close("end of reading");
  // The sink goes before the lease: it was attached with the leased address, which must not be
  // given up while the forwarder still uses it for this client. finish comes last, since the owner
  // may then join the thread.
  sink_.reset();
  if (unregisteredPackets_ > 0) {
    log::info("packets before registration dropped", {{"conn", id_}, {"count", unregisteredPackets_}});
  }
  lease_.reset();
  finish();
}

// Reads the request head (up to the empty line, within the handshake's time) and answers it. False when
// the connection ends here.
bool Connection::readHead() {
  const auto deadline = tlsconn::Clock::now() + kHandshakeTimeout;
  std::vector<std::uint8_t> buf(4096);
  std::size_t end = 0;
  for (;;) {
    const std::string_view seen(reinterpret_cast<const char*>(buf.data()), end);
    if (const auto blank = seen.find("\r\n\r\n"); blank != std::string_view::npos) {
      // With 300 bytes read and the empty line found at 250, the head is the first 254 bytes and
      // 46 are left over.
      head_ = std::string(seen.substr(0, blank + 4));
      // Frame bytes that arrived together with the head belong to the frame stream.
      leftover_.assign(buf.begin() + static_cast<std::ptrdiff_t>(blank + 4), buf.begin() + static_cast<std::ptrdiff_t>(end));
      break;
    }
    // Tested after the search, so a head that is already complete is accepted even if the last
    // read went past the limit.
    if (end > kMaxHeadBytes) {
      log::warn("request head too long", {{"conn", id_}});
      Close("request head too long");
      return false;
    }
    // Growing a full buffer first keeps the span passed to ReadBy from being empty.
    if (end == buf.size()) buf.resize(buf.size() * 2);
    const Chunk got = conn_->ReadBy({buf.data() + end, buf.size() - end}, deadline);
    end += got.n;
    // Bytes that come together with an error are still searched; the error counts once a read
    // brings nothing.
    if (got.err && got.n == 0) {
      if (!closed_) log::info("read head error", {{"conn", id_}, log::Err(*got.err)});
      Close(got.err->message() == "i/o timeout" ? "handshake timeout" : "read head error");
      return false;
    }
  }
  node_.head_log.Append(head_);
  log::info("request head", {{"conn", id_}, {"head", head_}});

  const std::string_view first_line = std::string_view(head_).substr(0, head_.find('\n') + 1);
  std::optional<std::string> upgrade;
  if (IsDataRequestLine(first_line)) upgrade = UpgradeReply(head_);
  if (!upgrade && !IsUploadRequestLine(first_line)) {
    log::warn("request refused", {{"conn", id_}});
    (void)conn_->Write({reinterpret_cast<const std::uint8_t*>(kNotFoundReply.data()), kNotFoundReply.size()});
    Close("request refused");
    return false;
  }
  const std::string_view reply = upgrade ? std::string_view(*upgrade) : kOkReply;
  if (upgrade) {
    // Must come before sessionOpen_: sendBytes looks at this flag, and a status push let in
    // earlier would go out without its WebSocket head.
    websocket_ = true;
    wsRaw_.resize(16384);
    log::info("websocket opened", {{"conn", id_}});
  }
  if (auto st = conn_->Write({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}); !st) {
    log::info("write error", {{"conn", id_}, log::Err(st.error())});
    Close("write error");
    return false;
  }
  sessionOpen_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->armTimers(); });
  return true;
}

Chunk Connection::readSome(std::span<std::uint8_t> into) {
  return websocket_.load() ? readMessages(into) : readStream(into);
}

// The payloads of the client's binary messages, joined; pings answered and a close echoed on the way.
Chunk Connection::readMessages(std::span<std::uint8_t> into) {
  for (;;) {
    WsDecoder::Step step = wsDecoder_.Next({wsRaw_.data() + wsPos_, wsEnd_ - wsPos_}, into);
    wsPos_ += step.consumed;
    switch (step.kind) {
      case WsDecoder::Step::Kind::data:
        return {step.n, std::nullopt};
      case WsDecoder::Step::Kind::ping:
        // Goes through sendBytes like data, so a pong cannot land in the middle of a message
        // another thread is writing.
        sendBytes(step.control.size(), [&](std::vector<std::uint8_t>& out) {
          out.insert(out.end(), step.control.begin(), step.control.end());
        }, WsOpcode::pong);
        continue;
      case WsDecoder::Step::Kind::close:
        log::info("websocket close received", {{"conn", id_}});
        // Echoes just the two-byte status code and leaves out the reason text; a close without a
        // payload gets an empty one back.
        sendBytes(std::min<std::size_t>(step.control.size(), 2), [&](std::vector<std::uint8_t>& out) {
          out.insert(out.end(), step.control.begin(), step.control.begin() + std::min<std::ptrdiff_t>(step.control.size(), 2));
        }, WsOpcode::close);
        return {0, framereader::EndOfStream()};
      case WsDecoder::Step::Kind::error:
        return {0, Error("websocket: " + step.error)};
      case WsDecoder::Step::Kind::more:
        break;
    }
    // Moves the undecoded tail to the front to make room. With wsPos_ 100 and wsEnd_ 130, 30 bytes
    // move and wsEnd_ becomes 30.
    if (wsPos_ > 0) {
      std::copy(wsRaw_.begin() + static_cast<std::ptrdiff_t>(wsPos_), wsRaw_.begin() + static_cast<std::ptrdiff_t>(wsEnd_),
                wsRaw_.begin());
      wsEnd_ -= wsPos_;
      wsPos_ = 0;
    }
    // A frame head and a control frame are at most 139 bytes: the buffer always has room.
    const Chunk got = readStream({wsRaw_.data() + wsEnd_, wsRaw_.size() - wsEnd_});
    wsEnd_ += got.n;
    if (got.err && got.n == 0) return {0, got.err};
  }
}

// Raw frames and WebSocket bytes both come through here, so what arrived with the head is used up
// before the wire is read, whichever form the session has.
Chunk Connection::readStream(std::span<std::uint8_t> into) {
  if (leftoverPos_ < leftover_.size()) {
    const std::size_t n = std::min(into.size(), leftover_.size() - leftoverPos_);
    std::copy_n(leftover_.begin() + static_cast<std::ptrdiff_t>(leftoverPos_), n, into.begin());
    leftoverPos_ += n;
    return {n, std::nullopt};
  }
  if (closed_) return {0, Error("use of closed network connection")};
  return conn_->Read(into);
}

// Blocks until the write queue is down to kReadPauseBytes, or until the close when reading is to
// stall. `stall` can be computed once, since welcomed_ changes on this thread alone. False means
// closed.
bool Connection::waitUntilReadable() {
  const bool stall = node_.options.stall_read && welcomed_;
  if (stall) log::info("reading stalled", {{"conn", id_}});
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_.load() || (!stall && queuedBytes_ <= kReadPauseBytes); });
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
    // Commands go first, so packets read together with the "welcome" already find the sink it
    // creates.
    for (const Packet& command : frames.commands) handleCommand(command);
    if (!frames.packets.empty()) handlePackets(std::move(frames.packets));
  }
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
  // Other requests get an empty answer under their own id and command name.
  sendCommand(transport::kTypeResponse, command.RequestId, command.Cmd, "");
}

void Connection::answerWelcome(std::uint64_t request_id) {
  if (node_.options.no_welcome) {
    log::info("welcome left unanswered", {{"conn", id_}});
    return;
  }
  // A repeated "welcome" keeps the lease and sink of the first, so the client gets the same
  // address again.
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
    // The forwarder gets a weak reference, because the connection owns the sink and a strong one
    // back would keep both alive.
    sink_ = node_.forwarder.Attach(Tunnel{id_, lease_->address(), facts.interface_ip}, weak_from_this());
  }
  sendCommand(transport::kTypeResponse, request_id, "welcome", reply.dump());
  log::info("welcome answered", {{"conn", id_}, {"interface_ip", facts.interface_ip}});
  if (node_.options.zero_frame) {
    // Bypasses Send, which would drop an empty packet as nothing to send.
    sendBytes(2, [](std::vector<std::uint8_t>& out) { out.insert(out.end(), {0, 0}); });
    log::info("zero-length frame sent", {{"conn", id_}});
  }
  welcomed_ = true;
}

// Three pings in a batch get three back. They are removed even when replies are turned off, so the
// forwarder does not see them.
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
