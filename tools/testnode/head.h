// The HTTP exchange that opens a chunked-POST connection: the client's request head, read line by line up
// to the empty line, and the node's reply head. After them both sides speak raw frames.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace veyra::testnode {

inline constexpr std::string_view kUploadPath = "/sync/upload";
// A request head longer than this is refused.
inline constexpr std::size_t kMaxHeadBytes = 16384;

inline constexpr std::string_view kOkReply =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Cache-Control: no-store\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";
inline constexpr std::string_view kNotFoundReply =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n"
    "\r\n";

// A random UUID in its canonical lower-case form: 8-4-4-4-12 hexadecimal digits, version 4, RFC 4122
// variant.
bool IsUuidV4(std::string_view text);

// True only for "POST /sync/upload?sId=<uuid v4> HTTP/1.1\r\n".
bool IsUploadRequestLine(std::string_view line);

// Every request head the node receives, appended byte for byte to a file, so that tests can check what
// a client sent.
class HeadLog {
 public:
  explicit HeadLog(std::string path) : path_(std::move(path)) {}
  // A no-op without a path; a file that cannot be written is reported once in the log.
  void Append(std::string_view head);

 private:
  const std::string path_;
  std::mutex mu_;
  bool failed_ = false;  // guarded by mu_
};

}  // namespace veyra::testnode
