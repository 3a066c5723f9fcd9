// The one HTTP client: every request the program sends over HTTP goes
// through it (the Messages API, the maker's site, the updater, the
// Elasticsearch engine).
//
// A `HttpClient` is a connection pool: one libcurl multi handle whose
// connections stay alive between requests, and one counted transfer thread
// (base/exec.h `background::`) that drives every transfer of the pool. The
// thread starts with the first request and ends after a short idle spell;
// the kept connections outlive it. `HttpClient::shared()` is the process's
// pool; a caller whose connections must not be shared with anyone else
// (a connection whose TLS is held to its own decision) makes a pool of its
// own.
//
// What every request gets unless it asks otherwise:
//  - no proxy (not even one named by the environment) and no redirects;
//    followed redirects go only to https unless plain http is allowed;
//  - a connect deadline, and an overall deadline and a stall limit where
//    the request sets them;
//  - a body cap: a reply whose body grows past it fails as `too_large`;
//  - TLS verified against the system's CA store, or, with `peer_check`,
//    held to the caller's own decision inside the handshake, before any
//    request byte (credentials included) is written.
//
// A streamed reply (`HttpClient::start`) is handed to the awaiting task
// piece by piece as it arrives. Dropping the reply, or the task that awaits
// it (an aborted task unwinds its frame), cuts the transfer off at once.
// The blocking form (`fetch_blocking`) parks the calling thread instead;
// run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"

namespace rz::net {

// Header fields of a reply, names in lower case, in the order received.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (the name compared without case).
std::optional<std::string> header_value(const Headers& headers, std::string_view name);

// The host of an absolute URL as libcurl reads it (IPv6 in brackets); none
// when the URL does not parse.
std::optional<std::string> url_host(const std::string& url);

// The DER certificates the server presented, leaf first.
using PeerChain = std::vector<std::string>;
// A caller's own TLS decision: true accepts the server. It replaces the
// client's verification and runs inside the handshake of each new
// connection; a kept connection it accepted may carry any later request of
// the same pool that also has a check, so a caller whose checks differ
// keeps its requests in a pool of its own.
using PeerCheck = std::function<bool(const PeerChain& chain)>;

// Called on the transfer thread with each piece of the body, the status and
// the header fields of the reply it belongs to; false stops the transfer
// (the request fails as `stopped`). With the task forms (`start`, `fetch`)
// it must own what it touches: after an abort it may still run until the
// transfer thread sees the cut-off. `peer_check` likewise.
using BodySink = std::function<bool(long status, const Headers& headers, std::string_view piece)>;

inline constexpr std::size_t kDefaultBodyCap = 64u << 20;

struct HttpRequest {
  std::string method = "GET";  // HEAD asks for no body
  std::string url;
  // Extra header lines, "Name: value" (an empty value "Name:" removes a
  // header the client would send).
  std::vector<std::string> headers;
  std::optional<std::string> body;  // sent as it is; never waits for "100 Continue"
  std::string user_agent;
  // Basic authentication, user and password.
  std::optional<std::pair<std::string, std::string>> basic_auth;

  std::chrono::milliseconds connect_limit{20000};
  std::optional<std::chrono::milliseconds> overall_limit;  // the whole exchange
  // Fails when less than one byte a second arrives for this long.
  std::optional<std::chrono::seconds> stall_limit;
  std::size_t body_cap = kDefaultBodyCap;

  bool allow_plain_http = true;       // false: https only
  unsigned max_redirects = 0;         // 0: a redirect is an answer like any other
  bool plain_http_redirects = false;  // followed redirects may go to http
  bool environment_proxy = false;     // honour http_proxy and its kin
  bool path_as_is = false;            // no dot-segment removal in the path
  bool http1_only = false;
  // Kept connections older than this are not reused.
  std::optional<std::chrono::seconds> max_connection_age;
  // Fixed addresses, "name:port:address" (libcurl's resolve entries); the
  // pool keeps them for its later requests too.
  std::vector<std::string> resolve;
  PeerCheck peer_check;
  // When set, the body goes here instead of into the reply.
  BodySink sink;
};

// Why a request ended without its whole reply.
struct HttpFailure {
  enum class Kind : std::uint8_t {
    resolve,    // the name did not resolve
    connect,    // no connection
    tls,        // the handshake failed or the peer was refused
    timed_out,  // a deadline or the stall limit
    too_large,  // the body grew past its cap
    stopped,    // the sink stopped it
    cancelled,  // dropped by its caller, or the process is ending
    other,
  };
  Kind kind = Kind::other;
  std::string description;  // the client's text for the failure
  std::string detail;       // what the transfer reported besides, often empty
  // The description, then the detail unless the description holds it.
  std::string text() const;
};

// One piece of a streamed body.
struct BodyChunk {
  enum class Kind : std::uint8_t { data, end, error, silent } kind;
  std::string bytes;                   // data
  std::optional<HttpFailure> failure;  // error
};

// A whole reply.
struct HttpReply {
  long status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const {
    return header_value(headers, name);
  }
};

struct Exchange;
struct Pool;

// A reply whose head has arrived and whose body is still coming.
class HttpResponse {
 public:
  explicit HttpResponse(std::shared_ptr<Exchange> exchange);
  HttpResponse(HttpResponse&&) noexcept = default;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  long status() const { return status_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const {
    return header_value(headers_, name);
  }

  // The next piece; `silent` when nothing arrived within `silence`.
  Task<BodyChunk> next_chunk(std::optional<std::chrono::milliseconds> silence = std::nullopt);
  // The rest of the body.
  Task<std::expected<std::string, HttpFailure>> read_all();
  // Cuts the transfer off; the reply reads as ended by `cancelled`.
  void cancel();

 private:
  long status_ = 0;
  Headers headers_;
  std::shared_ptr<Exchange> exchange_;
};

class HttpClient {
 public:
  // A pool of its own.
  HttpClient();
  // The process's pool.
  static HttpClient& shared();

  // Sends the request and answers once the head of the final reply has
  // arrived (any status), or with the failure before it.
  Task<std::expected<HttpResponse, HttpFailure>> start(HttpRequest request) const;
  // The whole reply.
  Task<std::expected<HttpReply, HttpFailure>> fetch(HttpRequest request) const;
  // The same, parking the calling thread.
  std::expected<HttpReply, HttpFailure> fetch_blocking(HttpRequest request) const;

  // Transfers begun by this pool so far, and connections it opened; for
  // tests and benchmarks that watch reuse.
  std::uint64_t transfers_started() const;
  std::uint64_t connections_opened() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace rz::net
