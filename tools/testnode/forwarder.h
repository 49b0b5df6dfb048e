// The forwarding side of the node: where the packets of registered clients go and how packets reach a
// client. A connection knows only these interfaces, so a forwarder that writes the packets to a TUN
// device (and routes the replies back by tunnel address) plugs in beside the reflecting one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framereader/packet.h"

namespace veyra::testnode {

// The node's end of one client connection, as a forwarder sees it.
class ClientLink {
 public:
  virtual ~ClientLink() = default;
  // Queues the packets for the client. Never blocks: false (and the batch dropped) when the connection
  // is closed or too much is already waiting to be written. Safe from any thread.
  virtual bool Send(framereader::PacketBatch batch) = 0;
};

// A registered connection: its tunnel address.
struct Tunnel {
  std::uint64_t connection_id = 0;
  std::uint32_t address = 0;   // IPv4, host order
  std::string interface_ip;    // as sent in the registration reply, "10.77.0.2/32"
};

// Receives the packets of one registered client. Destroying it detaches the client from its forwarder.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Called on the connection's reading thread, one batch at a time, never with keepalive pings. The sink
  // may keep the packets. While it runs the connection reads nothing more from the client.
  virtual void FromClient(const framereader::PacketBatch& batch) = 0;
};

// One per node, shared by every connection.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  // Called once per connection when the client has registered. Packets for the client go to `link`
  // for as long as it can be locked.
  virtual std::unique_ptr<PacketSink> Attach(const Tunnel& tunnel, std::weak_ptr<ClientLink> link) = 0;
};

// Sends every packet straight back to the client that sent it (echo), or drops it.
class ReflectForwarder final : public Forwarder {
 public:
  explicit ReflectForwarder(bool echo) : echo_(echo) {}
  std::unique_ptr<PacketSink> Attach(const Tunnel& tunnel, std::weak_ptr<ClientLink> link) override;

 private:
  const bool echo_;
};

}  // namespace veyra::testnode
