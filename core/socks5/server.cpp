// The listener, the accept loop and one Session per client: greeting, request, connect, relay. Everything
// but name lookups runs on the server's one io_context thread, so a session's state needs no lock; a
// session lives as long as one of its handlers holds it.
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "socks5/socks5.h"

namespace veyra::socks5 {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kCopyBufferSize = 32 * 1024;
constexpr std::size_t kResolverThreads = 8;

std::string hostPort(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket client, std::shared_ptr<const Options> options, asio::thread_pool& resolvers)
      : client_(std::move(client)),
        target_(client_.get_executor()),
        resolvers_(resolvers),
        options_(std::move(options)) {}

  void start() { greeting(); }

 private:
  // Reads until `head_` holds `need` bytes, then calls `next`. Never reads past what the parser asked
  // for, so bytes the client sends ahead of the reply stay in the socket for the relay.
  void readUntil(std::size_t need, void (Session::*next)()) {
    const std::size_t have = head_.size();
    head_.resize(need);
    asio::async_read(client_, asio::buffer(head_.data() + have, need - have),
                     [self = shared_from_this(), next](error_code ec, std::size_t) {
                       if (!ec) ((*self).*next)();
                     });
  }

  void greeting() {
    const GreetingParse p = parseGreeting(head_);
    if (p.state == ParseState::incomplete) return readUntil(p.size, &Session::greeting);
    if (p.state == ParseState::rejected) return;  // dropping the last reference closes the client
    head_.clear();
    reply_ = {kVersion, 0x00};  // no authentication, whatever was offered
    asio::async_write(client_, asio::buffer(reply_.data(), 2), [self = shared_from_this()](error_code ec, std::size_t) {
      if (!ec) self->request();
    });
  }

  void request() {
    RequestParse p = parseRequest(head_);
    if (p.state == ParseState::incomplete) return readUntil(p.size, &Session::request);
    if (p.state == ParseState::rejected) return;
    head_.clear();
    request_ = std::move(p.request);
    resolve();
  }

  // Names are resolved by the system on the resolver threads, so that a slow lookup holds up only its
  // own client.
  void resolve() {
    if (request_.host.find('\0') != std::string::npos) return replyAndEnd(kReplyRefused);  // no such name
    asio::post(resolvers_, [self = shared_from_this()]() mutable {
      tcp::resolver resolver(self->resolvers_);
      error_code ec;
      auto results = resolver.resolve(self->request_.host, std::to_string(self->request_.port),
                                      tcp::resolver::numeric_service, ec);
      const auto home = self->client_.get_executor();
      asio::post(home, [self = std::move(self), ec, results = std::move(results)] {
        if (ec) return self->replyAndEnd(kReplyRefused);
        self->connect(results);
      });
    });
  }

  // Connects to the allowed addresses among the resolved ones, in the resolver's order.
  void connect(const tcp::resolver::results_type& results) {
    std::vector<tcp::endpoint> allowed;
    for (const auto& entry : results) {
      if (options_->target_allowed(entry.endpoint().address())) allowed.push_back(entry.endpoint());
    }
    if (allowed.empty()) {
      log::warn("target not allowed", {{"port", request_.port}});
      return replyAndEnd(kReplyNotAllowed);
    }
    asio::async_connect(target_, allowed, [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
      if (ec) return self->replyAndEnd(kReplyRefused);
      error_code ignored;
      self->target_.set_option(tcp::no_delay(true), ignored);
      self->reply_ = replyBytes(kReplySucceeded);
      asio::async_write(self->client_, asio::buffer(self->reply_), [self](error_code wec, std::size_t) {
        if (!wec) self->relay();
      });
    });
  }

  void replyAndEnd(std::uint8_t code) {
    reply_ = replyBytes(code);
    asio::async_write(client_, asio::buffer(reply_), [self = shared_from_this()](error_code, std::size_t) {});
  }

  // Client to target in one direction, target to client in the other. The end of the target-to-client
  // copy closes the client, which ends the other copy; the target is closed once both have ended. The end
  // of the client's data is not passed on to the target.
  void relay() {
    copies_ = 2;
    copyUp();
    copyDown();
  }

  void copyUp() {
    client_.async_read_some(asio::buffer(up_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->copyEnded();
      asio::async_write(self->target_, asio::buffer(self->up_.data(), n), [self](error_code wec, std::size_t) {
        if (wec) return self->copyEnded();
        self->copyUp();
      });
    });
  }

  void copyDown() {
    target_.async_read_some(asio::buffer(down_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->downEnded();
      asio::async_write(self->client_, asio::buffer(self->down_.data(), n), [self](error_code wec, std::size_t) {
        if (wec) return self->downEnded();
        self->copyDown();
      });
    });
  }

  void downEnded() {
    error_code ignored;
    client_.close(ignored);
    copyEnded();
  }

  void copyEnded() {
    if (--copies_ > 0) return;
    error_code ignored;
    target_.close(ignored);
  }

  tcp::socket client_;
  tcp::socket target_;
  asio::thread_pool& resolvers_;
  std::shared_ptr<const Options> options_;
  std::vector<std::uint8_t> head_;  // greeting or request bytes received so far
  Request request_;
  std::array<std::uint8_t, 10> reply_{};
  int copies_ = 0;
  std::array<std::uint8_t, kCopyBufferSize> up_;
  std::array<std::uint8_t, kCopyBufferSize> down_;
};

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : options(std::make_shared<const Options>(std::move(o))) {}

  // Accepts until accepting fails, which is what closing the listener does; then ends quietly.
  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec) return;
      error_code rec;
      const tcp::endpoint remote = socket.remote_endpoint(rec);
      if (!rec) serve(std::move(socket), remote);
      accept();
    });
  }

  void serve(tcp::socket socket, const tcp::endpoint& remote) {
    if (!isAllowedIP(remote.address())) {
      log::warn("connection not allowed", {{"remote addr", hostPort(remote.address(), remote.port())}});
      return;  // the socket closes here
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), options, resolvers)->start();
  }

  void run() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        // A handler that throws loses its client; the proxy goes on serving the others.
        log::error("socks5 handler error", {log::Err(Error(e.what()))});
      }
    }
  }

  std::shared_ptr<const Options> options;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  asio::thread_pool resolvers{kResolverThreads};
};

Result<std::unique_ptr<Server>> Server::Start(std::uint16_t port, Options options) {
  try {
    if (!options.target_allowed) options.target_allowed = isAllowedTarget;
    const std::string listen = options.listen_address;
    auto impl = std::make_unique<Impl>(std::move(options));

    error_code ec;
    const auto address = asio::ip::make_address(listen, ec);
    const std::string where = fmt::format("listen tcp {}", ec ? listen : hostPort(address, port));
    auto failed = [&](std::string_view op) {
      return Error::wrap("new listener error", Error::format("{}: {}: {}", where, op, ec.message()));
    };
    if (ec) return failed("address");
    const tcp::endpoint endpoint(address, port);
    if (impl->acceptor.open(endpoint.protocol(), ec)) return failed("socket");
    if (impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return failed("setsockopt");
    if (impl->acceptor.bind(endpoint, ec)) return failed("bind");
    if (impl->acceptor.listen(asio::socket_base::max_listen_connections, ec)) return failed("listen");
    impl->port = impl->acceptor.local_endpoint(ec).port();
    if (ec) return failed("getsockname");

    impl->accept();
    Impl& running = *impl;
    impl->thread = std::thread([&running] { running.run(); });
    log::info("SOCKS5 server is running", {{"port", impl->port}});
    return std::make_unique<Server>(Key{}, std::move(impl));
  } catch (const std::exception& e) {
    return Error::wrap("new listener error", Error(e.what()));
  }
}

Server::Server(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Status Server::Close() {
  try {
    // The listener belongs to the proxy's thread; close it there and wait, so that no connection is
    // accepted once this returns.
    std::promise<error_code> closed;
    auto result = closed.get_future();
    asio::post(impl_->io, [this, &closed] {
      error_code ec;
      impl_->acceptor.close(ec);
      closed.set_value(ec);
    });
    if (const error_code ec = result.get()) return Error::format("close listener: {}", ec.message());
    return {};
  } catch (const std::exception& e) {
    return Error::format("close listener: {}", e.what());
  }
}

Server::~Server() {
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  // Lookups under way finish (the system's resolver has no way to cancel them); their answers find the
  // io_context stopped.
  impl_->resolvers.stop();
  impl_->resolvers.join();
  // Destroying the io_context destroys the pending handlers, and with them every session and its sockets.
}

std::uint16_t Server::port() const { return impl_->port; }

}  // namespace veyra::socks5
