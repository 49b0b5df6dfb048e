// Fetching the bootstrap TXT records: the core's own question to the machine's name servers (which the
// kill switch lets out) and the system resolver first, DNS-over-HTTPS when they give nothing.
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "bootstrapdns/bootstrapdns.h"
#include "buildsettings/build_settings.h"
#include "resolver/own.h"

namespace veyra::bootstrapdns {
namespace {

#if defined(__GLIBC__)
// A resolver state of its own per lookup, so that lookups may run on any thread at the same time.
class ResolverState {
 public:
  ResolverState() {
    std::memset(&state_, 0, sizeof state_);
    ok_ = ::res_ninit(&state_) == 0;
  }
  ~ResolverState() {
    if (ok_) ::res_nclose(&state_);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;

  bool ok() const noexcept { return ok_; }
  res_state get() noexcept { return &state_; }

 private:
  struct __res_state state_;
  bool ok_ = false;
};

// The system resolver's TXT answer for `name` into `answer`: its length, or -1.
Result<int> QueryTxt(const std::string& name, std::vector<std::uint8_t>& answer) {
  ResolverState res;
  if (!res.ok()) return Error("resolver init error");
  return ::res_nquery(res.get(), name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
}
#else
// musl's res_query keeps no state between calls (the router build): any thread may ask at the same time.
Result<int> QueryTxt(const std::string& name, std::vector<std::uint8_t>& answer) {
  return ::res_query(name.c_str(), ns_c_in, ns_t_txt, answer.data(), static_cast<int>(answer.size()));
}
#endif

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlText = std::unique_ptr<char, decltype(&curl_free)>;

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int MarkSocket(void*, curl_socket_t fd, curlsocktype) {
  resolver::MarkOwn(fd);
  return CURL_SOCKOPT_OK;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The host of an https address on its default port; nothing for any other address.
std::optional<std::string> HttpsHost(const std::string& url) {
  constexpr std::string_view kScheme = "https://";
  if (url.rfind(kScheme, 0) != 0) return std::nullopt;
  std::string host = url.substr(kScheme.size(), url.find('/', kScheme.size()) - kScheme.size());
  if (host.empty() || host.find(':') != std::string::npos) return std::nullopt;
  return host;
}

// "host:443:address", the host looked up by the core itself, so that the request needs nothing of the
// system resolver; nothing when the host cannot be looked up.
std::unique_ptr<curl_slist, SlistFree> Pinned(const std::string& host) {
  auto addrs = resolver::LookupIpv4(host, resolver::Clock::now() + std::chrono::seconds(3));
  if (!addrs || addrs->empty()) return nullptr;
  in_addr a{htonl(addrs->front())};
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return nullptr;
  return std::unique_ptr<curl_slist, SlistFree>(curl_slist_append(nullptr, (host + ":443:" + text).c_str()));
}

// One GET of the resolver's JSON answer. Empty result: the request failed or gave no answer, or the
// resolver's name could not be looked up (curl would only ask the same servers again, from an unmarked
// socket that the kill switch holds back until its time runs out).
std::vector<std::string> AskResolver(CURL* curl, const std::string& url) {
  std::string body;
  std::unique_ptr<curl_slist, SlistFree> pinned;
  if (const auto host = HttpsHost(url)) {
    pinned = Pinned(*host);
    if (!pinned) return {};
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, pinned.get());
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_RESOLVE, nullptr);
  if (rc != CURLE_OK) {
    // A failure after the response head arrived keeps what was read of the body.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return {};
  }
  auto texts = detail::ParseDohAnswer(body);
  if (!texts) return {};
  return std::move(*texts);
}

}  // namespace

namespace detail {

Result<std::vector<std::string>> ParseTxtResponse(std::span<const std::uint8_t> message) {
  ns_msg msg{};
  if (::ns_initparse(message.data(), static_cast<int>(message.size()), &msg) < 0) {
    return Error("malformed dns response");
  }
  std::vector<std::string> texts;
  const int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr{};
    if (::ns_parserr(&msg, ns_s_an, i, &rr) < 0) return Error("malformed dns response");
    if (ns_rr_type(rr) != ns_t_txt || ns_rr_class(rr) != ns_c_in) continue;
    // RDATA: one or more character-strings, each a length byte and that many bytes; joined into one text.
    const std::uint8_t* rd = ns_rr_rdata(rr);
    const std::size_t len = ns_rr_rdlen(rr);
    std::string text;
    std::size_t p = 0;
    while (p < len) {
      const std::size_t n = rd[p++];
      if (n > len - p) return Error("malformed txt record");
      text.append(reinterpret_cast<const char*>(rd + p), n);
      p += n;
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

Result<std::vector<std::string>> ParseDohAnswer(std::string_view body) {
  try {
    const auto doc = nlohmann::json::parse(body);
    std::vector<std::string> texts;
    if (doc.is_null()) return texts;
    if (!doc.is_object()) return Error("doh answer is not an object");
    const auto answer = doc.find("Answer");
    if (answer == doc.end() || answer->is_null()) return texts;
    if (!answer->is_array()) return Error("doh answer list is not an array");
    for (const auto& item : *answer) {
      std::string_view data;
      if (!item.is_null()) {
        if (!item.is_object()) return Error("doh answer entry is not an object");
        const auto d = item.find("data");
        if (d != item.end() && !d->is_null()) {
          if (!d->is_string()) return Error("doh answer data is not a text");
          data = d->get_ref<const std::string&>();
        }
      }
      const auto b = data.find_first_not_of('"');
      if (b == std::string_view::npos) {
        texts.emplace_back();
        continue;
      }
      const auto e = data.find_last_not_of('"');
      texts.emplace_back(data.substr(b, e - b + 1));
    }
    return texts;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace detail

DohResolvers DefaultDohResolvers() {
  return DohResolvers{
      "https://" + std::string(buildsettings::kDohHost1) + "/resolve?name=",
      "https://" + std::string(buildsettings::kDohHost2) + "/dns-query?name=",
  };
}

Result<std::vector<std::string>> lookupTXTSystem(std::string_view domain) {
  if (domain.empty() || domain.find('\0') != std::string_view::npos) return Error("invalid domain name");
  // The core's own question first: a whole answer (not cut short) is the answer, records or none.
  if (auto own = resolver::QueryOwn(domain, ns_t_txt, resolver::Clock::now() + std::chrono::seconds(5));
      own && own->size() >= 12 && ((*own)[2] & 0x02) == 0) {
    auto texts = detail::ParseTxtResponse(*own);
    if (!texts) return texts.error();
    if (texts->empty()) return Error("no txt records");
    return texts;
  }
  std::vector<std::uint8_t> answer(65536);
  const auto got = QueryTxt(std::string(domain), answer);
  if (!got) return got.error();
  const int n = *got;
  if (n < 0) return Error("txt lookup failed");
  const std::size_t size = std::min(static_cast<std::size_t>(n), answer.size());
  auto texts = detail::ParseTxtResponse({answer.data(), size});
  if (!texts) return texts.error();
  if (texts->empty()) return Error("no txt records");
  return texts;
}

Result<std::vector<std::string>> lookupTXTDoH(std::string_view domain, const DohResolvers& resolvers) {
  try {
    CurlGlobalInit();
    CurlHandle curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return Error("all DoH servers failed");
    // The name is escaped, so that no text can change the request beyond the query value; plain DNS
    // names pass unchanged.
    std::string query;
    if (!domain.empty()) {
      CurlText escaped(curl_easy_escape(curl.get(), domain.data(), static_cast<int>(domain.size())), &curl_free);
      if (!escaped) return Error("all DoH servers failed");
      query = escaped.get();
    }
    query += "&type=TXT";

    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 3000L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(curl.get(), CURLOPT_SOCKOPTFUNCTION, &MarkSocket);

    for (const std::string* base : {&resolvers.first, &resolvers.second}) {
      auto texts = AskResolver(curl.get(), *base + query);
      if (!texts.empty()) return texts;
    }
  } catch (const std::exception&) {
    // Allocation failures end the lookup like a failed request.
  }
  return Error("all DoH servers failed");
}

Result<std::vector<std::string>> FetchAndDecode(std::string_view domain, std::string_view key,
                                                const DohResolvers& resolvers) {
  if (auto texts = lookupTXTSystem(domain); texts) return DecodeNodes(*texts, key);
  auto texts = lookupTXTDoH(domain, resolvers);
  if (!texts) return texts.error();
  return DecodeNodes(*texts, key);
}

Result<std::vector<std::string>> FetchAndDecode(std::string_view domain, std::string_view key) {
  return FetchAndDecode(domain, key, DefaultDohResolvers());
}

}  // namespace veyra::bootstrapdns
