// Runs sessions of the real session engine over the real TLS transport against a test node, with a capture
// device that accepts everything (the tunnel is not paused), and prints one JSON line per session.
//
// usage: session_probe DOMAIN IP SESSIONS     (APPDATA names the storage folder)
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "buildsettings/build_settings.h"
#include "config/config.h"
#include "engine/core.h"
#include "engine/fakes.h"
#include "log/log.h"

using namespace veyra;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: session_probe DOMAIN IP SESSIONS\n");
    return 2;
  }
  const std::string domain = argv[1], ip = argv[2];
  const int sessions = std::stoi(argv[3]);

  // Standard output carries the results only; the log goes to standard error.
  log::SetConsole(false);
  auto sink = log::AddJsonSink([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  config::Store store{std::string(buildsettings::kSealingKey)};
  if (auto st = store.Init(); !st) {
    std::fprintf(stderr, "init: %s\n", st.error().message().c_str());
    return 1;
  }
  if (auto st = store.WriteFile("run.fl", "1"); !st) return 1;
  store.Modify([&](config::Config& c) { c.UseNode = {domain, ip, "NL"}; });

  engine::Deps deps = engine::Deps::Defaults(store);
  deps.serveApi = false;
  deps.installLogger = false;
  std::stop_source stop;
  auto core = engine::Core::New(stop.get_token(), std::make_unique<engine::testing::FakeTun>(), system::CollectWelcome(),
                                std::move(deps));
  if (!core) return 1;
  for (int i = 1; i <= sessions; ++i) {
    if (auto st = (*core)->PreloadBestNode(); !st) return 1;
    auto st = (*core)->Run();
    nlohmann::json line{{"session", i},
                        {"error", st ? "" : st.error().message()},
                        {"quarantined", (*core)->quarantineList().Contains(domain)}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
  }
  return 0;
}
