// Address-validation tokens a server gave with NEW_TOKEN, kept per server: at most kPerServer tokens for
// each of at most kServers servers (the least recently used server is forgotten first). A token is used
// once: Take removes the newest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace veyra::quicconn {

class TokenStore {
 public:
  static constexpr std::size_t kServers = 5;
  static constexpr std::size_t kPerServer = 50;

  void Put(const std::string& server, std::vector<std::uint8_t> token);
  std::optional<std::vector<std::uint8_t>> Take(const std::string& server);
  std::size_t Count(const std::string& server) const;
  std::size_t Servers() const noexcept { return servers_.size(); }

 private:
  struct Entry {
    std::string server;
    std::list<std::vector<std::uint8_t>> tokens;  // newest first
  };
  std::list<Entry> servers_;  // most recently used first
};

}  // namespace veyra::quicconn
