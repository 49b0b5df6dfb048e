// Runs a transport client (post: TcpClient, quic: QuicClient) from the lab's client namespace against a test
// node. Modes:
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
#include "tcpclient/tcpclient.h"

using namespace veyra;

namespace {

int Fail(const std::string& why) {
  std::fprintf(stderr, "FAIL: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return Fail("usage: link_probe post|quic session|eof|refused DOMAIN IP");
  const std::string kind = argv[1], mode = argv[2], domain = argv[3], ip = argv[4];
  if (kind != "post" && kind != "quic") return Fail("unknown transport " + kind);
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
  auto onCommand = [&](std::string_view cmd, std::string_view data) -> Result<std::optional<nlohmann::json>> {
    std::lock_guard lock(mu);
    if (cmd == "welcome") welcome = std::string(data);
    cv.notify_all();
    return std::optional<nlohmann::json>{};
  };
  auto dial = [&]() -> Result<std::unique_ptr<transport::Transport>> {
    if (kind == "post") {
      auto link = tcpclient::TcpClient::New({}, ip, domain, "/sync/upload", onCommand);
      if (!link) return link.error();
      return std::unique_ptr<transport::Transport>(std::move(*link));
    }
    auto link = transport::QuicClient::New({}, ip, domain, onCommand);
    if (!link) return link.error();
    return std::unique_ptr<transport::Transport>(std::move(*link));
  };
  auto client = dial();
  auto registered = [&]() -> Status {
    if (auto s = (*client)->Call("welcome", nlohmann::json{{"os", "linux"}}); !s) return Error::wrap("welcome", s.error());
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return !welcome.empty(); })) return Error("no welcome reply");
    return {};
  };

  if (mode == "refused") {
    if (client) return Fail("connected to a node whose certificate should not verify");
    const std::string& msg = client.error().message();
    if (msg.rfind("conn error: ", 0) != 0 || msg.find("verify") == std::string::npos) return Fail("error: " + msg);
    std::printf("refused: %s\n", msg.c_str());
    return 0;
  }
  if (!client) return Fail("connect: " + client.error().message());
  (*client)->Attach(&sink);

  if (mode == "eof") {
    // A QUIC stream carries nothing before its first frame: the node learns of it with the registration.
    if (kind == "quic") {
      if (auto st = registered(); !st) return Fail(st.error().message());
    }
    const Status end = (*client)->Wait();
    if (end.ok() || end.error().message() != "EOF") return Fail("end: " + (end.ok() ? "none" : end.error().message()));
    std::printf("eof: %s\n", end.error().message().c_str());
    return 0;
  }

  if (auto st = registered(); !st) return Fail(st.error().message());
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
