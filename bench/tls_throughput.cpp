// End-to-end TLS transport throughput: floods a node running in echo mode with batches of 64 packets of
// 1400 bytes for a number of seconds and reports MB/s each way and the client process's CPU seconds per
// GB moved. Run it in the lab's client namespace against the test node:
//   ip netns exec veyra-client build/release/bench/tls_throughput <node ip> <node domain> [seconds]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "log/log.h"
#include "tcpclient/tcpclient.h"

namespace {

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <node ip> <node domain> [seconds] [port]\n", argv[0]);
    return 2;
  }
  const std::string ip = argv[1];
  const std::string domain = argv[2];
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const auto port = static_cast<std::uint16_t>(argc > 4 ? std::atoi(argv[4]) : 443);
  veyra::log::SetMinLevel(veyra::log::Level::warn);

  std::atomic<std::uint64_t> received{0};
  veyra::framereader::FnSink sink([&](veyra::transport::PacketBatch& batch) {
    std::uint64_t n = 0;
    for (const auto& p : batch) n += p.size();
    received += n;
    return veyra::Status{};
  });
  auto client = veyra::tcpclient::TcpClient::New(
      {}, ip, domain, "/sync/upload",
      [](std::string_view, std::string_view) -> veyra::Result<std::optional<nlohmann::json>> {
        return std::optional<nlohmann::json>{};
      },
      {.port = port});
  if (!client) {
    std::fprintf(stderr, "connect: %s\n", client.error().message().c_str());
    return 1;
  }
  (*client)->Attach(&sink);

  // The node starts forwarding (here: echoing) once the client has registered.
  if (auto w = (*client)->Call("welcome", nlohmann::json::object()); !w) {
    std::fprintf(stderr, "welcome: %s\n", w.error().message().c_str());
    return 1;
  }

  veyra::transport::PacketBatch batch;
  std::string payload(1400, 'x');
  payload[0] = 0x45;
  for (int i = 0; i < 64; ++i) batch.push_back(veyra::transport::Packet::Copy(std::string_view(payload)));

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + std::chrono::seconds(seconds);
  std::uint64_t sent = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (auto w = (*client)->Write(batch); !w) {
      std::fprintf(stderr, "write: %s\n", w.error().message().c_str());
      return 1;
    }
    sent += 64 * 1400;
  }
  // Let the echo catch up with what was sent (bounded).
  for (int i = 0; i < 200 && received.load() < sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;
  (*client)->Close();
  (void)(*client)->Wait();

  const double mb_sent = static_cast<double>(sent) / 1e6;
  const double mb_recv = static_cast<double>(received.load()) / 1e6;
  std::printf("seconds %.2f  sent %.1f MB/s  echoed %.1f MB/s  client CPU %.2f s  = %.2f CPU-s per GB moved (both ways)\n",
              wall, mb_sent / wall, mb_recv / wall, cpu, cpu / ((mb_sent + mb_recv) / 1000.0));
  return 0;
}
