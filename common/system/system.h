// The machine description sent with every registration: operating system, version, language, a stable
// machine id, the device model and every address of every network interface. Gathered once at start-up;
// nothing here fails: a piece that cannot be found is an empty text (the locale falls back to "EN").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace veyra::system {

struct Info {
  std::vector<std::string> UsedInterfaces;
  std::string Os;
  std::string OsVendor;
  std::string Arch;
  std::string MachineId;
  std::string OsVersion;
  std::string Locale;
  std::string DeviceModel;
  std::string DeviceType;
};

// Where the description is read from. The defaults are the system's own files; tests point them elsewhere.
struct Sources {
  std::string os_release = "/etc/os-release";  // falls back to /usr/lib/os-release when this default is absent
  std::string product_name = "/sys/class/dmi/id/product_name";
  std::string registry;  // the per-user key/value file; empty: RegistryPath()
};

Info CollectWelcome();
Info CollectWelcome(const Sources& sources);

// Every address of every interface (loopback and interfaces that are down included), without prefix
// length, interface by interface in the system's order.
std::vector<std::string> getUsedInterfaces();

// The "machine_id" value of the key "Software\Veyra" in the per-user registry file, trimmed; when there
// is none, a new random UUID (version 4) that is stored there and returned.
std::string getMachineID();
std::string getMachineID(const std::string& registry_path);

// PRETTY_NAME of os-release, a space, and the kernel release.
std::string getOsVersion();
std::string getOsVersion(const std::string& os_release_path);

// The DMI product name, trimmed; empty when absent.
std::string getDeviceModel();
std::string getDeviceModel(const std::string& product_name_path);

// Two upper-case letters from LC_ALL, else LC_MESSAGES, else LANG ("ru_RU.UTF-8" gives "RU"); "EN" when
// none is set or the language part is not two letters ("C", "POSIX").
std::string detectLocale();

// Whether `peer` (an IPv4 or IPv6 address text; a link-local one with its zone, "fe80::1%2" or
// "fe80::1%br-lan") is on the LAN side of this machine: inside the subnet of an up interface that holds no
// default route, or, link-local, on such an interface's link. Everything else is reached through a default
// route, on the WAN side. A core on a router serves its command API to the LAN side only.
bool onLanSide(std::string_view peer);

// The names of the interfaces that hold a default route, from the text of /proc/net/route and
// /proc/net/ipv6_route.
std::vector<std::string> defaultRouteInterfaces(std::string_view ipv4Routes, std::string_view ipv6Routes);

// The per-user registry file: $XDG_CONFIG_HOME/veyra/registry, else $HOME/.config/veyra/registry; empty
// when neither variable is set.
std::string RegistryPath();

// KEY=VALUE lines of an os-release file, with shell quoting removed; comments and blank lines skipped.
std::map<std::string, std::string> ParseOsRelease(std::string_view text);

// The architecture of this build, named as Go names it ("amd64", "arm64", "arm", "mipsle", "386").
std::string_view Arch();

}  // namespace veyra::system
