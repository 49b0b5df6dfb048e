// The machine description.
#include "system/system.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <sstream>

#include "base/result.h"
#include "base/text.h"
#include "log/log.h"

namespace veyra::system {
namespace {

// Compared exactly with the text between the brackets, so the file's line reads [Software\Veyra]
// with one backslash.
constexpr std::string_view kRegistryKey = "Software\\Veyra";
constexpr std::string_view kMachineIdValue = "machine_id";

// Returns nullopt for a file that cannot be read and an empty string for an empty one. Copying an
// empty file sets the fail state on the output stream only, which is not checked.
std::optional<std::string> ReadWhole(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The lines are views into the caller's text and live only as long as it does. Blank lines are
// kept, and a final newline adds no extra one: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// ---- the per-user registry file ----
//
// An INI-like text: "[key]" lines open a key, "name=value" lines below it are its values. Lines that are
// neither are kept as they are when the file is rewritten.

bool IsSection(std::string_view line, std::string_view key) {
  // An empty key matches any bracketed line, which is how the callers notice that a new section
  // begins.
  const std::string_view t = TrimSpace(line);
  return t.size() >= 2 && t.front() == '[' && t.back() == ']' && (key.empty() || t.substr(1, t.size() - 2) == key);
}

// The name of a "name=value" line, or empty.
std::string_view ValueName(std::string_view line) {
  const auto eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : TrimSpace(line.substr(0, eq));
}

// Each heading switches the search on or off, and the first matching line under the key wins. The
// value is everything after the first '=', blanks included, so trimming is up to the caller.
std::optional<std::string> RegistryValue(std::string_view text, std::string_view key, std::string_view name) {
  bool inside = false;
  for (const std::string_view line : SplitLines(text)) {
    if (IsSection(line, {})) {
      inside = IsSection(line, key);
      continue;
    }
    if (inside && ValueName(line) == name) return std::string(line.substr(line.find('=') + 1));
  }
  return std::nullopt;
}

// The file text with `name` of `key` set to `value`; everything else kept.
std::string WithRegistryValue(std::string_view text, std::string_view key, std::string_view name,
                              std::string_view value) {
  const std::string entry = std::string(name) + "=" + std::string(value);
  std::vector<std::string> lines;
  for (const std::string_view line : SplitLines(text)) lines.emplace_back(line);

  // The index of the key's heading, kept so that a missing value can be inserted below it.
  std::optional<std::size_t> section;
  bool set = false;
  for (std::size_t i = 0; i < lines.size() && !set; ++i) {
    if (IsSection(lines[i], {})) {
      if (section) break;  // the key's section ended without the value
      if (IsSection(lines[i], key)) section = i;
      continue;
    }
    if (section && ValueName(lines[i]) == name) {
      lines[i] = entry;
      set = true;
    }
  }
  if (!set && section) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*section) + 1, entry);
  } else if (!set) {
    // A key not found is added at the end; from an empty text the result is just the heading and
    // the entry.
    lines.push_back("[" + std::string(key) + "]");
    lines.push_back(entry);
  }
  // Every line is written with a newline, so a last line that had none gains one.
  std::string out;
  for (const auto& line : lines) out.append(line).push_back('\n');
  return out;
}

// Creates the missing folders from the outermost inwards: "/a/b" makes "/a" first and then "/a/b".
// Folders that already exist keep their permissions.
Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return Error("no folder");
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string partial = dir.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error::format("mkdir {}: {}", partial, std::strerror(errno));
    }
  }
  // EEXIST is also what mkdir reports when a plain file has the name, so the final path is checked
  // to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error::format("{} is not a folder", dir);
  return {};
}

// Whole-file replacement through a temporary file of its own and a rename, permission bits 0600.
Status WriteAtomic(const std::string& path, std::string_view data) {
  // The temporary file sits beside the target because rename replaces a file atomically only
  // within one filesystem. mkostemp overwrites the X characters in place, so tmp then holds the
  // real name.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error::format("create {}: {}", tmp, std::strerror(errno));
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  int err = 0;
  // write may take only part of the data, so the loop goes on from what is done. An interrupted
  // call is repeated, and a call that writes nothing counts as EIO so that the loop cannot spin.
  while (err == 0 && done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // The data is flushed before the rename, so that the final name is not given to content still
  // waiting to reach the disk.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed after a failure too, but the first error is the one kept.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  // On any failure the target keeps its old content and the temporary file is removed.
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Error::format("write {}: {}", path, std::strerror(err));
  }
  return {};
}

// Formats 16 random bytes as 36 characters, or returns an empty string when the random generator
// fails, which getMachineID checks for.
std::string NewUuid() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  // The masks keep the random low bits and fix the high ones: 0xAB becomes 0x4B here, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 15]);
  }
  return out;
}

std::optional<std::string> ReadOsRelease(const std::string& path) {
  auto text = ReadWhole(path);
  // The second location is tried for the default path only, so a caller's own missing file is
  // reported as missing instead of being replaced by this machine's data.
  if (!text && path == Sources{}.os_release) text = ReadWhole("/usr/lib/os-release");
  return text;
}

// Reads and parses the file on each call. A missing file and a missing key both give an empty
// string.
std::string OsReleaseValue(const std::string& path, const std::string& key) {
  const auto text = ReadOsRelease(path);
  if (!text) return {};
  const auto values = ParseOsRelease(*text);
  const auto it = values.find(key);
  return it == values.end() ? std::string() : it->second;
}

}  // namespace

// Blank lines, comments and lines without a key are skipped, and a repeated key keeps its last
// value.
std::map<std::string, std::string> ParseOsRelease(std::string_view text) {
  std::map<std::string, std::string> values;
  for (const std::string_view raw : SplitLines(text)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string key(line.substr(0, eq));
    std::string_view v = line.substr(eq + 1);
    std::string value;
    // Quotes are removed only as a matching pair around the whole value; otherwise the text after
    // '=' is taken as it stands.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char quote = v.front();
      v = v.substr(1, v.size() - 2);
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Inside double quotes a backslash escapes $, ", \ and `.
        if (quote == '"' && v[i] == '\\' && i + 1 < v.size() && std::string_view("$\"\\`").find(v[i + 1]) != std::string_view::npos) {
          // Skips the backslash so that only the escaped character is added. Before any other
          // character the backslash stays: a\$b gives a$b, while a\nb is unchanged.
          ++i;
        }
        value.push_back(v[i]);
      }
    } else {
      value = std::string(v);
    }
    values[key] = std::move(value);
  }
  return values;
}

// Decided when the program is built, with the names Go uses for its architectures. A target
// outside the list, such as big-endian MIPS, gives an empty string.
std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__mips__) && defined(__MIPSEL__)
  return "mipsle";
#elif defined(__i386__)
  return "386";
#else
  return "";
#endif
}

// A variable set to nothing counts as unset. With neither variable the path is empty, and
// getMachineID can then neither read nor store an id.
std::string RegistryPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::string(xdg) + "/veyra/registry";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home) + "/.config/veyra/registry";
  return {};
}

// Returns the addresses grouped by interface, with loopback and inactive interfaces included, or
// an empty list when the system call fails.
std::vector<std::string> getUsedInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);

  // The system lists interfaces first (link entries), then the addresses of every family; addresses are
  // gathered per interface in the order the interfaces first appear. An IPv4 label ("eth0:1") belongs
  // to its interface.
  std::vector<std::pair<std::string, std::vector<std::string>>> interfaces;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    std::string name(ifa->ifa_name);
    if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) { return i.first == name; });
    // An interface is entered even when this entry has no IP address, because its first appearance
    // fixes its place in the order.
    if (it == interfaces.end()) it = interfaces.insert(interfaces.end(), {name, {}});
    if (ifa->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) it->second.emplace_back(text);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      if (::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text)) it->second.emplace_back(text);
    }
  }
  std::vector<std::string> addresses;
  for (auto& [name, addrs] : interfaces) {
    for (auto& a : addrs) addresses.push_back(std::move(a));
  }
  return addresses;
}

// Works on the text of the kernel's route tables. An interface with a default route in both
// families is listed once, IPv4 finds first.
std::vector<std::string> defaultRouteInterfaces(std::string_view ipv4Routes, std::string_view ipv6Routes) {
  std::vector<std::string> names;
  const auto add = [&](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  // "Iface Destination Gateway Flags RefCnt Use Metric Mask ...": destination and mask 00000000.
  std::istringstream v4{std::string(ipv4Routes)};
  for (std::string line; std::getline(v4, line);) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask && dest == "00000000" &&
        mask == "00000000")
      add(iface);
  }
  // "dest prefixlen src srcprefixlen nexthop metric refcnt use flags iface": ::/0, not on loopback (the
  // kernel keeps unreachable defaults there).
  std::istringstream v6{std::string(ipv6Routes)};
  for (std::string line; std::getline(v6, line);) {
    std::istringstream fields(line);
    std::string dest, prefix, src, srcPrefix, nexthop, metric, refcnt, use, flags, iface;
    if (fields >> dest >> prefix >> src >> srcPrefix >> nexthop >> metric >> refcnt >> use >> flags >> iface &&
        dest == std::string(32, '0') && prefix == "00" && iface != "lo")
      add(iface);
  }
  return names;
}

namespace {

// The address bytes of a socket address of the family (the system does not always set a netmask's).
std::span<const unsigned char> addressBytes(const sockaddr* sa, int family) {
  if (family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return {reinterpret_cast<const unsigned char*>(&in->sin_addr), 4};
  }
  return {reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr, 16};
}

}  // namespace

// True when the peer lies in the subnet of an active interface that carries no default route. Text
// that is not an address gives false, as does a failure to list the interfaces.
bool onLanSide(std::string_view peer) {
  // A link-local peer is on the link named by its zone ("fe80::1%br-lan", or the interface's index).
  std::string text(peer.substr(0, peer.find('%')));
  // "fe80::1%br-lan" splits into "fe80::1" and "br-lan". Without a percent sign both sizes are
  // equal and the zone is empty.
  std::string zone(peer.size() > text.size() ? peer.substr(text.size() + 1) : std::string_view{});
  // Sixteen bytes hold either family; an IPv4 address fills the first four.
  std::array<unsigned char, 16> want{};
  int family = AF_INET;
  if (::inet_pton(AF_INET, text.c_str(), want.data()) != 1) {
    family = AF_INET6;
    if (::inet_pton(AF_INET6, text.c_str(), want.data()) != 1) return false;
  }
  // Tests the ten fixed bits of fe80::/10: febf:: still belongs to it, fec0:: does not.
  const bool linkLocal = family == AF_INET6 && want[0] == 0xfe && (want[1] & 0xc0) == 0x80;
  unsigned index = 0;
  // The zone is an index only if the number takes up all of it, so "3" is converted and "br-lan"
  // stays a name. The separate check for an empty zone is needed because there the parser's end
  // equals the end of the text as well.
  if (linkLocal && std::from_chars(zone.data(), zone.data() + zone.size(), index).ptr == zone.data() + zone.size() &&
      !zone.empty()) {
    char name[IF_NAMESIZE] = {};
    // An index without an interface empties the zone, which the next check refuses.
    zone = ::if_indextoname(index, name) != nullptr ? name : "";
  }
  // The same link-local address can exist on several links, so without a zone the peer cannot be
  // placed.
  if (linkLocal && zone.empty()) return false;

  // The thread-self path shows the routes of the calling thread's own network namespace.
  const auto wan = defaultRouteInterfaces(ReadWhole("/proc/thread-self/net/route").value_or(""),
                                          ReadWhole("/proc/thread-self/net/ipv6_route").value_or(""));
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // A subnet needs both an address and a netmask, so entries lacking either are passed over.
    if (ifa->ifa_name == nullptr || ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || ifa->ifa_addr->sa_family != family) continue;
    std::string name(ifa->ifa_name);
    if (const auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    // Comes before both kinds of match, so a neighbour on the default route's interface is not on
    // the LAN side, whether it has a private or a link-local address.
    if (std::find(wan.begin(), wan.end(), name) != wan.end()) continue;
    // Interfaces commonly share the same link-local prefix, so comparing subnets would match the
    // wrong ones; the interface's name decides.
    if (linkLocal) {
      if (name == zone) return true;
      continue;
    }
    const auto addr = addressBytes(ifa->ifa_addr, family), mask = addressBytes(ifa->ifa_netmask, family);
    bool inside = true;
    for (std::size_t i = 0; i < addr.size() && inside; ++i) inside = (addr[i] & mask[i]) == (want[i] & mask[i]);
    if (inside) return true;
  }
  return false;
}

// Returns the stored id, or makes one and stores it. When storing fails the new id is still
// returned, but the next call will make another.
std::string getMachineID(const std::string& registry_path) {
  const auto text = ReadWhole(registry_path);
  if (text) {
    if (const auto value = RegistryValue(*text, kRegistryKey, kMachineIdValue)) {
      const std::string_view id = TrimSpace(*value);
      // A value of blanks only counts as missing and is replaced below.
      if (!id.empty()) return std::string(id);
    }
  }

  const std::string id = NewUuid();
  // Without random bytes nothing is written, so an empty id is never stored.
  if (id.empty()) return id;
  const auto slash = registry_path.rfind('/');
  // A path without a slash passes an empty folder, which MakeDirs refuses.
  if (auto made = MakeDirs(slash == std::string::npos ? std::string() : registry_path.substr(0, slash)); !made) {
    log::warn("cannot create registry key for machine_id", {log::Err(made.error())});
    return id;
  }
  // The text read above is the base for the rewrite, so other keys and values in the file survive.
  if (auto written = WriteAtomic(registry_path, WithRegistryValue(text.value_or(""), kRegistryKey, kMachineIdValue, id));
      !written) {
    log::warn("cannot write machine_id to registry", {log::Err(written.error())});
  }
  return id;
}

std::string getMachineID() { return getMachineID(RegistryPath()); }

// Joins the distribution's name and the kernel release. Either may be missing, and trimming
// removes the blank that is then left over.
std::string getOsVersion(const std::string& os_release_path) {
  std::string version = OsReleaseValue(os_release_path, "PRETTY_NAME");
  utsname u{};
  if (::uname(&u) == 0) version += " " + std::string(u.release);
  return std::string(TrimSpace(version));
}

std::string getOsVersion() { return getOsVersion(Sources{}.os_release); }

std::string getDeviceModel(const std::string& product_name_path) {
  const auto text = ReadWhole(product_name_path);
  return text ? std::string(TrimSpace(*text)) : std::string();
}

std::string getDeviceModel() { return getDeviceModel(Sources{}.product_name); }

// The first variable that is not empty decides, even when it names no language: LC_ALL=C gives
// "EN" without a look at LANG.
std::string detectLocale() {
  std::string value;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      value = v;
      break;
    }
  }
  if (value.empty()) {
    log::debug("locale: cannot read LC_ALL, LC_MESSAGES or LANG");
    return "EN";
  }
  // Cuts off territory, encoding and modifier: "de_DE.UTF-8" leaves "de", returned as "DE". "C"
  // and "POSIX" fail the test for two letters and end as "EN".
  std::string lang = value.substr(0, value.find_first_of("_.-@"));
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (lang.size() == 2 && letter(lang[0]) && letter(lang[1])) {
    // Clearing bit 0x20 turns a lower-case ASCII letter into its capital, 0x64 into 0x44, and
    // leaves capitals alone. It holds for letters only, which the check above guarantees.
    for (char& c : lang) c = static_cast<char>(c & ~0x20);  // ASCII upper case
    return lang;
  }
  return "EN";
}

// Gathers the fields one by one; a source that cannot be read leaves its field empty or at its
// default instead of failing the whole. The call can write to disk, because the first request for
// the machine id stores it.
Info CollectWelcome(const Sources& sources) {
  Info info;
  info.UsedInterfaces = getUsedInterfaces();
  info.Os = "linux";
  info.OsVendor = OsReleaseValue(sources.os_release, "NAME");
  info.Arch = std::string(Arch());
  // An empty registry path in the sources stands for the per-user default.
  info.MachineId = getMachineID(sources.registry.empty() ? RegistryPath() : sources.registry);
  info.OsVersion = getOsVersion(sources.os_release);
  info.Locale = detectLocale();
  info.DeviceModel = getDeviceModel(sources.product_name);
  // The same program runs on the home router once installed there (an OpenWrt system); it then serves the
  // router's LAN.
  info.DeviceType = OsReleaseValue(sources.os_release, "ID") == "openwrt" ? "router" : "pc";
  return info;
}

Info CollectWelcome() { return CollectWelcome(Sources{}); }

}  // namespace veyra::system
