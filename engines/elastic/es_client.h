// The HTTP client of one Elasticsearch or OpenSearch connection, over the
// one HTTP client (net/http.h), and the small rules every caller of it shares: how an answer
// becomes an engine error, the encoding of one path segment, and the total
// hit count of a search answer.
//
// One `EsClient` is made per connected engine and shared by every task of
// that connection. Its requests go through a connection pool of its own, so
// that connections stay alive between requests (not reused after 90 s idle)
// and are never shared with another connection's requests.
//
// What the client guarantees on every request, because the console's
// read/write decision is made on the text that is sent:
//  - the path goes out byte for byte as given (no dot-segment removal, no
//    re-encoding), so a path that was classified is the path the server
//    sees;
//  - no proxy from the environment, no redirects, http and https only;
//  - a body cap of 64 MiB, a connect time-out and a whole-request limit;
//  - over TLS, the handshake is held to the connect's TLS decision (the
//    pinned leaf, or a chain that verifies for the server name) before any
//    request byte, credentials included, is written.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/exec.h"
#include "base/json.h"
#include "engines/errors.h"
#include "engines/model.h"
#include "engines/tls.h"

namespace rz {

// A request body: compact JSON, or NDJSON text sent as it is (the caller
// writes the lines and the final line feed).
struct EsBody {
  enum class Kind : std::uint8_t { Json, Ndjson };
  Kind kind = Kind::Json;
  rz::Json json;
  std::string ndjson;

  static EsBody of_json(rz::Json value) { return {Kind::Json, std::move(value), {}}; }
  static EsBody of_ndjson(std::string text) { return {Kind::Ndjson, nullptr, std::move(text)}; }
  bool operator==(const EsBody&) const = default;
};

struct EsResponse {
  std::string text;          // the body, invalid UTF-8 replaced by U+FFFD
  std::optional<Json> json;  // the body parsed as JSON, when it was taken for JSON and parsed
  std::uint16_t status = 0;
};

inline constexpr std::size_t kEsBodyLimit = 64u << 20;
inline constexpr std::chrono::seconds kEsRequestLimit{300};
inline constexpr std::chrono::seconds kEsIdleLimit{90};

class EsClient {
 public:
  struct State;

  // An empty client sends nothing; only es_client_setup makes a working one.
  EsClient() = default;
  explicit EsClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // "http://host:port" or "https://host:port", without a trailing slash.
  const std::string& base() const;
  // The connect's TLS decision; none for a plain connection.
  const std::optional<TlsPlan>& tls() const;

  // One request; every HTTP answer is a response, whatever its status. A
  // path without a leading "/" gets one. `limit` bounds the whole exchange
  // (never more than the 300 s request limit).
  Task<EngineResult<EsResponse>> send(std::string method, std::string path,
                                      std::optional<EsBody> body,
                                      std::chrono::milliseconds limit = kEsRequestLimit) const;
  // The same, blocking the calling thread.
  EngineResult<EsResponse> send_blocking(std::string_view method, std::string_view path,
                                         const std::optional<EsBody>& body,
                                         std::chrono::milliseconds limit = kEsRequestLimit) const;

  // GET of `path` with no body, then the status check: the answer's JSON,
  // JSON null when it had none, or the error.
  Task<EngineResult<Json>> get_json(std::string path) const;

 private:
  std::shared_ptr<State> state_;
};

// Builds the client of a connection: the TLS step (by the "scheme" option),
// the address (a tunnel's local end resolves to the server's own name), the
// Authorization header ("apiKey" option, else the user), the time-outs.
// Opens no HTTP request; the TLS step may open a TCP connection.
Task<EngineResult<EsClient>> es_client_setup(ConnectSpec spec, Executor blocking,
                                             TrustAnchors anchors = default_trust_anchors());

// None when the answer counts as a success: below 400 other than 401 and
// 403, or 400 and above with JSON that is not an object holding "error".
// Otherwise Auth (401, 403) or Query, with `es_error_reason`.
std::optional<EngineError> elastic_status_error(const EsResponse& response);
// The text that describes a failed answer: the server's error type, reason
// and status when it sent its JSON error shape, else "HTTP ..." with the
// status and the start of the body.
std::string es_error_reason(const EsResponse& response);
// The status line's tail for a code: "404 Not Found", or the code and
// "<unknown status code>" when it has no standard phrase.
std::string http_status_text(std::uint16_t status);
// The standard reason phrase of a code; empty when it has none.
std::string_view http_reason_phrase(std::uint16_t status);

// The text as one path segment: ASCII letters, digits and "-._~*," stay,
// every other byte becomes %XX (upper-case hex). "*" and "," stay so that a
// segment can carry index patterns and lists.
std::string encode_path_segment(std::string_view text);

// hits.total as a number, or hits.total.value; none when neither is a
// non-negative integer.
std::optional<std::uint64_t> hits_total(const Json& answer);

}  // namespace rz
