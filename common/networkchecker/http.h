// The checker's HTTP client: one GET at a time, a fresh connection for every request ("Connection: close",
// nothing reused), no proxy whatever the environment says, redirects not followed, and a total time limit
// per request. A request ends as soon as the final status line and headers are in; the body is never read.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace veyra::networkchecker {

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The final status of a GET of `url`; none when the request failed before a status arrived (no
  // connection, time limit, `stop` requested).
  std::optional<long> Get(const std::string& url, std::stop_token stop);

 private:
  struct Handles;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Handles> h_;
};

}  // namespace veyra::networkchecker
