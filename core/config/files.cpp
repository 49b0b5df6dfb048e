// The storage folder and whole-file access to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "config/paths.h"
#include "log/log.h"

namespace veyra::config {
namespace {

// Takes err by value, so a caller can save errno before clean-up calls such as close and unlink
// overwrite it.
Error SysError(std::string_view op, const std::string& path, int err) {
  return Error::format("{} {}: {}", op, path, std::strerror(err));
}

// An unset variable and one set to nothing both come back as an empty view. The view points into
// the environment itself, so it holds only until that variable is changed.
std::string_view Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string_view(v) : std::string_view();
}

// mkdir -p with permission bits 0777 (before the umask).
Status MakeDirs(const std::string& dir) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" gives "/a", then "/a/b" once find
    // returns npos, which also ends the loop.
    pos = dir.find('/', pos + 1);
    partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) return SysError("mkdir", partial, errno);
  }
  // mkdir reports EEXIST for a plain file too, so the last element is checked here. stat follows
  // links, so a link to a folder passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return SysError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return {};
}

// Writes the whole file through a temporary file and a rename, so that a crash or a full disk never
// leaves a half-written file in place of the old one.
Status WriteWhole(const std::string& path, std::string_view data) {
  // A unique temporary name per write, so that two writers of one file never share a temporary file.
  std::string tmp = path + ".XXXXXX";
  // mkostemp fills in the X characters inside tmp, so later calls use the real name. The file sits
  // beside its target because rename cannot cross file systems.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return SysError("open", tmp, errno);
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < data.size()) {
    // write may accept fewer bytes than offered: if 4096 of 10000 go out, the next round offers
    // 5904 from offset 4096. Empty data skips the loop and yields an empty file.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return SysError("write", tmp, err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that the final name does not point to content still
  // missing from the disk after a crash.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("write", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, err);
  }
  return {};
}

}  // namespace

Result<std::string> StorageFolderFromEnv() {
  // APPDATA first (the name the service's programs share), then the XDG configuration folder.
  std::string base(Env("APPDATA"));
  if (base.empty()) base = Env("XDG_CONFIG_HOME");
  // HOME is tested first, since an empty one would turn the base into "/.config".
  if (base.empty() && !Env("HOME").empty()) base = std::string(Env("HOME")) + "/.config";
  if (base.empty()) return Error("APPDATA is empty");
  return CleanPath(base + "/Veyra");
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    // Each element is a view into path, so nothing is copied until the join. The last one ends at
    // path.size(), and i = j + 1 then stops the loop.
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // ".." removes the name before it. With none left, a relative path keeps it ("a/../../b"
      // becomes "../b") and a rooted one drops it ("/../a" becomes "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

Store::Store(std::string sealing_key) : key_(std::move(sealing_key)) {}

std::string Store::path(std::string_view name) const { return CleanPath(dir_ + "/" + std::string(name)); }

// Sets the dir_ that path() builds on, so it has to run before files are read or written. dir_
// stays set even when creating the folder fails.
Status Store::openFolder() {
  auto folder = StorageFolderFromEnv();
  if (!folder) return folder.error();
  dir_ = std::move(*folder);
  log::info("init config", {{"storagePath", dir_}});
  if (auto made = MakeDirs(dir_); !made) return Error::wrap("make storage error", made.error());
  return {};
}

// A missing file is an error, while an empty one gives an empty string. Core::restoreState relies
// on the error to start paused.
Result<std::string> Store::ReadFile(std::string_view name) const {
  const std::string full = path(name);
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Error::wrap(fmt::format("read file {:?} error", full), SysError("open", full, errno));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error::wrap(fmt::format("read file {:?} error", full), SysError("read", full, err));
    }
    // Only a zero count means end of file; a short read just goes round again.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

// Replaces the whole content, never appends. With two writers of one name, the last rename wins.
Status Store::WriteFile(std::string_view name, std::string_view data) const {
  if (auto written = WriteWhole(path(name), data); !written) {
    return Error::wrap("save config error", written.error());
  }
  return {};
}

}  // namespace veyra::config
