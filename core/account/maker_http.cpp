// The maker-service requests over the process's one HTTP client.
#include "core/account/maker_http.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/runtime/version.h"
#include "net/http.h"

namespace rz {

const std::string& maker_user_agent() {
  static const std::string text = "rozuzover-windows/" + std::string(kAppVersion);
  return text;
}

namespace {

// The usual deadline, or ROZUZOVER_CLOUD_TIMEOUT_MS (with
// ROZUZOVER_ALLOW_ENV) for tests of a late answer.
std::chrono::milliseconds request_timeout() {
  static const std::chrono::milliseconds limit = [] {
    auto usual = std::chrono::duration_cast<std::chrono::milliseconds>(kMakerRequestTimeout);
    const char* text = std::getenv("ROZUZOVER_CLOUD_TIMEOUT_MS");
    if (!text || !std::getenv("ROZUZOVER_ALLOW_ENV")) return usual;
    long long ms = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), ms);
    if (ec != std::errc() || *end != '\0' || ms <= 0) return usual;
    return std::chrono::milliseconds(ms);
  }();
  return limit;
}

}  // namespace

Task<MakerOutcome> maker_http_send(MakerRequest request) {
  net::HttpRequest http;
  http.method = std::move(request.method);
  http.url = std::move(request.url);
  for (const auto& [name, value] : request.headers) http.headers.push_back(name + ": " + value);
  if (request.json_body) {
    http.headers.emplace_back("Content-Type: application/json");
    http.body = std::move(*request.json_body);
  } else if (http.method == "POST" || http.method == "PUT" || http.method == "PATCH") {
    http.body = std::string();
  }
  http.user_agent = maker_user_agent();
  http.overall_limit = request.limit.value_or(request_timeout());
  auto reply = co_await net::HttpClient::shared().fetch(std::move(http));
  if (!reply) {
    co_return std::unexpected(MakerTransportFailure{
        reply.error().kind == net::HttpFailure::Kind::timed_out, reply.error().text()});
  }
  co_return MakerReply{static_cast<int>(reply->status), std::move(reply->body)};
}

}  // namespace rz
