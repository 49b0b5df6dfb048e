// The test node's listener: accepts TLS connections (and adopts the QUIC listener's), keeps them until they end, pushes "status" on
// SIGUSR1 and shuts down on SIGINT or SIGTERM once every connection has ended.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "base/result.h"
#include "testnode/connection.h"

namespace veyra::testnode {

class Server {
 public:
  Server(boost::asio::io_context& io, NodeContext& node);

  // Binds and listens on the configured address and port.
  Status Listen();
  // Starts accepting and watching the signals; the caller runs the io_context, which returns once the
  // node has stopped.
  void Start();
  // Takes a connection accepted by another listener (QUIC) into the node's set; from any thread.
  void Adopt(std::unique_ptr<Wire> wire, std::string peer_ip);

 private:
  void accept();
  void waitSignal();
  void stop();
  void reap(std::uint64_t id);
  void pushStatus();

  boost::asio::io_context& io_;
  NodeContext& node_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set signals_;

  // Strand only.
  std::map<std::uint64_t, std::shared_ptr<Connection>> connections_;
  std::uint64_t nextId_ = 0;
  bool stopping_ = false;
};

}  // namespace veyra::testnode
