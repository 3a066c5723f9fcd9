// GET over libcurl with the system's CA store.
#include "core/access/site_get.h"

#include <curl/curl.h>

#include <memory>

#include "core/runtime/version.h"

namespace rz {
namespace {

const std::string& user_agent() {
  static const std::string text = "rozuzover-linux/" + std::string(kAppVersion);
  return text;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

std::expected<SiteAnswer, std::string> site_get(const std::string& url,
                                                std::chrono::milliseconds timeout) {
  return site_request("GET", url, {}, timeout);
}

std::expected<SiteAnswer, std::string> site_request(const std::string& method,
                                                    const std::string& url,
                                                    const std::string& bearer,
                                                    std::chrono::milliseconds timeout) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected("cannot start an HTTP request");
  SiteAnswer answer;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, user_agent().c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  if (method != "GET") curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  if (!bearer.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str()));
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  }
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK)
    return std::unexpected(error[0] ? std::string(error) : curl_easy_strerror(rc));
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string http_status_text(long status) {
  const char* reason = "";
  switch (status) {
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  std::string out = "HTTP " + std::to_string(status);
  if (*reason) out += std::string(" ") + reason;
  return out;
}

}  // namespace rz
