// The core's SOCKS5 proxy: CONNECT only, no authentication, for devices on the local network and programs
// on this machine. Outgoing connections use the machine's normal network stack, so the capture device and
// the routing brain see them like any other traffic of the machine.
//
// One thread runs the listener and every client (asynchronous sockets on one io_context); a few more
// resolve host names. The proxy never opens connections to loopback, unspecified or link-local
// addresses: those would hand the local network this machine's loopback services (the core's command API
// among them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "base/result.h"

namespace veyra::socks5 {

// Whether a client address lies in one of the networks the proxy serves: 127.0.0.0/8, 10.0.0.0/8,
// 172.16.0.0/12, 192.168.0.0/16, ::1/128, fe80::/10. IPv4-mapped IPv6 addresses count as their IPv4 form.
bool isAllowedIP(const boost::asio::ip::address& client);

// Whether a CONNECT may reach a resolved target address: false for loopback (127.0.0.0/8, ::1), unspecified
// (0.0.0.0, ::) and link-local (169.254.0.0/16, fe80::/10) addresses, IPv4-mapped forms included.
bool isAllowedTarget(const boost::asio::ip::address& target);

struct Options {
  // Which resolved target addresses a CONNECT may reach; empty means isAllowedTarget. Called on the
  // proxy's thread.
  std::function<bool(const boost::asio::ip::address&)> target_allowed;
  // The proxy listens on every IPv4 interface.
  std::string listen_address = "0.0.0.0";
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
