// The listener. One I/O thread runs the acceptor and every connection as an asynchronous Beast session;
// the commands themselves run on a small fixed pool of handler threads, so a command that blocks (router
// installation takes minutes) holds one handler thread and nothing else.
//
// A connection's life, all on the I/O thread:
//   1. accept: the peer is checked (Options::audience) and counted against the per-peer and total caps;
//      a peer that may not talk to us, or one past a cap, is closed before anything is read.
//   2. wait for the first byte of a request (Limits::idle), then read the head (Limits::head, 16 KiB).
//   3. reserve the body's bytes from the server-wide budget (Limits::bodyBytes), so that many half-sent
//      large bodies cannot pile up in memory, and read the body (Limits::body, 8 MiB, enforced as it
//      arrives).
//   4. hand the request to a handler thread; its answer comes back to the I/O thread and is written
//      (Limits::write); then what the command wanted done after its answer (Reply::afterWrite) runs.
//      Keep-alive goes back to 2.
// A time limit that passes closes the connection. Stopping closes the acceptor, stops the I/O thread
// (destroying every session, which closes its socket) and waits for the handlers that are running.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/ostream.h>

#include "cmdapi/ascii.h"
#include "cmdapi/cmdapi.h"
#include "log/log.h"

namespace veyra::cmdapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;
constexpr std::size_t kFirstRead = 512;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

HttpResponse makeResponse(http::status status, unsigned version, std::string_view contentType,
                          std::string body) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, beast::string_view(contentType.data(), contentType.size()));
  res.body() = std::move(body);
  return res;
}

HttpResponse textResponse(http::status status, unsigned version, std::string body) {
  return makeResponse(status, version, "text/plain; charset=utf-8", std::move(body));
}

// IPv4-mapped IPv6 peers count as their IPv4 address, so that a peer has one key on a dual-stack socket.
asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

struct Server::Impl {
  class Session;

  Handler handler;
  Options options;

  // Bookkeeping of the I/O thread (and of session destructors once that thread has ended).
  std::map<asio::ip::address, std::size_t> perPeer;
  std::size_t connections = 0;
  std::size_t bodyBytes = 0;  // reserved by sessions reading or holding a body
  log::Throttled refused{"command connection refused"};
  log::Throttled overLimit{"command connection over limit"};

  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  std::chrono::milliseconds retryDelay{0};
  std::uint16_t port = 0;
  asio::thread_pool handlers;
  std::thread ioThread;

  explicit Impl(Options o)
      : options(std::move(o)), handlers(std::max<std::size_t>(1, options.limits.handlerThreads)) {}

  Status listen();
  Status listenOn(const tcp::endpoint& endpoint, bool dualStack, error_code& ec);
  void accept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void stop();

  // The answer to a request; `afterWrite` receives what the command wants done once it is written.
  HttpResponse respond(const HttpRequest& req, std::function<void()>& afterWrite) const;
};

// One connection. Lives as long as one of its operations holds it.
class Server::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& server, tcp::socket socket, asio::ip::address peer)
      : server_(server), stream_(std::move(socket)), peer_(std::move(peer)) {}

  ~Session() {
    releaseBody();
    auto it = server_.perPeer.find(peer_);
    if (it != server_.perPeer.end() && --it->second == 0) server_.perPeer.erase(it);
    --server_.connections;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() { awaitRequest(); }

 private:
  const Limits& limits() const { return server_.options.limits; }

  // Between requests: bytes already buffered belong to the next one; otherwise wait for its first byte.
  void awaitRequest() {
    if (buffer_.size() != 0) return readHead();
    stream_.expires_after(limits().idle);
    stream_.async_read_some(buffer_.prepare(kFirstRead), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return;  // closed, reset or idle too long: the session ends
      self->buffer_.commit(n);
      self->readHead();
    });
  }

  void readHead() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(limits().head);
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->onHead();
    });
  }

  void onHead() {
    const auto& req = parser_->get();
    // The whole body is buffered before the command runs, so its bytes are reserved before it is read: a
    // declared length, or the limit for a chunked body.
    std::uint64_t want = 0;
    if (const auto length = parser_->content_length()) {
      want = *length;
    } else if (parser_->chunked()) {
      want = kBodyLimit;
    }
    if (want > kBodyLimit) return readFailed(http::error::body_limit);
    if (server_.bodyBytes + want > limits().bodyBytes) {
      server_.overLimit.Note("reason", "body bytes");
      return answerAndClose(textResponse(http::status::service_unavailable, req.version(), "busy\n"));
    }
    bodyHeld_ = static_cast<std::size_t>(want);
    server_.bodyBytes += bodyHeld_;

    const auto expect = req[http::field::expect];
    if (req.version() >= 11 &&
        detail::asciiIEquals(std::string_view(expect.data(), expect.size()), "100-continue") &&
        !parser_->is_done()) {
      interim_.emplace(http::status::continue_, req.version());
      stream_.expires_after(limits().write);
      http::async_write(stream_, *interim_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return;
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    stream_.expires_after(limits().body);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->runCommand();
    });
  }

  // The command runs on a handler thread; its answer is written from the I/O thread. No time limit runs
  // meanwhile: the client waits for the answer.
  void runCommand() {
    stream_.expires_never();
    asio::post(server_.handlers, [self = shared_from_this(), req = parser_->release()]() mutable {
      std::function<void()> after;
      HttpResponse res = self->server_.respond(req, after);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();  // the length stays in the head
      req = {};  // the body's memory goes before its reservation does
      Session& s = *self;
      asio::post(s.stream_.get_executor(),
                 [self = std::move(self), res = std::move(res), after = std::move(after)]() mutable {
                   self->releaseBody();
                   self->afterWrite_ = std::move(after);
                   self->write(std::move(res));
                 });
    });
  }

  void write(HttpResponse res) {
    res_ = std::move(res);
    stream_.expires_after(limits().write);
    http::async_write(stream_, res_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (auto after = std::exchange(self->afterWrite_, nullptr)) after();
      if (ec || !self->res_.keep_alive()) return self->close();
      self->res_ = {};
      self->awaitRequest();
    });
  }

  // A request that cannot be read whole gets one last answer when it is the client's fault; a time limit
  // or a closed connection just ends the session.
  void readFailed(const error_code& ec) {
    if (ec == http::error::body_limit) {
      return answerAndClose(textResponse(http::status::payload_too_large, 11, "request body too large\n"));
    }
    if (ec == http::error::header_limit) {
      return answerAndClose(
          textResponse(http::status::request_header_fields_too_large, 11, "request header too large\n"));
    }
    if (ec.category() == error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
        ec != http::error::partial_message) {
      return answerAndClose(textResponse(http::status::bad_request, 11, "bad request\n"));
    }
  }

  void answerAndClose(HttpResponse res) {
    releaseBody();
    res.keep_alive(false);
    res.prepare_payload();
    write(std::move(res));
  }

  void close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  void releaseBody() {
    server_.bodyBytes -= bodyHeld_;
    bodyHeld_ = 0;
  }

  Server::Impl& server_;
  beast::tcp_stream stream_;
  const asio::ip::address peer_;
  beast::flat_buffer buffer_;
  std::function<void()> afterWrite_;  // of the reply being written
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::empty_body>> interim_;
  HttpResponse res_;
  std::size_t bodyHeld_ = 0;
};

Status Server::Impl::listenOn(const tcp::endpoint& endpoint, bool dualStack, error_code& ec) {
  const auto fail = [&](std::string_view step) {
    error_code ignored;
    acceptor.close(ignored);
    return Error::format("{} {}: {}", step, fmt::streamed(endpoint), ec.message());
  };
  if (acceptor.open(endpoint.protocol(), ec); ec) return fail("open");
  if (dualStack) {
    if (acceptor.set_option(asio::ip::v6_only(false), ec); ec) return fail("set dual stack");
  }
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec) return fail("set reuse address");
  if (acceptor.bind(endpoint, ec); ec) return fail("bind");
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return fail("listen");
  return {};
}

Status Server::Impl::listen() {
  std::string where = options.listen_address;
  if (where.empty()) where = options.audience == Audience::machine ? "127.0.0.1" : "::";
  error_code ec;
  if (where == "::") {
    auto status = listenOn({asio::ip::address_v6::any(), options.port}, /*dualStack=*/true, ec);
    // Without IPv6 on the machine the IPv6 socket cannot be opened or bound; IPv4 alone still serves.
    namespace errc = boost::system::errc;
    const bool noIPv6 = ec == errc::address_family_not_supported || ec == errc::address_not_available ||
                        ec == errc::protocol_not_supported;
    if (status || !noIPv6) return status;
    log::warn("ipv6 command listener unavailable, listening on ipv4 only", {log::Err(status.error())});
    return listenOn({asio::ip::address_v4::any(), options.port}, /*dualStack=*/false, ec);
  }
  const auto address = asio::ip::make_address(where, ec);
  if (ec) return Error::format("invalid listen address {:?}", where);
  return listenOn({address, options.port}, /*dualStack=*/false, ec);
}

void Server::Impl::accept() {
  acceptor.async_accept([this](const error_code& ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(const error_code& ec, tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) {
    // Out of descriptors and the like: wait a little before the next try, up to a second.
    retryDelay = retryDelay.count() == 0 ? std::chrono::milliseconds(5)
                                         : std::min(retryDelay * 2, std::chrono::milliseconds(1000));
    overLimit.Note("reason", ec.message());
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](const error_code& timerEc) {
      if (!timerEc) accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  accept();

  // From here on, returning closes the socket: nothing has been read from it.
  error_code remoteEc;
  const auto remote = socket.remote_endpoint(remoteEc);
  if (remoteEc) return;
  const auto peer = plain(remote.address());
  const bool wanSide = options.audience == Audience::lan && options.wan_side && options.wan_side(peer);
  if (!isAllowedPeer(options.audience, peer, wanSide)) return refused.Note("reason", "client address not allowed");

  std::size_t& ofPeer = perPeer[peer];
  if (ofPeer >= options.limits.connectionsPerPeer || connections >= options.limits.connections) {
    if (ofPeer == 0) perPeer.erase(peer);
    return overLimit.Note("reason",
                          connections >= options.limits.connections ? "connections" : "connections of one peer");
  }
  ++ofPeer;
  ++connections;
  std::make_shared<Session>(*this, std::move(socket), peer)->start();
}

void Server::Impl::stop() {
  ioc.stop();
  if (ioThread.joinable()) ioThread.join();
  // Commands not yet begun are dropped; running ones are waited for. Their answers find the I/O thread
  // gone and are destroyed with the io_context, together with every session and its socket.
  handlers.stop();
  handlers.join();
  error_code ignored;
  acceptor.close(ignored);
}

HttpResponse Server::Impl::respond(const HttpRequest& req, std::function<void()>& afterWrite) const {
  const unsigned version = req.version();
  if (const auto refused = refuseReason(req)) {
    log::warn("command request refused", {{"reason", std::string(*refused)}});
    return textResponse(http::status::forbidden, version, "forbidden\n");
  }

  const std::string_view target(req.target().data(), req.target().size());
  if (target.substr(0, target.find('?')) != "/cmd") {
    return textResponse(http::status::not_found, version, "404 page not found\n");
  }

  auto request = DecodeEnvelope(req.body());
  if (!request) return textResponse(http::status::bad_request, version, "bad json\n");

  std::string body;
  try {
    Reply reply = handler(*request);
    body = std::move(reply.body);
    afterWrite = std::move(reply.afterWrite);
  } catch (const std::exception& e) {
    log::error("command handler error", {{"cmd", request->cmd}, log::Err(Error(e.what()))});
    return textResponse(http::status::internal_server_error, version, "internal error\n");
  }
  body.push_back('\n');
  return makeResponse(http::status::ok, version, "application/json", std::move(body));
}

Server::Server(PassKey, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->stop(); }

std::uint16_t Server::port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Start(Handler handler, Options options) {
  try {
    auto impl = std::make_unique<Impl>(std::move(options));
    impl->handler = std::move(handler);
    if (auto status = impl->listen(); !status) {
      impl->stop();
      return Error::wrap("listen error", status.error());
    }
    error_code ec;
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) {
      impl->stop();
      return Error::wrap("listen error", Error(ec.message()));
    }
    Impl* raw = impl.get();
    auto server = std::make_unique<Server>(PassKey{}, std::move(impl));
    raw->accept();
    raw->ioThread = std::thread([raw] {
      for (;;) {
        try {
          raw->ioc.run();
          return;
        } catch (const std::exception& e) {
          // A session whose step throws (out of memory) is lost; the others go on.
          log::error("command listener error", {log::Err(Error(e.what()))});
        }
      }
    });
    return server;
  } catch (const std::exception& e) {
    return Error::wrap("listen error", Error(e.what()));
  }
}

}  // namespace veyra::cmdapi
