#include "wsclient/wsclient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "log/log.h"
#include "tcpclient/tcpclient.h"

namespace veyra::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t kWriteBufferBytes = 65536;

Error ioError(const beast::error_code& ec) {
  if (ec == net::error::eof) return framereader::EndOfStream();
  return Error(ec.message());
}

}  // namespace

struct WsClient::Conn {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  net::ssl::context tls{net::ssl::context::tls_client};
  websocket::stream<net::ssl::stream<tcp::socket>> ws{io, tls};
  net::steady_timer dialTimer{io};

  tcp::socket& socket() { return ws.next_layer().next_layer(); }
};

void WsClient::Op::Start() {
  std::lock_guard lock(mu);
  done = false;
}

void WsClient::Op::Finish(MessagePiece result) {
  {
    std::lock_guard lock(mu);
    piece = std::move(result);
    done = true;
  }
  cv.notify_one();
}

MessagePiece WsClient::Op::Await() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  return std::move(piece);
}

WsClient::WsClient(std::stop_token ctx, CommandCallback callback, WsOptions options)
    : LinkBase(std::move(ctx), std::move(callback), {.readErrorPhrase = "read error"}),
      options_(options),
      conn_(std::make_unique<Conn>()) {
  loop_ = std::thread([c = conn_.get()] { c->io.run(); });
}

WsClient::~WsClient() {
  teardown();
  stopLoop();
}

void WsClient::stopLoop() {
  conn_->work.reset();
  conn_->io.stop();
  if (loop_.joinable()) loop_.join();
}

Result<std::unique_ptr<WsClient>> WsClient::New(std::stop_token ctx, std::string_view ip, std::string_view domain,
                                                std::string_view path, CommandCallback callback, WsOptions options) {
  std::unique_ptr<WsClient> client(new WsClient(std::move(ctx), std::move(callback), options));
  if (auto dialed = client->dial(ip, domain, path); !dialed) return Error::wrap("dial error", dialed.error());
  client->startTasks(client->stream_);
  return client;
}

// The dial runs on the event loop as a chain of steps; this thread waits for its end. The timer and a
// cancelled session context close the socket, which ends whichever step is under way.
Status WsClient::dial(std::string_view ip, std::string_view domain, std::string_view path) {
  // Errors leave the node's address and name out: they end up in logs.
  beast::error_code ec;
  const net::ip::address addr = net::ip::make_address(std::string(ip), ec);
  if (ec) return Error("dial tcp: invalid address");
  const tcp::endpoint endpoint(addr, options_.port);

  Conn& c = *conn_;
  // Verification is on: the system's trusted roots, and the certificate must name the node's domain.
  // The stream's SSL object exists already: the settings go on it (the roots on the shared store).
  if (SSL_CTX_set_default_verify_paths(c.tls.native_handle()) != 1) return Error("load trusted roots: failed");
  const std::string name(domain);
  SSL* ssl = c.ws.next_layer().native_handle();
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  if (SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 ||
      SSL_set1_host(ssl, name.c_str()) != 1)
    return Error("tls: settings not accepted");

  // No compression offered, no subprotocol, no headers beyond the upgrade's own.
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  c.ws.set_option(pmd);
  c.ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
  c.ws.read_message_max(options_.maxMessage);
  c.ws.write_buffer_bytes(kWriteBufferBytes);
  c.ws.auto_fragment(false);
  c.ws.binary(true);

  target_ = WsTarget(path, tcpclient::NewUUID());
  const std::string host = WsHost(ip);

  struct Dial {
    std::promise<Status> result;
    bool timedOut = false;  // loop thread only
  };
  auto state = std::make_shared<Dial>();
  auto done = state->result.get_future();
  auto finish = [state, &c](const beast::error_code& err) {
    c.dialTimer.cancel();
    if (!err) {
      state->result.set_value({});
    } else if (state->timedOut) {
      state->result.set_value(Error("i/o timeout"));
    } else {
      state->result.set_value(Error(err.message()));
    }
  };
  net::post(c.io, [&c, state, finish, endpoint, host, target = target_, timeout = options_.dialTimeout] {
    c.dialTimer.expires_after(timeout);
    c.dialTimer.async_wait([&c, state](const beast::error_code& err) {
      if (err) return;
      state->timedOut = true;
      beast::error_code ignored;
      c.socket().close(ignored);
    });
    c.socket().async_connect(endpoint, [&c, finish, host, target](const beast::error_code& err) {
      if (err) return finish(err);
      // Frames leave at once; TCP keep-alive every 15 s.
      const int fd = c.socket().native_handle();
      const int on = 1, period = 15;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
      c.ws.next_layer().async_handshake(net::ssl::stream_base::client, [&c, finish, host, target](
                                                                            const beast::error_code& tlsErr) {
        if (tlsErr) return finish(tlsErr);
        c.ws.async_handshake(host, target, [finish](const beast::error_code& wsErr) { finish(wsErr); });
      });
    });
  });
  // The session context cancels the dial, too.
  std::stop_callback onStop(ctx_, [&c] {
    net::post(c.io, [&c] {
      beast::error_code ignored;
      c.socket().close(ignored);
    });
  });
  Status st = done.get();
  if (!st && ctx_.stop_requested()) return Error("context canceled");
  return st;
}

MessagePiece WsClient::ReadSome(std::span<std::uint8_t> into) {
  readOp_.Start();
  net::post(conn_->io, [this, into] {
    conn_->ws.async_read_some(net::buffer(into.data(), into.size()),
                              [this](const beast::error_code& ec, std::size_t n) {
                                MessagePiece piece;
                                piece.n = n;
                                piece.binary = conn_->ws.got_binary();
                                piece.last = conn_->ws.is_message_done();
                                if (ec) piece.err = ioError(ec);
                                readOp_.Finish(std::move(piece));
                              });
  });
  return readOp_.Await();
}

Status WsClient::connWrite(std::span<const std::uint8_t> bytes) {
  writeOp_.Start();
  net::post(conn_->io, [this, bytes] {
    conn_->ws.async_write(net::buffer(bytes.data(), bytes.size()),
                          [this](const beast::error_code& ec, std::size_t n) {
                            MessagePiece piece;
                            piece.n = n;
                            if (ec) piece.err = Error(ec.message());
                            writeOp_.Finish(std::move(piece));
                          });
  });
  MessagePiece written = writeOp_.Await();
  if (written.err) return Error::wrap("write error", *written.err);
  return {};
}

// The operation under way on the socket (the read task's read, a write) ends with "operation aborted".
void WsClient::shutConnection() noexcept {
  Conn& c = *conn_;
  auto close = [&c] {
    beast::error_code ec;
    c.dialTimer.cancel();
    if (!c.socket().is_open()) return;  // already closed (by the node, or by an earlier shut)
    c.socket().close(ec);
    if (ec && ec != net::error::bad_descriptor)
      log::error("close websocket connection error", {log::Err(Error(ec.message()))});
  };
  if (c.io.get_executor().running_in_this_thread()) {
    close();
    return;
  }
  try {
    std::promise<void> closed;
    auto done = closed.get_future();
    net::post(c.io, [&close, &closed] {
      close();
      closed.set_value();
    });
    done.wait();
  } catch (const std::exception& e) {
    log::error("close websocket connection error", {log::Err(Error(e.what()))});
  }
}

}  // namespace veyra::transport
