#include "networkchecker/http.h"

#include <curl/curl.h>

#include <mutex>

namespace veyra::networkchecker {

namespace {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What one request learned from its header lines.
struct HeaderState {
  CURL* easy = nullptr;
  std::optional<long> status;
};

// Called once per header line, the blank line after the headers included. At the blank line that ends a
// final (non-1xx) response the status is kept and the transfer is cut short: the body is not wanted.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* st = static_cast<HeaderState*>(user);
  const size_t n = size * count;
  const bool blank = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
  if (!blank) return n;
  long code = 0;
  curl_easy_getinfo(st->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return n;  // an interim response; the final one follows
  st->status = code;
  return 0;  // ends the transfer with a write error, which is expected here
}

size_t dropBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

struct HttpClient::Handles {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headers;
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout), h_(std::make_unique<Handles>()) {
  curlGlobalInit();
  h_->multi.reset(curl_multi_init());
  h_->easy.reset(curl_easy_init());
  h_->headers.reset(curl_slist_append(nullptr, "Connection: close"));
  CURL* e = h_->easy.get();
  if (e == nullptr) return;
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy also overrides the *_proxy variables
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (h_->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, h_->headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &dropBody);
}

HttpClient::~HttpClient() = default;

std::optional<long> HttpClient::Get(const std::string& url, std::stop_token stop) {
  CURLM* multi = h_->multi.get();
  CURL* easy = h_->easy.get();
  if (multi == nullptr || easy == nullptr || stop.stop_requested()) return std::nullopt;

  HeaderState st{easy, std::nullopt};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &st);
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return std::nullopt;

  CURLcode done = CURLE_OK;
  bool finished = false;
  {
    // A stop request interrupts the poll below at once.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    while (!stop.stop_requested()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          done = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      // curl shortens the wait to its own next deadline (connect, time limit).
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
  }
  curl_multi_remove_handle(multi, easy);

  if (st.status) return st.status;
  if (finished && done == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) return code;
  }
  return std::nullopt;
}

}  // namespace veyra::networkchecker
