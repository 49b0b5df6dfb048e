// The installation itself: the architecture, the build, the download, and the steps on the router.
#include <curl/curl.h>

#include <memory>

#include "base/text.h"
#include "log/log.h"
#include "routerinstall/routerinstall.h"

namespace veyra::routerinstall {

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
    "    procd_close_instance\n"
    "}\n";

Result<std::string> detectArch(const Runner& run) {
  // The answers are read from the combined output, so opkg's complaints (or the shell's "opkg: not found"
  // on a router without it) stay out of it: they are not an architecture.
  for (std::string_view probe :
       {std::string_view(". /usr/lib/os-release 2>/dev/null && echo $OPENWRT_ARCH"),
        std::string_view("opkg print-architecture 2>/dev/null | awk '{print $2}' | tail -n1")}) {
    auto out = run(probe);
    if (out && !TrimSpace(*out).empty()) return std::string(TrimSpace(*out));
  }
  auto out = run("uname -m");
  if (!out) return Error("cannot detect architecture");
  return std::string(TrimSpace(*out));
}

Result<std::string> BuildFor(std::string_view arch) {
  auto has = [arch](std::string_view part) { return arch.find(part) != std::string_view::npos; };
  if (has("arch64") || has("arm64")) return std::string("arm64");
  if (has("mips")) return std::string("mipsel");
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

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::string> Fetch(const std::string& url) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Error("cannot create http client");
  std::string body;
  char detail[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // The program fetched here runs as root on the router: it comes only over TLS from a site whose
  // certificate the system trusts (curl's defaults verify the peer and its name). A download that stalls
  // for a minute is given up rather than holding the command for ever.
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &appendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  const Error failure(detail[0] != '\0' ? std::string(TrimSpace(detail)) : std::string(curl_easy_strerror(rc)));
  if (status == 0) {
    if (rc != CURLE_OK) return failure;  // no answer at all: the transport's own error
    return Error("no status in the answer");
  }
  if (status != 200) return Error::format("invalid status code: {}", status);
  if (rc != CURLE_OK) return Error::wrap("read core file error", failure);
  return body;
}

Result<std::string> downloadRouterCore(const Runner& run, const Settings& settings) {
  auto arch = detectArch(run);
  if (!arch) return Error::wrap("check architecture error", arch.error());
  auto build = BuildFor(*arch);
  if (!build) return build.error();
  log::info("router core download", {{"arch", *arch}, {"build", *build}});
  return Fetch(DownloadAddress(settings.downloadBase, settings.version, *build));
}

Status Install(const Settings& settings, std::string_view password) {
  auto dialed = SshClient::Dial(settings.target, password);
  if (!dialed) return Error::wrap("dial error", dialed.error());
  SshClient& ssh = *dialed;
  const Runner run = [&ssh](std::string_view command) { return ssh.run(command); };

  auto program = downloadRouterCore(run, settings);
  if (!program) return Error::wrap("download core error", program.error());
  if (auto st = ssh.uploadFile(kUploadPath, *program); !st) return Error::wrap("upload core error", st.error());

  struct Step {
    std::string_view command;
    std::string_view phrase;
  };
  for (const Step& step : {Step{"chmod +x /tmp/veyra", "chmod tmp binary error"},
                           Step{"mv /tmp/veyra /usr/bin/veyra", "move binary error"}}) {
    if (auto out = ssh.run(step.command); !out) return Error::wrap(step.phrase, out.error());
  }
  if (auto st = ssh.uploadFile(kScriptPath, kServiceScript); !st) {
    return Error::wrap("write init script error", st.error());
  }
  for (const Step& step : {Step{"chmod 755 /etc/init.d/veyra", "chmod init script error"},
                           Step{"/etc/init.d/veyra enable", "enable service error"},
                           Step{"/etc/init.d/veyra restart", "start service error"}}) {
    if (auto out = ssh.run(step.command); !out) return Error::wrap(step.phrase, out.error());
  }
  return {};
}

}  // namespace veyra::routerinstall
