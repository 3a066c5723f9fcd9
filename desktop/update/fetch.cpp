// libcurl easy requests with limits, bounded bodies and progress pieces.
#include "desktop/update/fetch.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "base/text.h"
#include "desktop/update/failure.h"

namespace rz::update {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  CURL* curl = nullptr;
  const FetchOptions* options = nullptr;
  FetchReply reply;
  std::optional<std::uint64_t> total;
  std::size_t received = 0;
  bool too_large = false;
  std::optional<RpcError> sink_error;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A new status line starts the headers of another reply (after a redirect
  // or an interim 100); only the last reply's length counts.
  if (line.starts_with("HTTP/")) t->total.reset();
  constexpr std::string_view kLength = "content-length:";
  if (istarts_with(line, kLength)) {
    auto v = line.substr(kLength.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    std::uint64_t len = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), len);
    if (!v.empty() && ec == std::errc() && end == v.data() + v.size()) t->total = len;
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  if (t->received + len > t->options->max_bytes) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->received += len;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status < 300;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (!t->options->sink) {
    t->reply.body.insert(t->reply.body.end(), bytes, bytes + len);
  } else if (success) {
    if (auto put = t->options->sink({bytes, len}); !put) {
      t->sink_error = std::move(put.error());
      return 0;
    }
  }
  if (t->options->on_chunk && success) t->options->on_chunk(len, t->total);
  return len;
}

}  // namespace

std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

Result<FetchReply> http_get(const std::string& url, const FetchOptions& options) {
  global_init_once();
  bool https = url.starts_with("https://");
  if (!https && !(options.allow_plain_http && url.starts_with("http://")))
    return fail(
        update_failure(FailureKind::request, "refused to fetch " + url + ": not an HTTPS address"));

  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return fail(update_failure(FailureKind::other, "could not start an HTTP request"));
  Transfer t;
  t.curl = curl.get();
  t.options = &options;

  std::unique_ptr<curl_slist, SlistFree> headers;
  if (!options.accept.empty())
    headers.reset(curl_slist_append(nullptr, ("Accept: " + options.accept).c_str()));

  const char* protocols = options.allow_plain_http ? "https,http" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "rozuzover-updater");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The stall limit: fail when less than one byte a second arrives for the
  // whole limit. The connection phase gets the same limit.
  auto stall = static_cast<long>(options.stall_limit.count());
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, stall);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, stall);
  if (options.overall_limit)
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(options.overall_limit->count()));

  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(c);
  if (t.sink_error) return fail(std::move(*t.sink_error));
  // Which limit ended it: the stall limit needs that long without data, so
  // an end before it is the overall limit's, even when curl's timer fires a
  // hair before our clock says the overall limit has passed.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (rc == CURLE_OPERATION_TIMEDOUT && options.overall_limit &&
      (elapsed >= *options.overall_limit || elapsed < options.stall_limit))
    return fail(update_failure(FailureKind::request,
                               "the request to " + url_host(url) + " took longer than " +
                                   std::to_string(options.overall_limit->count()) + " seconds"));
  if (t.too_large)
    return fail(
        update_failure(FailureKind::other, "the reply from " + url_host(url) + " is larger than " +
                                               std::to_string(options.max_bytes) + " bytes"));
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return fail(update_failure(
        FailureKind::timed_out,
        "the request to " + url_host(url) + " timed out: " + curl_easy_strerror(rc)));
  if (rc != CURLE_OK)
    return fail(update_failure(FailureKind::request, "the request to " + url_host(url) +
                                                         " failed: " + curl_easy_strerror(rc)));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.reply.status);
  return std::move(t.reply);
}

}  // namespace rz::update
