// Command-line flags of the test node.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "log/log.h"

namespace veyra::testnode {

struct Options {
  std::string listen = "0.0.0.0";
  std::uint16_t port = 443;
  bool quic = true;          // also listen for QUIC on the same port number over UDP
  std::string cert;          // PEM certificate chain
  std::string key;           // PEM private key
  std::string welcome_json;  // registration reply to send (JSON object); empty: built-in fields only
  std::string status_json;   // "status" data to push (JSON object); re-read on SIGUSR1
  std::chrono::milliseconds status_every{0};  // push "status" this often; 0: never (SIGUSR1 still pushes)
  std::string pool = "10.77.0.0/24";          // tunnel addresses; the first host is the node's own
  std::string head_log;                       // every request head received is appended here raw
  bool echo = false;           // send every packet of a registered client back to it
  std::string tun;             // forward through a TUN device of this name; empty: reflect or drop
  std::string dns_zone;        // answer the clients' DNS queries from this zone file
  bool no_welcome = false;     // never answer "welcome"
  bool zero_frame = false;     // send a zero-length frame right after the welcome reply
  bool stall_read = false;     // stop reading once the welcome has been answered
  bool no_ping_reply = false;  // leave keepalive pings unanswered
  std::chrono::milliseconds close_after{0};   // close each connection this long after its HTTP exchange
  log::Level log_level = log::Level::info;
};

// Flags are "--name=value", "--name value" or a bare "--name" for switches. `args` excludes the program
// name. "--help" and "--version" are not handled here.
Result<Options> ParseOptions(std::span<const std::string_view> args);

std::string Usage();

}  // namespace veyra::testnode
