// The Elasticsearch HTTP client over the one HTTP client: set-up from the
// connect input, one request on the client's own pool, and the status rules.
#include "engines/elastic/es_client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "base/text.h"
#include "net/http.h"

namespace rz {

namespace {

// Turns connect input into a working Elasticsearch client, sends its requests and sorts the
// answers into successes and errors. Setup comes first: es_client_setup settles TLS, then the
// address, credentials and trust, and stores them in a State that copies of the client share. Each
// send builds a request from that State, passes it to the State's own HTTP client and lets answer
// turn the reply into an EsResponse or a transport error. HTTP statuses are judged apart from that
// by elastic_status_error, which get_json applies itself and callers of send must apply on their
// own.
bool is_ip_literal(std::string_view host) {
  std::string s(host);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// An IPv6 address needs brackets before a port can follow it in a URL: "::1" becomes "[::1]",
// while "db1" and an address already in brackets come back unchanged.
std::string bracketed(std::string host) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
    // below 0x20 and be refused as a control character.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Only tab and visible ASCII, and "json" somewhere in it.
bool json_content_type(const std::optional<std::string>& ct) {
  if (!ct) return false;
  for (char c : *ct) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  // A substring match, so "application/json; charset=UTF-8" and vendor types ending in "+json"
  // both count. The match is case-sensitive; answer also looks at the body's first character, so a
  // miss here need not lose the JSON.
  return ct->find("json") != std::string::npos;
}

// The last Content-Type of the reply, as the client reports it.
std::optional<std::string> content_type(const net::Headers& headers) {
  std::optional<std::string> out;
  // No break here: a later header overwrites an earlier one, which is how the last one wins. Names
  // are compared in lower case as they stand.
  for (const auto& [k, v] : headers)
    if (k == "content-type") out = v;
  return out;
}

// What one request's handshake check reports back to the request.
struct TlsCheck {
  SessionTrust trust;
  std::optional<EngineError> failure;
};

// Sorts transport failures by the stage they reached: no usable connection (name lookup, connect,
// TLS) is a connect error, a later failure is a query error. A time-out has its own kind and drops
// the failure's text.
EngineError transfer_error(const net::HttpFailure& f) {
  switch (f.kind) {
    case net::HttpFailure::Kind::timed_out:
      return EngineError::timeout();
    case net::HttpFailure::Kind::resolve:
    case net::HttpFailure::Kind::connect:
    case net::HttpFailure::Kind::tls:
      return EngineError::connect(f.text());
    default:
      return EngineError::query(f.text());
  }
}

}  // namespace

// Filled by es_client_setup before the EsClient exists and then only read, apart from the HTTP
// client's own work. Copies of an EsClient point to the same State, and with it to the same pool.
struct EsClient::State {
  std::string base;
  std::chrono::milliseconds connect_timeout{15000};
  std::optional<std::string> api_key_header;  // "Authorization: ApiKey ..."
  std::optional<std::string> user;
  std::string password;
  std::optional<std::string> resolve;  // "name:port:address"
  std::optional<SessionTrust> trust;
  std::optional<TlsPlan> plan;
  // A pool of this connection's own: its connections were held to its TLS
  // decision and carry its credentials, so no other request may reuse them.
  net::HttpClient http;

  net::HttpRequest request(std::string_view method, std::string_view path,
                           const std::optional<EsBody>& body, std::chrono::milliseconds limit,
                           const std::shared_ptr<TlsCheck>& check) const;
  static EngineResult<EsResponse> answer(std::expected<net::HttpReply, net::HttpFailure> reply,
                                         const TlsCheck& check);
};

net::HttpRequest EsClient::State::request(std::string_view method, std::string_view path,
                                          const std::optional<EsBody>& body,
                                          std::chrono::milliseconds limit,
                                          const std::shared_ptr<TlsCheck>& check) const {
  net::HttpRequest r;
  r.method = std::string(method);
  r.url = base;
  // The base has no trailing slash, so the separator is added here when the path lacks one:
  // "_cat/indices" goes out as "/_cat/indices", and an empty path as "/".
  if (path.empty() || path.front() != '/') r.url += '/';
  r.url.append(path);
  r.path_as_is = true;
  r.http1_only = true;
  r.max_connection_age = kEsIdleLimit;
  r.connect_limit = connect_timeout;
  // A caller can shorten the limit but not extend it: 5000 ms stays 5000 ms, 400000 ms is cut to
  // 300000 ms.
  r.overall_limit = std::min<std::chrono::milliseconds>(limit, kEsRequestLimit);
  r.body_cap = kEsBodyLimit;
  r.user_agent = "Rozuzover";
  if (api_key_header) {
    r.headers.push_back(*api_key_header);
  } else if (user) {
    r.basic_auth.emplace(*user, password);
  }
  if (trust) {
    // The trust is copied into the per-request check, which the callback holds by shared pointer.
    // The callback therefore stays valid for as long as the HTTP layer keeps it, and requests
    // running side by side don't overwrite each other's failure.
    check->trust = *trust;
    // The connect's decision, not the client's own verification, accepts
    // or refuses the server, inside the handshake.
    r.peer_check = [check](const net::PeerChain& chain) {
      auto ok = check_peer_chain(check->trust, chain);
      if (ok) return true;
      // The callback can only answer yes or no, so the reason is kept here for answer to pick up
      // once the transfer has failed.
      check->failure = ok.error();
      return false;
    };
  }
  if (body) {
    if (body->kind == EsBody::Kind::Json) {
      r.body = to_text(body->json);
      r.headers.push_back("Content-Type: application/json");
    } else {
      r.body = body->ndjson;
      r.headers.push_back("Content-Type: application/x-ndjson");
    }
  }
  // The fixed address of a tunnelled name.
  if (resolve) r.resolve.push_back(*resolve);
  return r;
}

EngineResult<EsResponse> EsClient::State::answer(
    std::expected<net::HttpReply, net::HttpFailure> reply, const TlsCheck& check) {
  if (!reply) {
    // The check's own error goes first: a refused handshake also arrives as a transfer failure,
    // whose general text would hide why the certificate was turned down.
    if (check.failure) return engine_fail(*check.failure);
    if (reply.error().kind == net::HttpFailure::Kind::too_large) {
      return engine_fail(EngineError::query(
          "response larger than 64 MiB; narrow the request (size, _source, filter_path)"));
    }
    return engine_fail(transfer_error(reply.error()));
  }
  EsResponse out;
  out.status = static_cast<std::uint16_t>(reply->status);
  out.text = utf8_lossy(reply->body);
  const auto lead = trim_space_start(out.text);
  // Besides the content type, a body that starts with "{" or "[" after white space is tried as
  // JSON, which covers replies with a missing or different type. The parse reads the raw body, not
  // the text in which invalid UTF-8 has been replaced.
  if (json_content_type(content_type(reply->headers)) || lead.starts_with("{") ||
      lead.starts_with("[")) {
    out.json = parse_json(reply->body);
  }
  return out;
}

// Dereferences the shared State, so the client must come from es_client_setup; a
// default-constructed one has no State to read.
const std::string& EsClient::base() const { return state_->base; }
const std::optional<TlsPlan>& EsClient::tls() const { return state_->plan; }

EngineResult<EsResponse> EsClient::send_blocking(std::string_view method, std::string_view path,
                                                 const std::optional<EsBody>& body,
                                                 std::chrono::milliseconds limit) const {
  auto check = std::make_shared<TlsCheck>();
  auto reply = state_->http.fetch_blocking(state_->request(method, path, body, limit, check));
  return State::answer(std::move(reply), *check);
}

Task<EngineResult<EsResponse>> EsClient::send(std::string method, std::string path,
                                              std::optional<EsBody> body,
                                              std::chrono::milliseconds limit) const {
  // The coroutine keeps its own reference to the State, because the EsClient it was called on may
  // be gone by the time the reply resumes it. Pool and settings then live until the answer has
  // been read.
  auto state = state_;
  auto check = std::make_shared<TlsCheck>();
  auto request = state->request(method, path, body, limit, check);
  auto reply = co_await state->http.fetch(std::move(request));
  co_return State::answer(std::move(reply), *check);
}

Task<EngineResult<Json>> EsClient::get_json(std::string path) const {
  auto r = co_await send("GET", std::move(path), std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  if (auto e = elastic_status_error(*r)) co_return std::unexpected(std::move(*e));
  // A success without parsed JSON, such as a 200 with plain text, gives JSON null here and not an
  // error, so callers must expect null.
  co_return r->json ? std::move(*r->json) : Json(nullptr);
}

Task<EngineResult<EsClient>> es_client_setup(ConnectSpec spec, Executor blocking,
                                             TrustAnchors anchors) {
  // TLS first, by the scheme option: the address and the trust depend on
  // whether the server speaks it.
  const std::string scheme = to_ascii_lower(option_text(spec, "scheme").value_or(""));
  std::optional<TlsPlan> plan;
  if (scheme == "https") {
    // The stricter TLS mode is set on a copy. The original spec stays as the user gave it and is
    // what session_trust reads further down.
    ConnectSpec required = spec;
    required.tls_mode = TlsMode::Require;
    auto d = co_await negotiate_tls(blocking, std::move(required), TlsProbe::Https, anchors);
    if (!d) {
      if (d.error().kind == EngineErrorKind::TlsRequired) {
        co_return std::unexpected(
            EngineError::connect("https was requested but the server does not speak TLS"));
      }
      co_return std::unexpected(d.error());
    }
    plan = *d;
    // A probe that succeeds without a plan is refused as well. Let through, the empty plan would
    // make the base address below start with "http" and send the request unencrypted despite the
    // https option.
    if (!plan) {
      co_return std::unexpected(
          EngineError::connect("https was requested but the server does not speak TLS"));
    }
  } else if (scheme == "http") {
    // The scheme option can't weaken the TLS mode: "http" together with a mode that requires TLS
    // is an error, not a plain connection.
    if (effective_tls_mode(spec) == TlsMode::Require)
      co_return std::unexpected(EngineError::tls_required());
  } else {
    // No scheme, or one other than http and https, leaves the choice to the probe: a plan means
    // https, an empty plan means plain http.
    auto d = co_await negotiate_tls(blocking, spec, TlsProbe::Http, anchors);
    if (!d) co_return std::unexpected(d.error());
    plan = *d;
  }

  auto state = std::make_shared<EsClient::State>();
  state->connect_timeout = spec.time_limit();

  // The address: through a tunnel the URL carries the server's own name,
  // resolved to the tunnel's local end, so that the certificate's name
  // matches.
  std::string host = spec.host;
  // The swap is made only when the host is an IP address and the TLS name is a different, real
  // name. With loopback as the host, port 9201 and the name "es1", the URL says "es1:9201" and the
  // resolve entry maps "es1:9201" to loopback.
  if (present(spec.tls_name) && *spec.tls_name != spec.host && is_ip_literal(spec.host) &&
      !is_ip_literal(*spec.tls_name)) {
    host = *spec.tls_name;
    std::string addr = spec.host;
    // Colons separate the parts of the resolve entry, so an IPv6 address is put in brackets to
    // keep its own colons apart from them.
    if (addr.find(':') != std::string::npos && !addr.starts_with("[")) addr = "[" + addr + "]";
    state->resolve = host + ":" + std::to_string(spec.port) + ":" + addr;
  }

  // Authorization: an API key takes the place of a user and password.
  if (auto key = option_text(spec, "apiKey")) {
    // The key is pasted into a raw header line, where a line feed would end the line and start
    // another header. Such a key fails the setup before any request is built.
    if (!header_value_ok(*key)) co_return std::unexpected(EngineError::connect("invalid API key"));
    state->api_key_header = "Authorization: ApiKey " + *key;
  } else if (present(spec.user)) {
    state->user = *spec.user;
    state->password = spec.password.value_or("");
  }

  // The trust the probe settled on holds for the real sessions too.
  if (plan) {
    // Built once here, so a trust that can't be set up fails the connect and no client is
    // returned. Without a plan the trust stays empty and requests install no peer check.
    auto trust = session_trust(spec, *plan, anchors);
    if (!trust) co_return std::unexpected(trust.error());
    state->trust = std::move(*trust);
    state->plan = plan;
  }

  // The base address every request's path is added to.
  state->base = std::string(plan ? "https" : "http") + "://" + bracketed(host) + ":" +
                std::to_string(spec.port);

  co_return EsClient(std::move(state));
}

// ---- status rules ----

std::string_view http_reason_phrase(std::uint16_t s) {
  // The views point at string literals and stay valid for the whole run. A code outside the table,
  // such as 599, gives an empty view, which http_status_text takes as the sign for its
  // placeholder.
  switch (s) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string http_status_text(std::uint16_t status) {
  const auto phrase = http_reason_phrase(status);
  return std::to_string(status) + " " +
         (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string es_error_reason(const EsResponse& r) {
  const std::string s = std::to_string(r.status);
  if (r.json && r.json->is_object()) {
    auto e = r.json->find("error");
    if (e != r.json->end()) {
      if (e->is_string()) return e->get<std::string>() + " (" + s + ")";
      // Points at the first root cause when there is one. It refers into the response's JSON,
      // which outlives this call.
      const Json* r0 = nullptr;
      if (e->is_object()) {
        auto rc = e->find("root_cause");
        if (rc != e->end() && rc->is_array() && !rc->empty()) r0 = &(*rc)[0];
      }
      // Looks a key up in the root cause first and then in the outer error, since the root cause
      // is usually the more exact. Each key is looked up on its own, so the type may come from one
      // object and the reason from the other. Members that aren't strings are passed over.
      auto member = [&](std::string_view key) -> std::optional<std::string> {
        if (r0 && r0->is_object()) {
          auto m = r0->find(key);
          if (m != r0->end() && m->is_string()) return m->get<std::string>();
        }
        if (e->is_object()) {
          auto m = e->find(key);
          if (m != e->end() && m->is_string()) return m->get<std::string>();
        }
        return std::nullopt;
      };
      // With type "index_not_found_exception", reason "no such index [a]" and status 404 the text
      // is "index_not_found_exception: no such index [a] (404)". Without a reason the code falls
      // through to the body text.
      if (auto reason = member("reason")) {
        return member("type").value_or("error") + ": " + *reason + " (" + s + ")";
      }
    }
  }
  const auto t = trim_space(r.text);
  if (t.empty()) return "HTTP " + http_status_text(r.status);
  std::size_t pos = 0;
  // Counts characters, not bytes, up to 500, so the cut never lands inside a multi-byte character.
  for (int n = 0; n < 500 && pos < t.size(); ++n) pos += decode_utf8(t, pos).length;
  return "HTTP " + s + ": " + std::string(t.substr(0, pos));
}

std::optional<EngineError> elastic_status_error(const EsResponse& r) {
  // Tested before the rest, so these two are authentication errors whatever the body holds.
  if (r.status == 401 || r.status == 403) return EngineError::auth(es_error_reason(r));
  if (r.status < 400) return std::nullopt;
  // A status of 400 or above isn't always a failure: a 404 with {"found":false} for a missing
  // document passes as an answer. Without JSON, as with the empty body of a HEAD 404, it is an
  // error.
  if (!r.json || (r.json->is_object() && r.json->contains("error"))) {
    return EngineError::query(es_error_reason(r));
  }
  return std::nullopt;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte: "a/b" becomes "a%2Fb" and "é" becomes "%C3%A9". "%" is encoded too, so
  // text that is already encoded comes out encoded twice; pass the raw name.
  for (char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                      u == '-' || u == '.' || u == '_' || u == '~' || u == '*' || u == ',';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0xF];
    }
  }
  return out;
}

std::optional<std::uint64_t> hits_total(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto hits = answer.find("hits");
  if (hits == answer.end() || !hits->is_object()) return std::nullopt;
  auto v = hits->find("total");
  if (v == hits->end()) return std::nullopt;
  const Json* n = &*v;
  // Both shapes are read: a bare number, as in "total": 42, and an object, as in "total":
  // {"value": 42, "relation": "eq"}. The relation is ignored, so a lower bound looks like an exact
  // count.
  if (v->is_object()) {
    auto value = v->find("value");
    if (value == v->end()) return std::nullopt;
    n = &*value;
  }
  // Unsigned is tried first so that counts above the signed 64-bit range survive. A signed value
  // is taken only from zero up, and a fraction such as 3.5 gives none.
  if (n->is_number_unsigned()) return n->get<std::uint64_t>();
  if (n->is_number_integer() && n->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(n->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace rz
