// Runs QuicClient from the lab's client namespace against a test node. Modes:
//   session DOMAIN IP   register ("welcome" answered with an interface_ip), ping answered, clean close
//   eof DOMAIN IP       the node closes the link: Wait returns the end of stream
//   refused DOMAIN IP   New fails with "conn error: ..." naming the certificate check
// Exit 0 when the behaviour was seen; prints what went wrong otherwise.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "log/log.h"
#include "quicclient/quicclient.h"

using namespace veyra;

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return Fail("usage: quicclient_probe session|eof|refused DOMAIN IP");
  const std::string mode = argv[1], domain = argv[2], ip = argv[3];
  log::SetConsole(false);

  std::mutex mu;
  std::condition_variable cv;
  std::string welcome;
  int pings = 0;
  framereader::FnSink sink([&](transport::PacketBatch& batch) {
    std::lock_guard lock(mu);
    for (const auto& p : batch) pings += p.text() == "ping";
    cv.notify_all();
    return Status{};
  });
  auto client = transport::QuicClient::New(
      {}, ip, domain, [&](std::string_view cmd, std::string_view data) -> Result<std::optional<nlohmann::json>> {
        std::lock_guard lock(mu);
        if (cmd == "welcome") welcome = std::string(data);
        cv.notify_all();
        return std::optional<nlohmann::json>{};
      });

  if (mode == "refused") {
    if (client) return Fail("connected to a node whose certificate should not verify");
    const std::string& msg = client.error().message();
    if (msg.rfind("conn error: ", 0) != 0 || msg.find("verify") == std::string::npos) return Fail("error: " + msg);
    std::printf("refused: %s\n", msg.c_str());
    return 0;
  }
  if (!client) return Fail("connect: " + client.error().message());
  (*client)->Attach(&sink);

  // The stream carries nothing before the first frame: the node learns of it with the registration.
  if (auto s = (*client)->Call("welcome", nlohmann::json{{"os", "linux"}}); !s) return Fail("welcome: " + s.error().message());
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return !welcome.empty(); })) return Fail("no welcome reply");
  }
  if (mode == "eof") {
    const Status end = (*client)->Wait();
    if (end.ok() || end.error().message() != "EOF") return Fail("end: " + (end.ok() ? "none" : end.error().message()));
    std::printf("eof: %s\n", end.error().message().c_str());
    return 0;
  }
  const auto reply = nlohmann::json::parse(welcome, nullptr, false);
  if (!reply.is_object() || !reply.contains("interface_ip")) return Fail("welcome reply: " + welcome);
  if (auto s = (*client)->Write({transport::Packet::Copy(std::string_view("ping"))}); !s) {
    return Fail("ping: " + s.error().message());
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return pings > 0; })) return Fail("no ping answer");
  }
  (*client)->Close();
  if (auto end = (*client)->Wait(); !end) return Fail("wait after close: " + end.error().message());
  std::printf("session: interface_ip %s, ping answered\n", reply["interface_ip"].get<std::string>().c_str());
  return 0;
}
