// The core's local command API: plain HTTP, one path "/cmd", one JSON envelope {"cmd": ..., "data": ...}
// per request and one JSON reply value per request. The server owns the listener and the envelope; the
// commands themselves come from the core through a `Handler`.
//
// Only the machine itself (a desktop core) or also its local networks (a core on a router) may drive the
// core, and never a web page. A connection from any other peer is closed as it is accepted, before a byte
// is read; requests with a Host that is neither an IP literal nor "localhost", or with the headers that
// browsers add (Origin, Referer, Sec-Fetch-Site) are answered 403 before any command runs.
//
// Outsiders that may not drive the core can still reach the port, so the server spends nothing per
// connection but a small session on one I/O thread, limits how many connections a peer and all peers
// together may hold, how long each part of a request may take, and how many body bytes it buffers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include "base/result.h"

namespace veyra::cmdapi {

struct Request {
  std::string cmd;                  // "cmd"; empty when the key is absent
  std::optional<std::string> data;  // the exact JSON text of "data"; nullopt when the key is absent
};

// What a command answers: its reply value as JSON text without the final line feed ("null",
// {"error":"..."}, an object, ...), and what is to happen only once the client has it.
struct Reply {
  Reply(std::string text) : body(std::move(text)) {}  // NOLINT(google-explicit-constructor): a plain answer
  Reply(const char* text) : body(text) {}             // NOLINT(google-explicit-constructor)

  std::string body;
  // Runs once on the server's I/O thread when the reply has been written, or could not be (the client went
  // away, the write's time limit passed); not when the server stops first. For what must not come before
  // the answer, such as ending the process. Must return at once.
  std::function<void()> afterWrite;
};

// Runs one command and returns its reply. Called on one of the server's handler threads, so several calls
// may run at once; it may block for a long time (it then holds one handler thread).
using Handler = std::function<Reply(const Request&)>;

// Who the core serves.
enum class Audience {
  machine,  // a desktop core: programs on the same machine only (the GUI finds it at 127.0.0.1)
  lan,      // a core on a router: also the private ranges of its LAN, never the WAN side
};

struct Limits {
  std::size_t connectionsPerPeer = 8;  // open connections of one peer address
  std::size_t connections = 64;        // open connections in total; more are closed as they come
  std::chrono::milliseconds idle{30000};  // waiting for the first byte of a request, the first one included
  std::chrono::milliseconds head{10000};  // from that byte to the end of the request head
  std::chrono::milliseconds body{30000};  // reading the body
  std::chrono::milliseconds write{30000};  // writing a reply
  std::size_t bodyBytes = 32 * 1024 * 1024;  // request bodies buffered at once, over all connections
  std::size_t handlerThreads = 4;
};

struct Options {
  std::uint16_t port = 52789;
  // Empty: 127.0.0.1 for Audience::machine, "::" for Audience::lan. "::" listens on every local address,
  // IPv4 and IPv6; without IPv6 on the machine it falls back to 0.0.0.0. Any other value is one address
  // to listen on.
  std::string listen_address;
  Audience audience = Audience::machine;
  // For Audience::lan: whether this peer is on the WAN side, reached through the default route rather than
  // inside a LAN subnet. Empty: no peer is.
  std::function<bool(const boost::asio::ip::address& peer)> wan_side;
  Limits limits;
};

class Server {
 public:
  // Binds and starts serving. Fails with "listen error: <cause>" when the address cannot be listened on.
  static Result<std::unique_ptr<Server>> Start(Handler handler, Options options = {});

  // Stops listening, closes every open connection and joins every thread. A handler still running is
  // waited for.
  ~Server();

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the chosen one when Options::port was 0).
  std::uint16_t port() const;

 private:
  struct Impl;
  struct PassKey {
    explicit PassKey() = default;
  };

 public:
  Server(PassKey, std::unique_ptr<Impl> impl);  // through Start only

 private:
  std::unique_ptr<Impl> impl_;
};

// The request body: its first JSON value must be an object; "cmd" must be a string (null or absent: empty);
// "data" may be any JSON value and is kept as its exact bytes; other keys and anything after the first
// value are ignored. For a repeated key the last one counts.
Result<Request> DecodeEnvelope(std::string_view body);

// Loopback and the private ranges: 127.0.0.0/8, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, ::1, fe80::/10;
// IPv4-mapped IPv6 addresses are judged as IPv4.
bool isAllowedClient(const boost::asio::ip::address& address);

// Whether a peer may drive the core: loopback always; for Audience::lan also isAllowedClient peers whose
// connection did not arrive on the WAN side. A neighbour on the WAN link has a private or link-local
// address too, which is why the side counts and not the address alone.
bool isAllowedPeer(Audience audience, const boost::asio::ip::address& peer, bool arrivedOnWanSide);

// A Host header value that a page served from some domain cannot produce: an IPv4 literal, an IPv6
// literal in brackets or "localhost" (any case), each optionally followed by ":" and a port.
bool isAllowedHost(std::string_view host);

// Why a request with these headers is refused, or nullopt when the headers are acceptable: a Host that
// isAllowedHost rejects (no Host at all is fine), or any Origin, Referer or Sec-Fetch-Site header.
std::optional<std::string_view> refuseReason(const boost::beast::http::fields& headers);

}  // namespace veyra::cmdapi
