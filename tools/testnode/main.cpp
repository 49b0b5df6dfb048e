// veyra_testnode: a node of our own for tests and the demo. See Usage() in options.cpp for the flags.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "buildsettings/build_settings.h"
#include "log/log.h"
#include "testnode/connection.h"
#include "testnode/dns.h"
#include "testnode/forwarder.h"
#include "testnode/options.h"
#include "testnode/pool.h"
#include "testnode/registration.h"
#include "testnode/server.h"
#include "testnode/tun.h"
#include "testnode/wire.h"
#include "quicconn/quicserver.h"

namespace {

using namespace veyra;
using namespace veyra::testnode;
namespace asio = boost::asio;

// Setup runs in dependency order, and each failing step logs one error and returns 1 before
// anything is served. The locals are destroyed in reverse, so an object must be declared after
// those it refers to: dns after zone and base, server after io and pool, quic after server.
int Run(const Options& options) {
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(options.cert, ec);
  // The key is loaded only when the chain loaded, so ec still holds the first failure when it is
  // logged.
  if (!ec) tls.use_private_key_file(options.key, asio::ssl::context::pem, ec);
  if (ec) {
    log::error("tls setup error", {{"error", ec.message()}});
    return 1;
  }

  // Without a file this stays an empty object, and BuildWelcome then supplies its five standard
  // keys itself.
  nlohmann::ordered_json welcome = nlohmann::ordered_json::object();
  if (!options.welcome_json.empty()) {
    auto loaded = LoadJsonObject(options.welcome_json);
    if (!loaded) {
      log::error("welcome reply error", {log::Err(loaded.error())});
      return 1;
    }
    welcome = std::move(*loaded);
  }
  StatusData status(options.status_json);
  // This first load gives the status data a value before any push can read it. A bad file ends the
  // start here, while the same failure on a later SIGUSR1 is only logged.
  if (Status loaded = status.Reload(); !loaded) {
    log::error("status data error", {log::Err(loaded.error())});
    return 1;
  }
  auto range = ParsePool(options.pool);
  if (!range) {
    log::error("pool error", {log::Err(range.error())});
    return 1;
  }
  // Leases keep a pointer to the pool, so it stands before io and server, which are destroyed
  // first.
  AddressPool pool(*range);
  HeadLog head_log(options.head_log);
  std::unique_ptr<Forwarder> base;
  if (options.tun.empty()) {
    base = std::make_unique<ReflectForwarder>(options.echo);
  } else {
    auto tun = TunForwarder::Open(options.tun, *range);
    if (!tun) {
      log::error("tun forwarder error", {log::Err(tun.error())});
      return 1;
    }
    base = std::move(*tun);
  }
  // Both live outside the block because the DNS forwarder is built on zone and base and is used
  // until the end of Run.
  std::optional<Zone> zone;
  std::unique_ptr<Forwarder> dns;
  if (!options.dns_zone.empty()) {
    auto loaded = Zone::Load(options.dns_zone);
    if (!loaded) {
      log::error("dns zone error", {log::Err(loaded.error())});
      return 1;
    }
    zone.emplace(std::move(*loaded));
    dns = std::make_unique<DnsForwarder>(*base, *zone);
  }
  // With a zone the DNS forwarder stands in front of base; without one the node uses base
  // directly.
  Forwarder& forwarder = dns ? *dns : *base;
  NodeContext node{options, tls, pool, forwarder, welcome, status, head_log};

  // The hint 1 says that a single thread runs this context, which is the io.run() call below.
  asio::io_context io(1);
  Server server(io, node);
  if (Status listening = server.Listen(); !listening) {
    log::error("listen error", {log::Err(listening.error())});
    return 1;
  }
  // QUIC on the same port over UDP, with the same certificate; its connections join the node's set.
  std::unique_ptr<quicconn::QuicServer> quic;
  if (options.quic) {
    auto cred = quicconn::Credentials::Server(options.cert, options.key);
    if (!cred) {
      log::error("quic setup error", {log::Err(cred.error())});
      return 1;
    }
    quicconn::Settings settings;
    settings.keepAlive = std::chrono::milliseconds(0);
    settings.peerBidiStreams = 1;
    // HTTP/3 software opens its three control streams before anything else; they are granted and their
    // bytes dropped, so that such peers get as far as the frame stream.
    settings.peerUniStreams = 3;
    // The callback holds a reference to server, so the listener must be gone before server is. It
    // may be called from another thread, which is allowed because Adopt only posts to the server's
    // strand.
    auto listening = quicconn::QuicServer::Listen(
        options.listen, options.port, std::move(*cred), settings,
        [&server](std::shared_ptr<quicconn::QuicConn> conn, std::string peer_ip) {
          server.Adopt(std::make_unique<QuicWire>(std::move(conn)), std::move(peer_ip));
        });
    if (!listening) {
      log::error("listen error", {log::Err(listening.error())});
      return 1;
    }
    quic = std::move(*listening);
    log::info("listening", {{"port", options.port}, {"transport", "quic"}});
  }
  // Start only posts its work, so the first TCP accept is armed once run() executes it. run() then
  // blocks until the server has given up its work guard and no handler is left.
  server.Start();
  io.run();
  quic.reset();
  log::info("stopped");
  return 0;
}

}  // namespace

// The exit status is 0 for help, version or a normal stop, 1 for a failed setup or an exception,
// and 2 for a bad command line.
int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // These are looked for ahead of the real parsing, so "--port=0 --help" prints the help instead
  // of a port error. The first match wins, even where the word stands as another flag's value.
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage().c_str(), stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("veyra_testnode %.*s\n", int(buildsettings::kVersion.size()), buildsettings::kVersion.data());
      return 0;
    }
  }

  // Logs are JSON lines on stderr, one event per line.
  log::SetConsole(false);
  const log::SinkHandle sink = log::AddJsonSink([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });

  auto options = ParseOptions(args);
  if (!options) {
    std::fprintf(stderr, "veyra_testnode: %s\n\n%s", options.error().message().c_str(), Usage().c_str());
    return 2;
  }
  log::SetMinLevel(options->log_level);
  // Writing to a socket whose peer has closed would otherwise kill the process; with the signal
  // ignored the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);

  // Some Asio calls without an error_code, such as building the signal set, report failure by
  // throwing.
  try {
    return Run(*options);
  } catch (const std::exception& e) {
    log::error("test node failed", {{"error", e.what()}});
    return 1;
  }
}
