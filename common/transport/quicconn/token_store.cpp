/*
 * Keeps tokens in two levels of lists, with lookups by a linear scan over the few servers. Put
 * brings its server to the front and drops from the back of either list when a limit is passed;
 * Take leaves the server order as it is.
 */
#include "quicconn/token_store.h"

#include <algorithm>

namespace veyra::quicconn {

void TokenStore::Put(const std::string& server, std::vector<std::uint8_t> token) {
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Entry& e) { return e.server == server; });
  if (it == servers_.end()) {
    if (servers_.size() == kServers) servers_.pop_back();
    servers_.push_front(Entry{server, {}});
  } else {
    servers_.splice(servers_.begin(), servers_, it);
  }
  auto& tokens = servers_.front().tokens;
  tokens.push_front(std::move(token));
  if (tokens.size() > kPerServer) tokens.pop_back();
}

std::optional<std::vector<std::uint8_t>> TokenStore::Take(const std::string& server) {
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Entry& e) { return e.server == server; });
  if (it == servers_.end() || it->tokens.empty()) return std::nullopt;
  std::vector<std::uint8_t> token = std::move(it->tokens.front());
  it->tokens.pop_front();
  // A server whose last token is taken is erased, so it does not occupy one of the kServers
  // places.
  if (it->tokens.empty()) servers_.erase(it);
  return token;
}

std::size_t TokenStore::Count(const std::string& server) const {
  auto it = std::find_if(servers_.begin(), servers_.end(), [&](const Entry& e) { return e.server == server; });
  return it == servers_.end() ? 0 : it->tokens.size();
}

}  // namespace veyra::quicconn
