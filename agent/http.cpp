/*
 * Sends Messages API requests and turns what comes back into a response or a readable error.
 * anthropic_request fixes the address and headers once, then loops over sends until one succeeds,
 * fails for good or uses up the retries. A successful response is returned with its body unread:
 * ask_once collects it through read_all, while a streaming caller pulls next_chunk itself. The
 * other helpers shape text for those paths, such as failure messages and tool results.
 */
#include "agent/http.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "agent/summary.h"
#include "base/text.h"

namespace rz::agent {

namespace {

// The client's description of a failure, then its detail.
std::string failure_text(const net::HttpFailure& f) {
  std::vector<std::string> causes;
  if (!f.detail.empty()) causes.push_back(f.detail);
  return api_error_text(f.description, causes);
}

// Accepts tab and printable ASCII. Refusing CR and LF keeps a value from breaking into a second
// header line; bytes from 0x80 up are refused too, and an empty value passes.
bool visible_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

}  // namespace

// Trailing slashes go first so the suffix tests match: a base ending in "/v1/" becomes "/v1" and
// gains "/messages". A full "/v1/messages" address is kept, and a base that is blank or only
// slashes falls back to the public one.
std::string messages_url(std::string_view base_url) {
  std::string base(trim_space(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kPublicApiBase;
  if (base.ends_with("/v1/messages")) return base;
  if (base.ends_with("/v1")) return base + "/messages";
  return base + "/v1/messages";
}

HttpResponse::HttpResponse(net::HttpResponse reply) : reply_(std::move(reply)) {}

Task<BodyChunk> HttpResponse::next_chunk(std::optional<std::chrono::milliseconds> silence) {
  auto c = co_await reply_.next_chunk(silence);
  switch (c.kind) {
    case net::BodyChunk::Kind::data:
      co_return BodyChunk{BodyChunk::Kind::data, std::move(c.bytes), {}};
    case net::BodyChunk::Kind::end:
      co_return BodyChunk{BodyChunk::Kind::end, {}, {}};
    case net::BodyChunk::Kind::silent:
      co_return BodyChunk{BodyChunk::Kind::silent, {}, {}};
    case net::BodyChunk::Kind::error:
      break;
  }
  // Only the error kind reaches this point, and only here is the failure dereferenced.
  co_return BodyChunk{BodyChunk::Kind::error, {}, failure_text(*c.failure)};
}

// Waits without a silence limit. If the transfer fails midway, the part already collected is
// dropped and only the error is returned.
Task<std::expected<std::string, std::string>> HttpResponse::read_all() {
  std::string out;
  for (;;) {
    auto c = co_await next_chunk();
    if (c.kind == BodyChunk::Kind::end) co_return out;
    if (c.kind == BodyChunk::Kind::error) co_return std::unexpected(std::move(c.error_text));
    out += c.bytes;
  }
}

std::string api_error_text(std::string_view description, const std::vector<std::string>& causes) {
  std::string out(description);
  for (const auto& c : causes)
    if (out.find(c) == std::string::npos) out += ": " + c;
  return out;
}

std::chrono::milliseconds retry_after(const Headers* headers, unsigned attempt) {
  using std::chrono::milliseconds;
  // Doubles from 800 ms: attempt 0 waits 800, attempt 1 waits 1600. Capping the exponent at 10
  // keeps the shift in range and the wait at or below 819200 ms.
  auto backoff = milliseconds(800 * (1u << std::min(attempt, 10u)));
  if (!headers) return backoff;
  for (const auto& [k, v] : *headers) {
    // Names are already lower case, so an exact comparison is enough. The first match decides,
    // even when its value is unusable.
    if (k != "retry-after") continue;
    if (!visible_header_value(v)) return backoff;
    std::string t(trim_ascii(v));
    if (t.empty()) return backoff;
    char* end = nullptr;
    double secs = std::strtod(t.c_str(), &end);
    // The whole value must be a number, so the date form of the header falls back to the backoff.
    // strtod also reads "inf" and "nan", which must be refused before the rounding below.
    if (end != t.c_str() + t.size() || !std::isfinite(secs)) return backoff;
    // The server's wish is bounded to ten seconds: "2.5" gives 2500 ms, "120" gives 10000 and a
    // negative number gives 0.
    secs = std::clamp(secs, 0.0, 10.0);
    return milliseconds(static_cast<long long>(std::llround(secs * 1000)));
  }
  return backoff;
}

// Tries error.message, then a top-level message, then error as a plain string. With a string in
// "error" and another in "message", the latter wins. A body of any other shape is quoted, cut to
// 300.
std::string api_error_message(std::string_view body) {
  if (auto v = parse_json(body)) {
    const Json& j = *v;
    if (j.is_object()) {
      auto e = j.find("error");
      if (e != j.end() && e->is_object()) {
        auto m = e->find("message");
        if (m != e->end() && m->is_string()) return m->get<std::string>();
      }
      auto m = j.find("message");
      if (m != j.end() && m->is_string()) return m->get<std::string>();
      if (e != j.end() && e->is_string()) return e->get<std::string>();
    }
  }
  auto t = trim_space(body);
  if (!t.empty()) return ellipsize(utf8_lossy(t), 300);
  return "no response body";
}

std::string content_text(const Json& response) {
  std::string out;
  if (!response.is_object()) return out;
  auto c = response.find("content");
  if (c == response.end() || !c->is_array()) return out;
  for (const auto& b : *c)
    if (auto t = text_block_text(b)) out += *t;
  return out;
}

Json tool_result_blocks(std::string_view tool_use_id, const Json& output, bool is_error) {
  Json b = Json::object();
  b["type"] = "tool_result";
  b["tool_use_id"] = std::string(tool_use_id);
  std::string content = output.is_string() ? output.get<std::string>() : json_text(output);
  constexpr std::size_t kMax = 100000;
  // The limit counts characters, not bytes, so the cut does not split a multi-byte one. An output
  // of 100001 characters keeps 100000, and the note naming the full count comes on top of them.
  if (std::size_t n = char_count(content); n > kMax) {
    std::string cut(char_prefix(content, kMax));
    cut += "\n…(truncated: " + std::to_string(n) + " characters in total)";
    content = std::move(cut);
  }
  b["content"] = std::move(content);
  if (is_error) b["is_error"] = true;
  return b;
}

Task<std::expected<HttpResponse, AgentError>> anthropic_request(Limit limit, ApiEndpoint endpoint,
                                                                Json body, bool stream) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = messages_url(endpoint.base_url);
  req.body = json_text(body);
  req.user_agent = std::string(kUserAgent);
  req.connect_limit = std::chrono::seconds(20);
  req.overall_limit = limit;
  req.environment_proxy = true;
  // The body is streamed to the turn, whatever its length.
  req.body_cap = std::numeric_limits<std::size_t>::max();
  req.headers = {"anthropic-version: 2023-06-01", "content-type: application/json",
                 stream ? "accept: text/event-stream" : "accept: application/json"};
  std::string key(trim_space(endpoint.api_key));
  if (!key.empty()) {
    std::string bearer = "Bearer " + key;
    // Checked before the first send, because a bad key would fail the same way on every try. An
    // empty key skips this block and sends no key header.
    if (!visible_header_value(key) || !visible_header_value(bearer))
      co_return std::unexpected(
          AgentError::config("API key contains characters that cannot be sent in a header"));
    req.headers.push_back("x-api-key: " + key);
    // Servers other than the public API may expect the key as a bearer token, so they get both
    // headers.
    auto host = net::url_host(req.url);
    if (!(host && iequals(*host, kPublicApiHost)))
      req.headers.push_back("authorization: " + bearer);
  }

  // Counts resends for both kinds of failure together: after two failed connections, a 503 on the
  // third send is final.
  unsigned attempt = 0;
  for (;;) {
    auto sent = co_await net::HttpClient::shared().start(req);
    if (!sent) {
      const auto kind = sent.error().kind;
      if (kind == net::HttpFailure::Kind::timed_out)
        co_return std::unexpected(AgentError::timed_out());
      // No connection was made, so the request cannot have been acted on and may be repeated. A
      // timeout is returned above without another try.
      bool connect =
          kind == net::HttpFailure::Kind::connect || kind == net::HttpFailure::Kind::resolve;
      if (connect && attempt < 2) {
        co_await sleep_for(std::chrono::milliseconds(800 * (1u << attempt)));
        ++attempt;
        continue;
      }
      co_return std::unexpected(AgentError::network(failure_text(sent.error())));
    }
    const long status = sent->status();
    if (status >= 200 && status <= 299) co_return HttpResponse(std::move(*sent));
    static constexpr long kRetried[] = {408, 429, 500, 502, 503, 504, 529};
    if (std::find(std::begin(kRetried), std::end(kRetried), status) != std::end(kRetried) &&
        attempt < 2) {
      // The headers are read before cancel gives up the reply, and the cancel comes before the
      // sleep so the transfer is not held open while waiting.
      auto wait = retry_after(&sent->headers(), attempt);
      sent->cancel();
      co_await sleep_for(wait);
      ++attempt;
      continue;
    }
    HttpResponse resp(std::move(*sent));
    // The error body is read for its message; if that read fails, the empty text still yields "no
    // response body" beside the status.
    auto text = co_await resp.read_all();
    co_return std::unexpected(AgentError::http(static_cast<std::uint16_t>(status),
                                               api_error_message(text ? *text : std::string())));
  }
}

// Asks one question without streaming or tools and returns the text of the reply. A reply without
// text blocks gives an empty string, not an error.
Task<std::expected<std::string, AgentError>> ask_once(Limit limit, ApiEndpoint endpoint,
                                                      std::string system, std::string user,
                                                      std::uint32_t max_tokens) {
  Json body = Json::object();
  body["model"] = std::string(trim_space(endpoint.model));
  body["max_tokens"] = max_tokens;
  body["system"] = system;
  Json msg = Json::object();
  msg["role"] = "user";
  msg["content"] = user;
  body["messages"] = Json::array({std::move(msg)});
  auto resp = co_await anthropic_request(limit, std::move(endpoint), std::move(body), false);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  auto text = co_await resp->read_all();
  if (!text) co_return std::unexpected(AgentError::invalid_response(std::move(text.error())));
  JsonParseFailure why;
  auto value = parse_json(*text, kMaxJsonDepth, why);
  if (!value) co_return std::unexpected(AgentError::invalid_response(why.what));
  co_return content_text(*value);
}

}  // namespace rz::agent
