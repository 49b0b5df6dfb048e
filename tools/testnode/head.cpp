/*
 * Recognises the one accepted upload request line, down to the form of its UUID, and appends
 * request heads to a log file.
 */
#include "testnode/head.h"

#include <fstream>

#include "log/log.h"

namespace veyra::testnode {

bool IsUuidV4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // With the dashes counted, index 14 is the version digit and index 19 the variant digit.
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

bool IsUploadRequestLine(std::string_view line) {
  constexpr std::string_view kPrefix = "POST /sync/upload?sId=";
  constexpr std::string_view kSuffix = " HTTP/1.1\r\n";
  if (!line.starts_with(kPrefix) || !line.ends_with(kSuffix)) return false;
  // Prefix and suffix cannot overlap in a matching line, so both can be cut off and exactly the id
  // remains.
  line.remove_prefix(kPrefix.size());
  line.remove_suffix(kSuffix.size());
  return IsUuidV4(line);
}

void HeadLog::Append(std::string_view head) {
  if (path_.empty()) return;
  std::lock_guard lock(mu_);
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  out.flush();
  // A failed open leaves the stream in error too, so this one check covers opening, writing and
  // flushing.
  if (!out && !failed_) {
    failed_ = true;
    log::error("head log write error", {{"path", path_}});
  }
}

}  // namespace veyra::testnode
