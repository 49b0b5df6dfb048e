/*
 * Accepts connections, keeps them in a map by id, and takes the node down in order. Accept,
 * signal, Adopt and reap handlers all run on strand_, so the map, the id counter and the stop flag
 * need no lock. Listen must succeed before Start is called. A stop closes the connections, and the
 * io_context is let go once the last one has been reaped.
 */
#include "testnode/server.h"

#include <csignal>
#include <cstdlib>

#include <boost/asio/post.hpp>

#include "log/log.h"

namespace veyra::testnode {

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

Server::Server(asio::io_context& io, NodeContext& node)
    : io_(io),
      node_(node),
      strand_(asio::make_strand(io)),
      work_(asio::make_work_guard(io)),
      acceptor_(strand_),
      signals_(strand_, SIGINT, SIGTERM, SIGUSR1) {}

Status Server::Listen() {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(node_.options.listen, ec);
  if (ec) return Error::format("listen address {:?}: {}", node_.options.listen, ec.message());
  const tcp::endpoint endpoint(address, node_.options.port);
  acceptor_.open(endpoint.protocol(), ec);
  // Lets a restarted node bind while old connections on the port are still in TIME_WAIT.
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::format("listen error: {}", ec.message());
  return {};
}

void Server::Start() {
  asio::post(strand_, [this] {
    log::info("listening", {{"port", node_.options.port}});
    accept();
    waitSignal();
  });
}

void Server::accept() {
  // Each socket gets a strand of its own, while this handler runs on the acceptor's.
  acceptor_.async_accept(asio::make_strand(io_), [this](const error_code& ec, tcp::socket socket) {
    // Closing the acceptor in stop() completes the pending accept, which must not be armed again.
    if (stopping_) return;
    if (ec) {
      log::warn("accept error", {{"error", ec.message()}});
    } else {
      const std::uint64_t id = ++nextId_;
      auto connection = std::make_shared<Connection>(std::move(socket), node_, id, [this](std::uint64_t done) {
        // Posting moves the removal to the server's strand and out of the connection's own call.
        asio::post(strand_, [this, done] { reap(done); });
      });
      connections_.emplace(id, connection);
      log::info("connection accepted", {{"conn", id}});
      connection->Start();
    }
    accept();
  });
}

void Server::Adopt(std::unique_ptr<Wire> wire, std::string peer_ip) {
  asio::post(strand_, [this, wire = std::move(wire), peer_ip = std::move(peer_ip)]() mutable {
    // A wire can be handed over before the stop and reach the strand after it; it is shut down
    // instead of joining the map.
    if (stopping_) {
      wire->Shutdown();
      return;
    }
    const std::uint64_t id = ++nextId_;
    auto connection = std::make_shared<Connection>(
        std::move(wire), std::move(peer_ip), asio::make_strand(io_), node_, id,
        [this](std::uint64_t done) { asio::post(strand_, [this, done] { reap(done); }); });
    connections_.emplace(id, connection);
    log::info("connection accepted", {{"conn", id}, {"transport", "quic"}});
    connection->Start();
  });
}

void Server::waitSignal() {
  signals_.async_wait([this](const error_code& ec, int signo) {
    if (ec) return;
    waitSignal();  // armed before stop() may cancel it
    if (signo == SIGUSR1) {
      pushStatus();
    } else if (stopping_) {
      log::warn("second stop signal, exiting at once");
      std::_Exit(1);
    } else {
      log::info("stopping", {{"signal", signo}});
      stop();
    }
  });
}

void Server::pushStatus() {
  if (Status reloaded = node_.status.Reload(); !reloaded) {
    log::error("status data reload error", {log::Err(reloaded.error())});
  }
  // After a failed reload this is the previous data, which is still pushed.
  const std::string data = node_.status.Get();
  for (const auto& [id, connection] : connections_) connection->PushStatus(data);
}

void Server::stop() {
  stopping_ = true;
  error_code ignored;
  acceptor_.close(ignored);
  for (const auto& [id, connection] : connections_) connection->Close("node stopping");
  // With no connections there will be no reap to finish the stop. The pending signal wait and the
  // work guard would each keep run() from returning.
  if (connections_.empty()) {
    signals_.cancel(ignored);
    work_.reset();
  }
}

void Server::reap(std::uint64_t id) {
  const auto it = connections_.find(id);
  // A repeated report for the same id finds nothing and is ignored.
  if (it == connections_.end()) return;
  it->second->Join();
  connections_.erase(it);
  if (stopping_ && connections_.empty()) {
    error_code ignored;
    signals_.cancel(ignored);
    work_.reset();
  }
}

}  // namespace veyra::testnode
