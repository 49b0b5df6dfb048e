// The listener. One thread accepts connections (asynchronously, so that stopping is a call to stop its
// io_context); every connection gets a task of its own (a TaskSet, which joins finished tasks as new ones
// start) that reads requests one after another with synchronous Beast calls and runs the handler in place.
// A handler that blocks (router installation takes minutes) therefore holds only its own connection.
// Stopping shuts every open socket down, which wakes a task blocked in a read or write, and joins every
// task.
//
// Limits: a request head of at most 16 KiB and a body of at most 8 MiB (routing rule patches carry
// address lists); no time limits.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/ostream.h>

#include "cmdapi/ascii.h"
#include "cmdapi/cmdapi.h"
#include "concurrency/task_set.h"
#include "log/log.h"

namespace veyra::cmdapi {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 8 * 1024 * 1024;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

HttpResponse makeResponse(http::status status, unsigned version, std::string_view contentType,
                          std::string body) {
  HttpResponse res{status, version};
  res.set(http::field::content_type, boost::beast::string_view(contentType.data(), contentType.size()));
  res.body() = std::move(body);
  return res;
}

HttpResponse textResponse(http::status status, unsigned version, std::string body) {
  return makeResponse(status, version, "text/plain; charset=utf-8", std::move(body));
}

// One accepted connection, shared between its own task and the server's stop.
struct Connection {
  std::mutex mu;
  int fd = -1;            // the socket's descriptor while it is open; guarded by mu
  bool stopping = false;  // guarded by mu

  // Wakes a read or write the connection's task is blocked in.
  void interrupt() {
    std::lock_guard lock(mu);
    stopping = true;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
};

}  // namespace

struct Server::Impl {
  Handler handler;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retryTimer{ioc};
  std::chrono::milliseconds retryDelay{0};
  std::uint16_t port = 0;
  std::thread acceptThread;

  concurrency::TaskSet conns;

  Status listen(const Options& options);
  Status listenOn(const tcp::endpoint& endpoint, bool dualStack, error_code& ec);
  void accept();
  void onAccept(const error_code& ec, tcp::socket socket);
  void startConnection(tcp::socket socket);
  void stop();

  void serve(tcp::socket socket, Connection& conn);
  void serveRequests(tcp::socket& socket, Connection& conn);
  HttpResponse respond(const HttpRequest& req, bool peerAllowed) const;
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

Status Server::Impl::listen(const Options& options) {
  error_code ec;
  if (options.listen_address == "::") {
    auto status = listenOn({asio::ip::address_v6::any(), options.port}, /*dualStack=*/true, ec);
    // Without IPv6 on the machine the IPv6 socket cannot be opened or bound; IPv4 alone still serves.
    namespace errc = boost::system::errc;
    const bool noIPv6 = ec == errc::address_family_not_supported || ec == errc::address_not_available ||
                        ec == errc::protocol_not_supported;
    if (status || !noIPv6) return status;
    log::warn("ipv6 command listener unavailable, listening on ipv4 only", {log::Err(status.error())});
    return listenOn({asio::ip::address_v4::any(), options.port}, /*dualStack=*/false, ec);
  }
  const auto address = asio::ip::make_address(options.listen_address, ec);
  if (ec) return Error::format("invalid listen address {:?}", options.listen_address);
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
    log::warn("accept command connection error", {log::Err(Error(ec.message()))});
    retryTimer.expires_after(retryDelay);
    retryTimer.async_wait([this](const error_code& timerEc) {
      if (!timerEc) accept();
    });
    return;
  }
  retryDelay = std::chrono::milliseconds(0);
  startConnection(std::move(socket));
  accept();
}

void Server::Impl::startConnection(tcp::socket socket) {
  auto conn = std::make_shared<Connection>();
  conn->fd = socket.native_handle();
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  // On failure the socket goes with the task's body and is closed.
  if (auto st = conns.Start([this, conn, s] { serve(std::move(*s), *conn); }, [conn] { conn->interrupt(); }); !st)
    log::warn("start command connection error", {log::Err(st.error())});
}

void Server::Impl::stop() {
  ioc.stop();
  if (acceptThread.joinable()) acceptThread.join();
  error_code ignored;
  acceptor.close(ignored);
  conns.StopAll();
}

void Server::Impl::serve(tcp::socket socket, Connection& conn) {
  try {
    serveRequests(socket, conn);
  } catch (const std::exception& e) {
    log::error("command connection error", {log::Err(Error(e.what()))});
  }
  {
    std::lock_guard lock(conn.mu);
    conn.fd = -1;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
}

void Server::Impl::serveRequests(tcp::socket& socket, Connection& conn) {
  error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const bool peerAllowed = !ec && isAllowedClient(remote.address());

  boost::beast::flat_buffer buffer;
  for (;;) {
    {
      std::lock_guard lock(conn.mu);
      if (conn.stopping) return;
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);

    http::read_header(socket, buffer, parser, ec);
    const auto expect = parser.get()[http::field::expect];
    if (!ec && parser.get().version() >= 11 &&
        detail::asciiIEquals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      http::response<http::empty_body> proceed{http::status::continue_, parser.get().version()};
      http::write(socket, proceed, ec);
      if (ec) return;
    }
    if (!ec) http::read(socket, buffer, parser, ec);
    if (ec) {
      // A request that cannot be read whole gets one last answer when it is the client's fault.
      std::optional<HttpResponse> answer;
      if (ec == http::error::body_limit) {
        answer = textResponse(http::status::payload_too_large, 11, "request body too large\n");
      } else if (ec == http::error::header_limit) {
        answer = textResponse(http::status::request_header_fields_too_large, 11, "request header too large\n");
      } else if (ec.category() == error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        answer = textResponse(http::status::bad_request, 11, "bad request\n");
      }
      if (answer) {
        answer->keep_alive(false);
        answer->prepare_payload();
        http::write(socket, *answer, ec);
      }
      return;
    }

    const HttpRequest& req = parser.get();
    HttpResponse res = respond(req, peerAllowed);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays in the head
    http::write(socket, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

HttpResponse Server::Impl::respond(const HttpRequest& req, bool peerAllowed) const {
  const unsigned version = req.version();
  std::optional<std::string_view> refused;
  if (!peerAllowed) {
    refused = "client address not allowed";
  } else {
    refused = refuseReason(req);
  }
  if (refused) {
    log::warn("command request refused", {{"reason", std::string(*refused)}});
    return textResponse(http::status::forbidden, version, "forbidden\n");
  }

  const std::string_view target(req.target().data(), req.target().size());
  if (target.substr(0, target.find('?')) != "/cmd") {
    return textResponse(http::status::not_found, version, "404 page not found\n");
  }

  auto request = DecodeEnvelope(req.body());
  if (!request) return textResponse(http::status::bad_request, version, "bad json\n");

  std::string reply;
  try {
    reply = handler(*request);
  } catch (const std::exception& e) {
    log::error("command handler error", {{"cmd", request->cmd}, log::Err(Error(e.what()))});
    return textResponse(http::status::internal_server_error, version, "internal error\n");
  }
  reply.push_back('\n');
  return makeResponse(http::status::ok, version, "application/json", std::move(reply));
}

Server::Server(PassKey, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->stop(); }

std::uint16_t Server::port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Start(Handler handler, Options options) {
  try {
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    if (auto status = impl->listen(options); !status) return Error::wrap("listen error", status.error());
    error_code ec;
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return Error::wrap("listen error", Error(ec.message()));
    Impl* raw = impl.get();
    auto server = std::make_unique<Server>(PassKey{}, std::move(impl));
    raw->accept();
    raw->acceptThread = std::thread([raw] {
      try {
        raw->ioc.run();
      } catch (const std::exception& e) {
        log::error("command listener error", {log::Err(Error(e.what()))});
      }
    });
    return server;
  } catch (const std::exception& e) {
    return Error::wrap("listen error", Error(e.what()));
  }
}

}  // namespace veyra::cmdapi
