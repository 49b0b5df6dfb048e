// Runs the core's SOCKS5 proxy with its product settings (every IPv4 interface, the default target
// checks) on the port given, until SIGTERM or SIGINT. Every log event goes to stdout as one JSON line.
// Exit 0 after a clean stop; 1 when the proxy cannot start.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "socks5/socks5.h"

using namespace veyra;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: socks5_probe PORT\n");
    return 1;
  }
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port %s\n", argv[1]);
    return 1;
  }

  // Block the stop signals before the proxy's thread starts, so that it inherits the mask and only
  // sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  log::SetConsole(false);
  auto sink = log::AddJsonSink([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });

  auto server = socks5::Server::Start(static_cast<std::uint16_t>(port));
  if (!server) {
    std::fprintf(stderr, "start: %s\n", server.error().message().c_str());
    return 1;
  }
  int sig = 0;
  sigwait(&stop, &sig);
  server->reset();
  return 0;
}
