// The core's SOCKS5 proxy: CONNECT only, no authentication, for devices on the local network and programs
// on this machine. Outgoing connections use the machine's normal network stack, so the capture device and
// the routing brain see them like any other traffic of the machine.
//
// One thread runs the listener and every client (asynchronous sockets on one io_context); a few more
// resolve host names. The proxy never opens connections to loopback, unspecified or link-local
// addresses, nor to any address of this machine (the tunnel's included): those would hand the local
// network this machine's own services (the core's command API among them), and a CONNECT to the proxy's
// own address would chain the proxy into itself.
//
// Clients are on the local network, but nothing there is trusted to behave: a client may hold a bounded
// number of connections, must finish its request in time, and a relay ends when it has been silent too
// long, or soon once its client has closed and the target stays silent.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace veyra::socks5 {

// Whether a client address lies in one of the networks the proxy serves: 127.0.0.0/8, 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, ::1/128, fe80::/10. IPv4-mapped IPv6 addresses count as their IPv4 form.
bool isAllowedIP(const boost::asio::ip::address& client);

// Whether a CONNECT may reach a resolved target address: false for loopback (127.0.0.0/8, ::1), unspecified
// (0.0.0.0, ::) and link-local (169.254.0.0/16, fe80::/10) addresses, IPv4-mapped forms included.
bool isAllowedTarget(const boost::asio::ip::address& target);

// Whether `target` is one of the machine's addresses `own` (IPv4-mapped forms compared as IPv4, IPv6 without
// regard to the scope). A CONNECT never reaches one.
bool isOwnAddress(const boost::asio::ip::address& target, std::span<const boost::asio::ip::address> own);

struct Options {
  // Which resolved target addresses a CONNECT may reach; empty means isAllowedTarget. Called on the
  // proxy's thread.
  std::function<bool(const boost::asio::ip::address&)> target_allowed;
  // The machine's addresses right now, asked for at every CONNECT (addresses come and go: the tunnel's
  // appears with each session). Empty: every address of every interface. Called on a resolver thread.
  std::function<std::vector<boost::asio::ip::address>()> own_addresses;
  // The proxy listens on every IPv4 interface.
  std::string listen_address = "0.0.0.0";

  std::size_t connections_per_client = 64;  // open connections of one client address, relays included
  // Open connections in total; more are closed as they come. Each relay holds two descriptors, and the
  // core must keep enough for itself under the common limit of 1,024.
  std::size_t connections = 256;
  std::chrono::milliseconds request_time{10000};  // from accepting to the whole CONNECT request
  std::chrono::milliseconds idle_time{std::chrono::minutes(10)};  // a relay silent both ways
  std::chrono::milliseconds half_close_time{30000};  // the client has closed and the target stays silent
};

class Server {
  struct Key {};
  struct Impl;

 public:
  // Listens on listen_address:port (failure: "new listener error: ..."), starts the accept loop and logs
  // "SOCKS5 server is running" with the field "port".
  static Result<std::unique_ptr<Server>> Start(std::uint16_t port, Options options = {});

  // Closes the listener, which ends the accept loop; once this returns, new connections are refused.
  // Relays already running go on until the server is destroyed. Fails only when closing the socket fails.
  Status Close();

  // Closes the listener and every client and target connection and joins the proxy's thread.
  ~Server();

  // The bound port (the one chosen by the system when Start was given port 0).
  std::uint16_t port() const;

  Server(Key, std::unique_ptr<Impl> impl);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

// --- the client protocol, as pure functions over the bytes received so far -------------------------------

inline constexpr std::uint8_t kVersion = 5;
inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kAddressIPv4 = 1;
inline constexpr std::uint8_t kAddressDomain = 3;
inline constexpr std::uint8_t kAddressIPv6 = 4;

inline constexpr std::uint8_t kReplySucceeded = 0;
inline constexpr std::uint8_t kReplyNotAllowed = 2;  // connection not allowed by ruleset
inline constexpr std::uint8_t kReplyRefused = 5;     // connection refused

enum class ParseState : std::uint8_t {
  incomplete,  // `size` is how many bytes in total must have arrived before parsing again
  complete,    // `size` is the length of the message
  rejected,    // the client is dropped without a reply
};

struct GreetingParse {
  ParseState state;
  std::size_t size = 0;
};

// Version 5, the number of methods and the method list (ignored: the answer is always "no authentication").
GreetingParse parseGreeting(std::span<const std::uint8_t> bytes);

struct Request {
  std::uint8_t address_type = 0;
  // Dotted IPv4 text, IPv6 text (an IPv4-mapped address as its IPv4 text), or the host name as sent.
  std::string host;
  std::uint16_t port = 0;
};

struct RequestParse {
  ParseState state;
  std::size_t size = 0;
  Request request = {};  // when complete
};

// Version (not checked), command (CONNECT only), reserved byte (not checked), address type 1, 3 or 4,
// the address and the port, most significant byte first.
RequestParse parseRequest(std::span<const std::uint8_t> bytes);

// The 10-byte answer to a request: version 5, the reply code, bound address 0.0.0.0 port 0.
std::array<std::uint8_t, 10> replyBytes(std::uint8_t code);

}  // namespace veyra::socks5
