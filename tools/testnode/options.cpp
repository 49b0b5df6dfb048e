/*
 * Turns the command line into an Options value and holds the help text. ParseOptions walks the
 * arguments once from left to right, splits each into a name and an optional value, handles the
 * switches first and then the flags that need a value, passing numbers and levels through the
 * small parsers above it. The first error ends the walk and comes back as text for the user, and a
 * repeated flag overwrites the earlier one. Rules that involve two flags are checked after the
 * walk, so the order of flags does not matter. Paths are stored without being opened.
 */
#include "testnode/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace veyra::testnode {
namespace {

// Accepts 0 to 86400 and keeps milliseconds: "0.25" gives 250 ms, while "0.0004" rounds to 0,
// which for --status-every means never.
Result<std::chrono::milliseconds> ParseSeconds(std::string_view name, std::string_view text) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check refuses trailing text such as "5s". from_chars also reads "nan" and "inf", and a
  // NaN would pass both range comparisons, hence isfinite.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0 ||
      seconds > 86400) {
    return Error::format("--{}: bad number of seconds {:?}", name, text);
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is checked on the wider type, since 65536 would become 0 in 16 bits. A minus sign
  // already fails in from_chars for an unsigned value.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return Error::format("--port: bad port {:?}", text);
  }
  return static_cast<std::uint16_t>(value);
}

Result<log::Level> ParseLevel(std::string_view text) {
  // Comparing with LevelName keeps the accepted spellings equal to the logger's own names; the
  // match is case-sensitive.
  for (const log::Level level : {log::Level::debug, log::Level::info, log::Level::warn, log::Level::error}) {
    if (text == log::LevelName(level)) return level;
  }
  return Error::format("--log-level: unknown level {:?}", text);
}

}  // namespace

Result<Options> ParseOptions(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Short options end up here as errors; main has already dealt with -h and -V.
    if (!arg.starts_with("--")) return Error::format("unexpected argument {:?}", arg);
    arg.remove_prefix(2);
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // The split is at the first '=', so "--cert=a=b" gives the value "a=b". "--pool=" gives a
    // value that is present but empty, which is not the same as no value and does not take the
    // next argument.
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }

    // Pointing at the chosen field lets all these switches share one value check and one
    // assignment below.
    bool* flag = nullptr;
    if (name == "echo") flag = &o.echo;
    else if (name == "no-welcome") flag = &o.no_welcome;
    else if (name == "zero-frame") flag = &o.zero_frame;
    else if (name == "stall-read") flag = &o.stall_read;
    else if (name == "no-ping-reply") flag = &o.no_ping_reply;
    // Handled apart from the others because it clears its field instead of setting it.
    if (name == "no-quic") {
      if (value) return Error("--no-quic takes no value");
      o.quic = false;
      continue;
    }
    if (flag != nullptr) {
      // "--echo=1" is refused here; with "--echo 1" the switch is set and the "1" then fails as an
      // unexpected argument.
      if (value) return Error::format("--{} takes no value", name);
      *flag = true;
      continue;
    }

    // Named before its value is looked for, so that an unknown switch is not reported as missing a value.
    static constexpr std::string_view kValueFlags[] = {"listen",    "port",        "cert",         "key",
                                                       "welcome-json", "status-json", "status-every", "close-after",
                                                       "pool",      "tun",         "dns-zone",     "head-log",
                                                       "log-level"};
    // A new value flag has to be added both to this list and to the chain of branches below.
    if (std::find(std::begin(kValueFlags), std::end(kValueFlags), name) == std::end(kValueFlags)) {
      return Error::format("unknown flag --{}", name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return Error::format("--{} needs a value", name);
      // The next argument is taken whatever it looks like, and ++i keeps the loop from reading it
      // again. With "--cert --key=k.pem" the certificate path becomes "--key=k.pem", the key stays
      // empty, and the check after the loop reports both as required.
      value = args[++i];
    }
    const std::string_view v = *value;
    if (name == "listen") {
      o.listen = v;
    } else if (name == "port") {
      auto port = ParsePort(v);
      if (!port) return port.error();
      o.port = *port;
    } else if (name == "cert") {
      o.cert = v;
    } else if (name == "key") {
      o.key = v;
    } else if (name == "welcome-json") {
      o.welcome_json = v;
    } else if (name == "status-json") {
      o.status_json = v;
    } else if (name == "status-every") {
      auto d = ParseSeconds(name, v);
      if (!d) return d.error();
      o.status_every = *d;
    } else if (name == "close-after") {
      auto d = ParseSeconds(name, v);
      if (!d) return d.error();
      o.close_after = *d;
    } else if (name == "pool") {
      o.pool = v;
    } else if (name == "tun") {
      // An empty name is how Options says that no TUN device is wanted, so accepting it would
      // silently drop the flag.
      if (v.empty()) return Error("--tun needs a device name");
      o.tun = v;
    } else if (name == "dns-zone") {
      o.dns_zone = v;
    } else if (name == "head-log") {
      o.head_log = v;
    } else if (name == "log-level") {
      auto level = ParseLevel(v);
      if (!level) return level.error();
      o.log_level = *level;
    } else {
      // Reached only by a name that is in kValueFlags but has no branch here.
      return Error::format("unknown flag --{}", name);
    }
  }
  // Testing for empty strings also catches "--cert=" given without a path.
  if (o.cert.empty() || o.key.empty()) return Error("--cert and --key are required");
  if (o.echo && !o.tun.empty()) return Error("--echo and --tun exclude each other");
  return o;
}

// Printed by main for --help and after a parse error. The defaults are written out by hand, so a
// change to one in Options has to be repeated in this text.
std::string Usage() {
  return R"(usage: veyra_testnode --cert=PEM --key=PEM [flags]

A node for tests: TLS on TCP port 443, the chunked-POST head to /sync/upload?sId=<uuid>, then frames both
ways; and QUIC on UDP port 443 (ALPN "h3"), frames both ways on the one stream the client opens.

  --listen=ADDR         address to listen on (default 0.0.0.0)
  --port=N              TCP port, and UDP port for QUIC (default 443)
  --no-quic             no QUIC listener
  --cert=PATH           certificate chain (PEM)
  --key=PATH            private key (PEM)
  --welcome-json=PATH   registration reply (JSON object); "interface_ip", "client_ip", "connect_id",
                        "server_time" and "node_name" are filled in unless the file sets them
  --pool=CIDR           tunnel addresses handed out, from the second host up (default 10.77.0.0/24)
  --status-json=PATH    data of pushed "status" commands (JSON object); re-read on SIGUSR1
  --status-every=SEC    push a "status" command this often on every connection (SIGUSR1: push now)
  --echo                send every packet of a registered client back to it
  --tun=NAME            forward the clients' packets through a TUN device of this name, which gets the
                        pool's first host as its address and the pool as its route; packets read from it
                        go to the client whose tunnel address is their destination (NAT is left to the
                        namespace: ip_forward and a MASQUERADE rule for the pool)
  --dns-zone=PATH       answer the clients' DNS queries (UDP port 53, any destination) from this zone
                        file; other names pass on like any packet. One entry a line:
                          NAME ADDRESS[:CC] ...   A records; CC is the country of that address, sent in
                                                  EDNS0 option 64769 with the answer
                          block NAME              NXDOMAIN
  --head-log=PATH       append every request head received to this file, byte for byte
  --log-level=LEVEL     debug, info, warn or error (default info); logs are JSON lines on stderr
  -h, --help            show this help and exit
  -V, --version         show the version and exit

Misbehaviour for tests:
  --no-welcome          never answer "welcome"
  --close-after=SEC     close every connection SEC seconds after its HTTP exchange
  --zero-frame          send a zero-length frame right after the welcome reply
  --stall-read          stop reading once the welcome is answered (the connection stays open)
  --no-ping-reply       leave keepalive pings unanswered
)";
}

}  // namespace veyra::testnode
