// The core's local command API: plain HTTP, one path "/cmd", one JSON envelope {"cmd": ..., "data": ...}
// per request and one JSON reply value per request. The server owns the listener and the envelope; the
// commands themselves come from the core through a `Handler`.
//
// Only the machine itself and the local networks may drive the core, and never a web page: requests from
// other addresses, with a Host that is neither an IP literal nor "localhost", or with the headers that
// browsers add (Origin, Referer, Sec-Fetch-Site) are answered 403 before any command runs.
#pragma once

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

// Runs one command and returns its reply value as JSON text without the final line feed ("null",
// {"error":"..."}, an object, ...). Called on the request's own thread, so several calls may run at once;
// it may block for a long time.
using Handler = std::function<std::string(const Request&)>;

struct Options {
  std::uint16_t port = 52789;
  // "::" listens on every local address, IPv4 and IPv6; without IPv6 on the machine it falls back to
  // 0.0.0.0. Any other value is one address to listen on.
  std::string listen_address = "::";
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

// A Host header value that a page served from some domain cannot produce: an IPv4 literal, an IPv6
// literal in brackets or "localhost" (any case), each optionally followed by ":" and a port.
bool isAllowedHost(std::string_view host);

// Why a request with these headers is refused, or nullopt when the headers are acceptable: a Host that
// isAllowedHost rejects (no Host at all is fine), or any Origin, Referer or Sec-Fetch-Site header.
std::optional<std::string_view> refuseReason(const boost::beast::http::fields& headers);

}  // namespace veyra::cmdapi
