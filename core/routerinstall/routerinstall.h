// Installing the core on the home router (an OpenWrt device) over SSH: log in as root with a password,
// find the router's processor architecture, fetch the matching build and its checksum from the download
// site, copy it to the router, install the service script, (re)start the service and wait until the new
// core answers on the LAN.
//
// The router's host key is pinned on first use in a known-hosts file of our own; a later connection that
// presents another key is refused. The password is used for the login only: it is never logged, stored or
// put into an error text.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace veyra::routerinstall {

inline constexpr std::string_view kRouterHost = "192.168.1.1";
inline constexpr int kRouterPort = 22;
inline constexpr std::string_view kUploadPath = "/tmp/veyra";
inline constexpr std::string_view kProgramPath = "/usr/bin/veyra";
inline constexpr std::string_view kScriptPath = "/etc/init.d/veyra";
inline constexpr int kCorePort = 52789;  // the installed core's command API on the router

// The OpenWrt service script: started late, stopped early, supervised (and respawned) by procd, its output
// in the router's system log.
extern const std::string_view kServiceScript;

// Opens the router's firewall to the LAN's traffic into the tunnel: the adapter gets a zone of its own,
// "veyra", and the LAN may forward to it (OpenWrt's firewall rejects forwarding to an interface of no zone).
// Written to the router's configuration with uci and the firewall reloaded; replaces what an earlier
// install wrote; nothing on a router without uci. The core gives that traffic the tunnel's address itself.
extern const std::string_view kFirewallSetup;

// Where to log in and where the pinned host key lives.
struct Target {
  std::string host{kRouterHost};
  int port = kRouterPort;
  std::string knownHostsFile;  // created 0600 on first use
};

// One logged-in SSH connection; closed when destroyed.
class SshClient {
 public:
  // Connects, checks the host key against the pin and logs in as "root" with the password.
  static Result<SshClient> Dial(const Target& target, std::string_view password);

  SshClient(SshClient&&) noexcept;
  SshClient& operator=(SshClient&&) noexcept;
  ~SshClient();

  // Runs the command line; its standard output and error together, trimmed. A failure is "%w: %s" with the
  // collected output.
  Result<std::string> run(std::string_view command);
  // Writes the bytes to the remote path through "cat > path".
  Status uploadFile(std::string_view path, std::string_view bytes);

 private:
  struct Handle;
  explicit SshClient(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

using Runner = std::function<Result<std::string>(std::string_view command)>;

// The first non-empty answer of os-release, opkg, then uname -m (whose answer counts even when empty);
// "cannot detect architecture" when uname fails.
Result<std::string> detectArch(const Runner& run);
// The build for an architecture text; "unsupported architecture: %s". The builds are little-endian MIPS32,
// so big-endian MIPS and 64-bit MIPS are refused (a plain "mips", as uname says for both byte orders, too).
Result<std::string> BuildFor(std::string_view arch);
// BASE + "/apps/veyra/" + VERSION + "/openwrt/" + BUILD + "/veyra"; its checksum file is that + ".sha256".
std::string DownloadAddress(std::string_view base, std::string_view version, std::string_view build);
// One GET: the whole body of a 200 answer; "invalid status code: %d", "read core file error: %w", or the
// transport failure itself. Up to 5 redirects are followed, HTTPS at every hop.
Result<std::string> Fetch(const std::string& url);
// Whether `program` is the build `checksumFile` describes ("HEX" or "HEX  NAME", as sha256sum writes):
// "checksum file error: no SHA-256 in it" or "checksum mismatch".
Status CheckBuild(std::string_view program, std::string_view checksumFile);

struct Settings {
  Target target;
  std::string downloadBase;  // scheme and host of the download site
  std::string version;       // this core's version: the build to fetch
  int corePort = kCorePort;
  std::chrono::milliseconds startWait{15'000};  // how long the new core has to answer "hello"
};

// The router's architecture ("check architecture error: %w"), then the matching build, checked against
// its checksum file ("checksum file error: %w", or CheckBuild's errors).
Result<std::string> downloadRouterCore(const Runner& run, const Settings& settings);

// Waits (at most settings.startWait) until the core on the router answers "hello" with settings.version;
// otherwise "the core was installed but did not start: " and the last lines of its log on the router.
Status waitStarted(const Runner& run, const Settings& settings);

// The whole installation; the first failure ends it.
Status Install(const Settings& settings, std::string_view password);

}  // namespace veyra::routerinstall
