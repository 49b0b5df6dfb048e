// Test helper run inside a network namespace: FetchAndDecode of one domain with the build's sealing key.
// Usage: bootstrapdns_fetch_probe DOMAIN DOH_URL_1 DOH_URL_2
// Prints "ok" and one opened line per output line, or "error: " and the error text.
#include <cstdio>

#include "bootstrapdns/bootstrapdns.h"
#include "buildsettings/build_settings.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DOMAIN DOH_URL_1 DOH_URL_2\n", argv[0]);
    return 2;
  }
  using namespace veyra;
  auto lines = bootstrapdns::FetchAndDecode(argv[1], buildsettings::kSealingKey, {argv[2], argv[3]});
  if (!lines) {
    std::printf("error: %s\n", lines.error().message().c_str());
    return 0;
  }
  std::printf("ok\n");
  for (const auto& line : *lines) std::printf("%s\n", line.c_str());
  return 0;
}
