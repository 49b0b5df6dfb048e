// The installation itself: the architecture, the build, the download, and the steps on the router.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "helpers/addr.h"
#include "log/log.h"
#include "routerinstall/routerinstall.h"

namespace veyra::routerinstall {

// The init script for OpenWrt's procd, which runs the core as a supervised service and starts it
// again when it exits. Passing stdout and stderr on sends the core's output to the system log,
// where waitStarted looks for the reason of a failed start.
const std::string_view kServiceScript =
    "#!/bin/sh /etc/rc.common\n"
    "\n"
    "START=95\n"
    "STOP=01\n"
    "\n"
    "USE_PROCD=1\n"
    "PROG=/usr/bin/veyra\n"
    "\n"
    "start_service() {\n"
    "    procd_open_instance\n"
    "    procd_set_param command $PROG\n"
    "    procd_set_param respawn\n"
    "    procd_set_param stdout 1\n"
    "    procd_set_param stderr 1\n"
    "    procd_close_instance\n"
    "}\n";

// Gives the tunnel device its own zone: lan may forward into it, while connections coming in from
// it are rejected. A system without uci exits with 0, so the step counts as done. The old sections
// are deleted first because add_list would otherwise add the device again on every reinstall.
// Commit and reload run only if the batch succeeded.
const std::string_view kFirewallSetup =
    "command -v uci >/dev/null 2>&1 || exit 0; "
    "uci -q delete firewall.veyra; uci -q delete firewall.veyra_lan; "
    "uci batch <<'EOF' && uci commit firewall && /etc/init.d/firewall reload\n"
    "set firewall.veyra=zone\n"
    "set firewall.veyra.name='veyra'\n"
    "add_list firewall.veyra.device='veyra0'\n"
    "set firewall.veyra.input='REJECT'\n"
    "set firewall.veyra.output='ACCEPT'\n"
    "set firewall.veyra.forward='REJECT'\n"
    "set firewall.veyra_lan=forwarding\n"
    "set firewall.veyra_lan.src='lan'\n"
    "set firewall.veyra_lan.dest='veyra'\n"
    "EOF";

Result<std::string> detectArch(const Runner& run) {
  // The answers are read from the combined output, so opkg's complaints (or the shell's "opkg: not found"
  // on a router without it) stay out of it: they are not an architecture.
  for (std::string_view probe :
       {std::string_view(". /usr/lib/os-release 2>/dev/null && echo $OPENWRT_ARCH"),
        std::string_view("opkg print-architecture 2>/dev/null | awk '{print $2}' | tail -n1")}) {
    // The first probe that succeeds with a non-blank answer wins; a failed or blank one just leads
    // to the next.
    auto out = run(probe);
    if (out && !TrimSpace(*out).empty()) return std::string(TrimSpace(*out));
  }
  // The last resort, so here a failure is final. A blank answer is passed on and BuildFor then
  // refuses it.
  auto out = run("uname -m");
  if (!out) return Error("cannot detect architecture");
  return std::string(TrimSpace(*out));
}

// Maps an architecture name to a build by the parts it contains, so the order of the tests
// matters: "arm64" also contains "arm" and has to be caught before the armv7 test.
// "aarch64_cortex-a53" gives arm64, "mipsel_24kc" gives mipsel, and "i386" is refused because it
// has "86" without "64".
Result<std::string> BuildFor(std::string_view arch) {
  auto has = [arch](std::string_view part) { return arch.find(part) != std::string_view::npos; };
  if (has("arch64") || has("arm64")) return std::string("arm64");
  if (has("mips")) {
    // OpenWrt names little-endian MIPS "mipsel_*" ("mipsle" elsewhere); "mips_*" and "mips64*" are builds
    // this program is not made for.
    if ((has("mipsel") || has("mipsle")) && !has("mips64")) return std::string("mipsel");
    return Error::format("unsupported architecture: {}", arch);
  }
  if (has("86") && has("64")) return std::string("x86_64");
  if (has("arm")) return std::string("armv7");
  return Error::format("unsupported architecture: {}", arch);
}

std::string DownloadAddress(std::string_view base, std::string_view version, std::string_view build) {
  return fmt::format("{}/apps/veyra/{}/openwrt/{}/veyra", base, version, build);
}

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// curl hands over the body in pieces that are not null-terminated, so the length is passed along.
// Returning any other count than the one received would make curl abort the transfer.
std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The common options of both requests: no signals, the error text in `detail`, the body into `body`.
std::unique_ptr<CURL, CurlDeleter> newRequest(const std::string& url, std::string* body, char* detail) {
  // Null when curl cannot create a handle, so callers check before use. The handle keeps the
  // pointers to body and detail, which must stay valid until the transfer is over.
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return curl;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, body);
  return curl;
}

}  // namespace

Result<std::string> Fetch(const std::string& url) {
  std::string body;
  char detail[CURL_ERROR_SIZE] = {};
  auto curl = newRequest(url, &body, detail);
  if (!curl) return Error("cannot create http client");
  // The program fetched here runs as root on the router: it comes only over TLS from a site whose
  // certificate the system trusts (curl's defaults verify the peer and its name), also after a redirect.
  // A download that stalls for a minute is given up rather than holding the command for ever.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // The limit is on stalling, not on total time: a slow download may take as long as it needs
  // while bytes keep coming.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  const CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // curl's detailed text is preferred; the generic one for the code stands in when the buffer is
  // empty.
  const Error failure(detail[0] != '\0' ? std::string(TrimSpace(detail)) : std::string(curl_easy_strerror(rc)));
  // Both can happen after a redirect was already answered, when status holds something like 302.
  // Checked first, so the caller gets the real cause and not "invalid status code: 302".
  if (rc == CURLE_TOO_MANY_REDIRECTS || rc == CURLE_UNSUPPORTED_PROTOCOL) return failure;
  if (status == 0) {
    if (rc != CURLE_OK) return failure;  // no answer at all: the transport's own error
    return Error("no status in the answer");
  }
  if (status != 200) return Error::format("invalid status code: {}", status);
  // The answer was 200 but the transfer broke off, so body may be cut short and is not returned.
  if (rc != CURLE_OK) return Error::wrap("read core file error", failure);
  return body;
}

Status CheckBuild(std::string_view program, std::string_view checksumFile) {
  std::string_view text = TrimSpace(checksumFile);
  // Takes the first word only, so both a bare hash and the "hash  filename" form of sha256sum are
  // accepted.
  const std::string_view hex = text.substr(0, std::min(text.find_first_of(" \t\r\n"), text.size()));
  const bool isHex = hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     });
  if (!isHex) return Error::wrap("checksum file error", Error("no SHA-256 in it"));
  std::string want(hex);
  // The comparison below is exact, so a checksum written in capitals is lowered first. Only hex
  // digits get this far, so tolower never receives a negative char.
  std::transform(want.begin(), want.end(), want.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  if (helpers::Sha256Hex(program) != want) return Error("checksum mismatch");
  return {};
}

// Everything that can fail without changing the router happens here: it is only asked for its
// architecture, and the program is returned only after its hash has matched the published one.
Result<std::string> downloadRouterCore(const Runner& run, const Settings& settings) {
  auto arch = detectArch(run);
  if (!arch) return Error::wrap("check architecture error", arch.error());
  auto build = BuildFor(*arch);
  if (!build) return build.error();
  log::info("router core download", {{"arch", *arch}, {"build", *build}});
  const std::string address = DownloadAddress(settings.downloadBase, settings.version, *build);
  auto program = Fetch(address);
  if (!program) return program.error();
  auto checksum = Fetch(address + ".sha256");
  if (!checksum) return Error::wrap("checksum file error", checksum.error());
  if (auto checked = CheckBuild(*program, *checksum); !checked) return checked.error();
  return program;
}

namespace {

// The version a core at host:port gives in its "hello" reply; none when it does not answer in 2 s.
std::optional<std::string> helloVersion(const std::string& host, int port) {
  std::string body;
  char detail[CURL_ERROR_SIZE] = {};
  // A colon means an IPv6 address, which needs brackets in a URL to keep it apart from the port.
  const std::string url = host.find(':') != std::string::npos ? fmt::format("http://[{}]:{}/cmd", host, port)
                                                               : fmt::format("http://{}:{}/cmd", host, port);
  auto curl = newRequest(url, &body, detail);
  if (!curl) return std::nullopt;
  static constexpr char kHello[] = R"({"cmd":"hello"})";
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http");
  // Setting the fields turns the request into a POST. curl does not copy them, so the text has
  // static storage.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, kHello);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 2000L);
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return std::nullopt;
  auto reply = nlohmann::json::parse(body, nullptr, false);
  // A body that failed to parse is not an object either, so it ends here too; get would throw on a
  // version that is not a string.
  if (!reply.is_object() || !reply.contains("app_version") || !reply["app_version"].is_string()) return std::nullopt;
  return reply["app_version"].get<std::string>();
}

}  // namespace

Status waitStarted(const Runner& run, const Settings& settings) {
  const auto deadline = std::chrono::steady_clock::now() + settings.startWait;
  for (;;) {
    // No answer compares unequal to every version, and so does a core of another version that
    // still answers; both mean trying again. The deadline is checked after the attempt, so even a
    // startWait of zero gets one try.
    if (helloVersion(settings.target.host, settings.corePort) == settings.version) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // The core's last log lines are joined with " | " into the one-line error. Failing to read them
  // is not an error of its own; the message then says there are none.
  auto lines = run("logread -e veyra 2>/dev/null | tail -n 5");
  std::string last;
  if (lines) {
    for (std::string_view line : SplitAll(TrimSpace(*lines), '\n')) {
      if (TrimSpace(line).empty()) continue;
      if (!last.empty()) last += " | ";
      last += TrimSpace(line);
    }
  }
  if (last.empty()) last = "no log lines";
  return Error::format("the core was installed but did not start: {}", last);
}

// Runs the whole installation over one SSH connection and stops at the first failure, naming the
// step in the error. Steps already done are not undone. The program is fetched, checked and
// uploaded before the installed one is replaced, so a failure up to then leaves the old binary in
// place.
Status Install(const Settings& settings, std::string_view password) {
  auto dialed = SshClient::Dial(settings.target, password);
  if (!dialed) return Error::wrap("dial error", dialed.error());
  SshClient& ssh = *dialed;
  // Refers to the connection held by dialed, so it may not be used after this function returns.
  const Runner run = [&ssh](std::string_view command) { return ssh.run(command); };

  auto program = downloadRouterCore(run, settings);
  if (!program) return Error::wrap("download core error", program.error());
  if (auto st = ssh.uploadFile(kUploadPath, *program); !st) return Error::wrap("upload core error", st.error());

  struct Step {
    std::string_view command;
    std::string_view phrase;
  };
  // Made executable before the move, so the binary is ready to run once it is at its final path.
  // The commands spell out /tmp/veyra, which has to be the path uploaded to above.
  for (const Step& step : {Step{"chmod +x /tmp/veyra", "chmod tmp binary error"},
                           Step{"mv /tmp/veyra /usr/bin/veyra", "move binary error"}}) {
    if (auto out = ssh.run(step.command); !out) return Error::wrap(step.phrase, out.error());
  }
  if (auto st = ssh.uploadFile(kScriptPath, kServiceScript); !st) {
    return Error::wrap("write init script error", st.error());
  }
  // The order counts: the script must be executable before it can be called, and the firewall zone
  // is set up before the core starts. "enable" makes it start at boot; "restart" also replaces a
  // core that is already running.
  for (const Step& step : {Step{"chmod 755 /etc/init.d/veyra", "chmod init script error"},
                           Step{kFirewallSetup, "firewall zone error"},
                           Step{"/etc/init.d/veyra enable", "enable service error"},
                           Step{"/etc/init.d/veyra restart", "start service error"}}) {
    if (auto out = ssh.run(step.command); !out) return Error::wrap(step.phrase, out.error());
  }
  // A restart that reports success does not prove that the core keeps running, so the result
  // depends on it answering with the expected version.
  return waitStarted(run, settings);
}

}  // namespace veyra::routerinstall
