// The site's requests through the one HTTP client, verified against the
// system's CA store.
#include "core/access/site_get.h"

#include <limits>

#include "core/runtime/version.h"
#include "net/http.h"

namespace rz {
namespace {

// Sends blocking HTTP requests through the shared client and answers with a status and body, or
// with an error text when no reply came. A status such as 404 is still a normal answer, so callers
// must look at the status themselves. The plain GET is the general request with an empty bearer.
const std::string& user_agent() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::string text = "rozuzover-linux/" + std::string(kAppVersion);
  return text;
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
  net::HttpRequest r;
  r.method = method;
  r.url = url;
  r.user_agent = user_agent();
  // The same limit is set for connecting and for the whole request, so a slow connect uses up the
  // total instead of extending it.
  r.connect_limit = timeout;
  r.overall_limit = timeout;
  r.environment_proxy = true;
  r.body_cap = std::numeric_limits<std::size_t>::max();
  // An empty bearer sends no Authorization header at all, which is how site_get stays anonymous.
  if (!bearer.empty()) r.headers.push_back("Authorization: Bearer " + bearer);
  auto reply = net::HttpClient::shared().fetch_blocking(std::move(r));
  if (!reply) {
    const auto& f = reply.error();
    // The detail is preferred; the general description stands in when the detail is empty, so the
    // caller isn't handed a blank text while a description exists.
    return std::unexpected(f.detail.empty() ? f.description : f.detail);
  }
  return SiteAnswer{reply->status, std::move(reply->body)};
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
  // A status outside the table keeps just its number, so 418 gives "HTTP 418" with no trailing
  // space.
  if (*reason) out += std::string(" ") + reason;
  return out;
}

}  // namespace rz
