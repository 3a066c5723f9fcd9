// The Messages API client: the one place that sends requests to the Claude
// Messages API or a server that speaks it. It derives the request URL from
// an endpoint's base URL, sets the protocol and key headers, retries what is
// worth retrying, and turns every failure into an AgentError.
//
// The transport is the one HTTP client (net/http.h), whose process-wide pool
// keeps connections alive between requests. The body reaches the awaiting
// task chunk by chunk, so a streamed answer is read while it arrives and an
// abandoned request (a stopped turn) is cut off at once: dropping the
// response, or the task that awaits it, stops the transfer.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "net/http.h"

namespace rz::agent {

// Where a request goes: a custom model's address, key and model id.
struct ApiEndpoint {
  std::string base_url;
  std::string api_key;
  std::string model;
  std::optional<std::uint32_t> max_tokens;
};

inline constexpr std::string_view kPublicApiBase = "https://api.anthropic.com";
inline constexpr std::string_view kPublicApiHost = "api.anthropic.com";
inline constexpr std::string_view kUserAgent = "Rozuzover/0.3.3";

// The Messages address of a base URL.
std::string messages_url(std::string_view base_url);

using Headers = net::Headers;  // names in lower case

// One piece of a response body.
struct BodyChunk {
  enum class Kind { data, end, error, silent } kind;
  std::string bytes;       // data
  std::string error_text;  // error: the client's description with its causes
};

class HttpResponse {
 public:
  explicit HttpResponse(net::HttpResponse reply);
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept = default;

  std::uint16_t status() const { return static_cast<std::uint16_t>(reply_.status()); }
  const Headers& headers() const { return reply_.headers(); }
  std::optional<std::string> header(std::string_view name) const { return reply_.header(name); }

  // The next piece; `silent` when nothing arrived within `silence`.
  Task<BodyChunk> next_chunk(std::optional<std::chrono::milliseconds> silence = std::nullopt);
  // The whole body, or the client's description of the failure.
  Task<std::expected<std::string, std::string>> read_all();

 private:
  net::HttpResponse reply_;
};

using Limit = std::optional<std::chrono::milliseconds>;

// POST of `body` to the endpoint's Messages address, with at most three
// sends; answers the first 2xx response.
Task<std::expected<HttpResponse, AgentError>> anthropic_request(Limit limit, ApiEndpoint endpoint,
                                                                Json body, bool stream);

// Delay before the next attempt after `attempt` failed ones.
std::chrono::milliseconds retry_after(const Headers* headers, unsigned attempt);
// The failure's description, then each cause not already in the text.
std::string api_error_text(std::string_view description, const std::vector<std::string>& causes);
std::string api_error_message(std::string_view body);
std::string content_text(const Json& response);
Json tool_result_blocks(std::string_view tool_use_id, const Json& output, bool is_error);

Task<std::expected<std::string, AgentError>> ask_once(Limit limit, ApiEndpoint endpoint,
                                                      std::string system, std::string user,
                                                      std::uint32_t max_tokens);

}  // namespace rz::agent
