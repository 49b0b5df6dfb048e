// The listener, the accept loop and one Session per client: greeting, request, connect, relay. Everything
// but name lookups runs on the server's one io_context thread, so a session's state needs no lock; a
// session lives as long as one of its handlers holds it.
//
// Each session has one deadline timer: the client's greeting and request must arrive within
// Options::request_time; the lookup and the connect have no limit of their own (the system's apply); a
// relay ends once no byte has moved for Options::idle_time, or, after the client has closed its side, once
// the target has sent nothing for Options::half_close_time.
#include <chrono>
#include <exception>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "socks5/socks5.h"
#include "system/system.h"

namespace veyra::socks5 {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kCopyBufferSize = 32 * 1024;
constexpr std::size_t kResolverThreads = 8;
constexpr std::chrono::milliseconds kAcceptRetry{200};  // after an accept that failed for want of resources

std::string hostPort(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

asio::ip::address plain(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

// Every address of every interface, as the system lists them now.
std::vector<asio::ip::address> machineAddresses() {
  std::vector<asio::ip::address> own;
  for (const std::string& text : system::getUsedInterfaces()) {
    error_code ec;
    const auto a = asio::ip::make_address(text, ec);
    if (!ec) own.push_back(a);
  }
  return own;
}

// Open connections per client address and in total; used on the proxy's thread only (and by the
// destructors of sessions once it has ended).
struct Tally {
  std::map<asio::ip::address, std::size_t> perClient;
  std::size_t total = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket client, asio::ip::address clientAddress, Tally& tally, std::shared_ptr<const Options> options,
          asio::thread_pool& resolvers)
      : client_(std::move(client)),
        target_(client_.get_executor()),
        deadline_(client_.get_executor()),
        clientAddress_(std::move(clientAddress)),
        tally_(tally),
        resolvers_(resolvers),
        options_(std::move(options)) {}

  ~Session() {
    auto it = tally_.perClient.find(clientAddress_);
    if (it != tally_.perClient.end() && --it->second == 0) tally_.perClient.erase(it);
    --tally_.total;
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() {
    // The client's part of the setup: greeting and request.
    deadline_.expires_after(options_->request_time);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeBoth();
    });
    greeting();
  }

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
    deadline_.cancel();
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
      // The machine's addresses as they are now, after the lookup: a target must be none of them.
      std::vector<asio::ip::address> own;
      if (!ec) own = self->options_->own_addresses ? self->options_->own_addresses() : machineAddresses();
      const auto home = self->client_.get_executor();
      asio::post(home, [self = std::move(self), ec, results = std::move(results), own = std::move(own)] {
        if (ec) return self->replyAndEnd(kReplyRefused);
        self->connect(results, own);
      });
    });
  }

  // Connects to the allowed addresses among the resolved ones, in the resolver's order.
  void connect(const tcp::resolver::results_type& results, const std::vector<asio::ip::address>& own) {
    std::vector<tcp::endpoint> allowed;
    for (const auto& entry : results) {
      const auto address = entry.endpoint().address();
      if (options_->target_allowed(address) && !isOwnAddress(address, own)) allowed.push_back(entry.endpoint());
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
    moved();
    watchSilence();
    copyUp();
    copyDown();
  }

  void copyUp() {
    client_.async_read_some(asio::buffer(up_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->upEnded();
      self->moved();
      asio::async_write(self->target_, asio::buffer(self->up_.data(), n), [self](error_code wec, std::size_t) {
        if (wec) return self->copyEnded();
        self->copyUp();
      });
    });
  }

  void copyDown() {
    target_.async_read_some(asio::buffer(down_), [self = shared_from_this()](error_code ec, std::size_t n) {
      if (ec) return self->downEnded();
      self->moved();
      asio::async_write(self->client_, asio::buffer(self->down_.data(), n), [self](error_code wec, std::size_t) {
        if (wec) return self->downEnded();
        self->copyDown();
      });
    });
  }

  // The client has sent all it will: from now on the target has the half-close time to say something.
  void upEnded() {
    clientDone_ = true;
    moved();
    copyEnded();
    watchSilence();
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
    deadline_.cancel();
  }

  void moved() { lastMoved_ = std::chrono::steady_clock::now(); }

  // Wakes when the relay may have been silent for its limit; ends it if it was, or sleeps until the new
  // limit. The timer holds the session only weakly: a relay that ended otherwise is not kept alive by it.
  void watchSilence() {
    if (copies_ == 0) return;
    const auto limit = clientDone_ ? options_->half_close_time : options_->idle_time;
    deadline_.expires_at(lastMoved_ + limit);
    deadline_.async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;  // moved on to another limit, or the relay ended
      auto self = weak.lock();
      if (!self || self->copies_ == 0) return;
      const auto limit = self->clientDone_ ? self->options_->half_close_time : self->options_->idle_time;
      if (std::chrono::steady_clock::now() - self->lastMoved_ >= limit) return self->closeBoth();
      self->watchSilence();
    });
  }

  // Ends whatever the session is doing: every pending operation fails and drops its hold.
  void closeBoth() {
    error_code ignored;
    client_.close(ignored);
    target_.close(ignored);
  }

  tcp::socket client_;
  tcp::socket target_;
  asio::steady_timer deadline_;
  const asio::ip::address clientAddress_;
  Tally& tally_;
  asio::thread_pool& resolvers_;
  std::shared_ptr<const Options> options_;
  std::vector<std::uint8_t> head_;  // greeting or request bytes received so far
  Request request_;
  std::array<std::uint8_t, 10> reply_{};
  int copies_ = 0;
  bool clientDone_ = false;
  std::chrono::steady_clock::time_point lastMoved_{};
  std::array<std::uint8_t, kCopyBufferSize> up_;
  std::array<std::uint8_t, kCopyBufferSize> down_;
};

}  // namespace

struct Server::Impl {
  explicit Impl(Options o) : options(std::make_shared<const Options>(std::move(o))) {}

  // Accepts until the listener is closed, then ends quietly. Any other failure (out of descriptors, a
  // connection reset before it was taken) is passing: logged throttled, and accepting goes on after a
  // short pause, so that the proxy does not spin while the machine is short of descriptors.
  void accept() {
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        acceptFailed.Note("err", ec.message());
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      error_code rec;
      const tcp::endpoint remote = socket.remote_endpoint(rec);
      if (!rec) serve(std::move(socket), remote);
      accept();
    });
  }

  void serve(tcp::socket socket, const tcp::endpoint& remote) {
    if (!isAllowedIP(remote.address())) {
      notAllowed.Note("remote addr", hostPort(remote.address(), remote.port()));
      return;  // the socket closes here
    }
    const auto client = plain(remote.address());
    std::size_t& ofClient = tally.perClient[client];
    if (ofClient >= options->connections_per_client || tally.total >= options->connections) {
      if (ofClient == 0) tally.perClient.erase(client);
      overLimit.Note("reason", tally.total >= options->connections ? "connections" : "connections of one client");
      return;
    }
    ++ofClient;
    ++tally.total;
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Session>(std::move(socket), client, tally, options, resolvers)->start();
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
  Tally tally;  // outlives the io_context, whose destruction ends the last sessions
  log::Throttled notAllowed{"connection not allowed"};
  log::Throttled overLimit{"socks5 connection over limit"};
  log::Throttled acceptFailed{"socks5 accept error"};
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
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
      impl_->retry.cancel();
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
