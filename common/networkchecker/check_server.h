// A stand-in for the three check pages in tests: one plain HTTP/1.1 server listening on 127.0.0.1,
// 127.0.0.2 and 127.0.0.3 at the same port, so each check host is a loopback address of its own. Every
// request is recorded on arrival and then held until the test allows it, which lets a test step the
// checker pass by pass; the answer is chosen by path when the request is let through.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veyra::networkchecker::testing {

struct Reply {
  enum class Kind {
    answer,      // status line, headers and the whole body, then the connection is closed
    close,       // the connection is closed without a word
    stall,       // nothing is sent until the client gives up
    stallBody,   // status line and headers go out, the body stops short and then nothing more comes
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::string headers;  // extra header lines, each ending in "\r\n"
  std::string body;
};

struct Request {
  int host = -1;  // 0, 1, 2 for 127.0.0.1, .2, .3
  std::string path;
  friend bool operator==(const Request&, const Request&) = default;
};

class CheckServer {
 public:
  CheckServer();
  ~CheckServer();
  CheckServer(const CheckServer&) = delete;
  CheckServer& operator=(const CheckServer&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::array<std::string, 3> hosts() const { return {"127.0.0.1", "127.0.0.2", "127.0.0.3"}; }

  // The answer for `path` from now on; paths without one get 404.
  void Set(const std::string& path, Reply reply);
  // Lets `n` more held requests through, in arrival order.
  void Allow(std::size_t n);
  // Waits until `n` requests have arrived (a minute at most, so a broken test ends) and returns them all.
  std::vector<Request> WaitRequests(std::size_t n);

 private:
  void acceptLoop();
  void serve(int fd, int host);
  bool waitReadable(int fd);

  std::array<int, 3> listeners_{-1, -1, -1};
  int wake_ = -1;  // eventfd, written once at shutdown
  std::uint16_t port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::size_t allowed_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> handlers_;

  std::jthread acceptor_;
};

}  // namespace veyra::networkchecker::testing
