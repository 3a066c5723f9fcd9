// The updater's requests through the one HTTP client, with limits, bounded
// bodies and progress pieces.
#include "desktop/update/fetch.h"

#include <charconv>

#include "desktop/update/failure.h"
#include "net/http.h"

namespace rz::update {
namespace {

// A decimal Content-Length of the reply being read.
std::optional<std::uint64_t> content_length(const net::Headers& headers) {
  auto v = net::header_value(headers, "content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t len = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), len);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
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
  bool https = url.starts_with("https://");
  if (!https && !(options.allow_plain_http && url.starts_with("http://")))
    return fail(
        update_failure(FailureKind::request, "refused to fetch " + url + ": not an HTTPS address"));

  FetchReply reply;
  std::optional<RpcError> sink_error;
  net::HttpRequest r;
  r.url = url;
  r.user_agent = "rozuzover-updater";
  if (!options.accept.empty()) r.headers.push_back("Accept: " + options.accept);
  r.allow_plain_http = options.allow_plain_http;
  r.max_redirects = 5;
  r.plain_http_redirects = options.allow_plain_http;
  r.environment_proxy = true;
  r.body_cap = options.max_bytes;
  // The stall limit: fail when less than one byte a second arrives for the
  // whole limit. The connection phase gets the same limit.
  r.stall_limit = options.stall_limit;
  r.connect_limit = options.stall_limit;
  r.overall_limit = options.overall_limit;
  r.sink = [&](long status, const net::Headers& headers, std::string_view piece) {
    const bool success = status >= 200 && status < 300;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
    if (!options.sink) {
      reply.body.insert(reply.body.end(), bytes, bytes + piece.size());
    } else if (success) {
      if (auto put = options.sink({bytes, piece.size()}); !put) {
        sink_error = std::move(put.error());
        return false;
      }
    }
    if (options.on_chunk && success) options.on_chunk(piece.size(), content_length(headers));
    return true;
  };

  const auto started = std::chrono::steady_clock::now();
  auto got = net::HttpClient::shared().fetch_blocking(std::move(r));
  if (sink_error) return fail(std::move(*sink_error));
  if (!got) {
    const auto& f = got.error();
    using Kind = net::HttpFailure::Kind;
    // Which limit ended it: the stall limit needs that long without data,
    // so an end before it is the overall limit's, even when the client's
    // timer fires a hair before our clock says the overall limit has passed.
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (f.kind == Kind::timed_out && options.overall_limit &&
        (elapsed >= *options.overall_limit || elapsed < options.stall_limit))
      return fail(update_failure(FailureKind::request,
                                 "the request to " + url_host(url) + " took longer than " +
                                     std::to_string(options.overall_limit->count()) + " seconds"));
    if (f.kind == Kind::too_large)
      return fail(update_failure(FailureKind::other,
                                 "the reply from " + url_host(url) + " is larger than " +
                                     std::to_string(options.max_bytes) + " bytes"));
    if (f.kind == Kind::timed_out)
      return fail(update_failure(FailureKind::timed_out, "the request to " + url_host(url) +
                                                             " timed out: " + f.description));
    return fail(update_failure(FailureKind::request,
                               "the request to " + url_host(url) + " failed: " + f.description));
  }
  reply.status = got->status;
  return reply;
}

}  // namespace rz::update
