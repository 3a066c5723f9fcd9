// The Elasticsearch HTTP client over libcurl: set-up from the connect
// input, one request on a pooled easy handle, and the status rules.
#include "engines/elastic/es_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "base/text.h"

namespace rz {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Handle = std::unique_ptr<CURL, HandleDeleter>;

struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool is_ip_literal(std::string_view host) {
  std::string s(host);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::string bracketed(std::string host) {
  if (host.find(':') != std::string::npos && !host.starts_with("[")) return "[" + host + "]";
  return host;
}

bool header_value_ok(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Only tab and visible ASCII, and "json" somewhere in it.
bool json_content_type(const char* ct) {
  if (ct == nullptr) return false;
  std::string_view v(ct);
  for (char c : v) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  return v.find("json") != std::string_view::npos;
}

std::string der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), len) : std::string();
  OPENSSL_free(der);
  return out;
}

}  // namespace

// What one request's handshake check reports back to the request.
struct TlsCheck {
  SessionTrust trust;
  std::optional<EngineError> failure;
};

struct EsClient::State {
  std::string base;
  Executor blocking;
  std::chrono::milliseconds connect_timeout{15000};
  std::optional<std::string> api_key_header;  // "Authorization: ApiKey ..."
  std::optional<std::string> user;
  std::string password;
  std::optional<std::string> resolve;  // "name:port:address"
  std::optional<SessionTrust> trust;
  std::optional<TlsPlan> plan;

  std::mutex idle_mutex;
  std::vector<Handle> idle;

  Handle take() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        Handle h = std::move(idle.back());
        idle.pop_back();
        return h;
      }
    }
    return Handle(curl_easy_init());
  }
  void give_back(Handle h) {
    std::lock_guard lock(idle_mutex);
    idle.push_back(std::move(h));
  }

  EngineResult<EsResponse> perform(std::string_view method, std::string_view path,
                                   const std::optional<EsBody>& body,
                                   std::chrono::milliseconds limit);
};

namespace {

struct Sink {
  std::string data;
  bool over = false;
};

size_t write_body(char* ptr, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (sink->data.size() + len > kEsBodyLimit) {
    sink->over = true;
    return 0;  // stops the transfer
  }
  sink->data.append(ptr, len);
  return len;
}

// The whole-chain check of curl's handshake: the connect's decision, not
// curl's own verification (which is off), accepts or refuses the server.
int verify_chain(X509_STORE_CTX* store, void* arg) {
  auto* check = static_cast<TlsCheck*>(arg);
  std::vector<std::string> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) chain.push_back(der_of(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      if (c != leaf && X509_cmp(c, leaf) != 0) chain.push_back(der_of(c));
    }
  }
  auto ok = check_peer_chain(check->trust, chain);
  if (ok) return 1;
  check->failure = ok.error();
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ctx, void* arg) {
  auto* ssl_ctx = static_cast<SSL_CTX*>(ctx);
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ssl_ctx, verify_chain, arg);
  SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION);
  return CURLE_OK;
}

// The client's message, then the detail curl wrote, unless already in it.
std::string curl_text(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && *detail != '\0') {
    std::string d(detail);
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
    if (!d.empty() && text.find(d) == std::string::npos) text += ": " + d;
  }
  return text;
}

EngineError transfer_error(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return EngineError::timeout();
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return EngineError::connect(curl_text(code, detail));
    default:
      return EngineError::query(curl_text(code, detail));
  }
}

}  // namespace

EngineResult<EsResponse> EsClient::State::perform(std::string_view method, std::string_view path,
                                                  const std::optional<EsBody>& body,
                                                  std::chrono::milliseconds limit) {
  Handle h = take();
  if (!h) return engine_fail(EngineError::query("could not create an HTTP request"));
  CURL* c = h.get();
  // Clears the options of the previous request; the handle keeps its
  // connections and its name cache.
  curl_easy_reset(c);

  std::string url = base;
  if (path.empty() || path.front() != '/') url += '/';
  url.append(path);

  char detail[CURL_ERROR_SIZE] = {0};
  Sink sink;
  TlsCheck check;
  HeaderList headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(kEsIdleLimit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  const auto whole = std::min<std::chrono::milliseconds>(limit, kEsRequestLimit);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, whole.count())));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Rozuzover");
  if (api_key_header) {
    add_header(*api_key_header);
  } else if (user) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, user->c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  if (trust) {
    check.trust = *trust;
    // Our check replaces curl's: it runs inside the handshake, so nothing
    // is written to a server that fails it.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &check);
  }

  std::string payload;
  if (body) {
    if (body->kind == EsBody::Kind::Json) {
      payload = to_text(body->json);
      add_header("Content-Type: application/json");
    } else {
      payload = body->ndjson;
      add_header("Content-Type: application/x-ndjson");
    }
  }
  const std::string verb(method);
  if (verb == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (verb != "GET" || body) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, verb.c_str());
  }
  if (body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    // A request with a body never waits for "100 Continue".
    add_header("Expect:");
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  // The fixed address of a tunnelled name; the list must stay alive
  // until the transfer has ended.
  curl_slist* resolve_list = nullptr;
  if (resolve) {
    resolve_list = curl_slist_append(nullptr, resolve->c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve_list);
  }
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* ctype = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ctype);
  const bool json_type = json_content_type(ctype);
  // The lists must not outlive their use by the handle; the handle goes
  // back clean of them.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_RESOLVE, nullptr);
  curl_slist_free_all(resolve_list);

  if (rc != CURLE_OK) {
    // A failed exchange may leave the handle's connection half-used:
    // the handle (and its connections) is dropped, not pooled.
    if (check.failure) return engine_fail(*check.failure);
    if (sink.over) {
      return engine_fail(EngineError::query(
          "response larger than 64 MiB; narrow the request (size, _source, filter_path)"));
    }
    return engine_fail(transfer_error(rc, detail));
  }
  give_back(std::move(h));

  EsResponse out;
  out.status = static_cast<std::uint16_t>(status);
  out.text = utf8_lossy(sink.data);
  const auto lead = trim_space_start(out.text);
  if (json_type || lead.starts_with("{") || lead.starts_with("[")) {
    out.json = parse_json(sink.data);
  }
  return out;
}

const std::string& EsClient::base() const { return state_->base; }
const std::optional<TlsPlan>& EsClient::tls() const { return state_->plan; }

EngineResult<EsResponse> EsClient::send_blocking(std::string_view method, std::string_view path,
                                                 const std::optional<EsBody>& body,
                                                 std::chrono::milliseconds limit) const {
  return state_->perform(method, path, body, limit);
}

Task<EngineResult<EsResponse>> EsClient::send(std::string method, std::string path,
                                              std::optional<EsBody> body,
                                              std::chrono::milliseconds limit) const {
  auto state = state_;
  auto work = [state, method = std::move(method), path = std::move(path), body = std::move(body),
               limit] { return state->perform(method, path, body, limit); };
  co_return co_await run_blocking(state->blocking, std::move(work));
}

Task<EngineResult<Json>> EsClient::get_json(std::string path) const {
  auto r = co_await send("GET", std::move(path), std::nullopt);
  if (!r) co_return std::unexpected(r.error());
  if (auto e = elastic_status_error(*r)) co_return std::unexpected(std::move(*e));
  co_return r->json ? std::move(*r->json) : Json(nullptr);
}

Task<EngineResult<EsClient>> es_client_setup(ConnectSpec spec, Executor blocking,
                                             TrustAnchors anchors) {
  global_init();
  // TLS first, by the scheme option: the address and the trust depend on
  // whether the server speaks it.
  const std::string scheme = to_ascii_lower(option_text(spec, "scheme").value_or(""));
  std::optional<TlsPlan> plan;
  if (scheme == "https") {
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
    if (!plan) {
      co_return std::unexpected(
          EngineError::connect("https was requested but the server does not speak TLS"));
    }
  } else if (scheme == "http") {
    if (effective_tls_mode(spec) == TlsMode::Require)
      co_return std::unexpected(EngineError::tls_required());
  } else {
    auto d = co_await negotiate_tls(blocking, spec, TlsProbe::Http, anchors);
    if (!d) co_return std::unexpected(d.error());
    plan = *d;
  }

  auto state = std::make_shared<EsClient::State>();
  state->blocking = blocking;
  state->connect_timeout = spec.time_limit();

  // The address: through a tunnel the URL carries the server's own name,
  // resolved to the tunnel's local end, so that the certificate's name
  // matches.
  std::string host = spec.host;
  if (present(spec.tls_name) && *spec.tls_name != spec.host && is_ip_literal(spec.host) &&
      !is_ip_literal(*spec.tls_name)) {
    host = *spec.tls_name;
    std::string addr = spec.host;
    if (addr.find(':') != std::string::npos && !addr.starts_with("[")) addr = "[" + addr + "]";
    state->resolve = host + ":" + std::to_string(spec.port) + ":" + addr;
  }

  // Authorization: an API key takes the place of a user and password.
  if (auto key = option_text(spec, "apiKey")) {
    if (!header_value_ok(*key)) co_return std::unexpected(EngineError::connect("invalid API key"));
    state->api_key_header = "Authorization: ApiKey " + *key;
  } else if (present(spec.user)) {
    state->user = *spec.user;
    state->password = spec.password.value_or("");
  }

  // The trust the probe settled on holds for the real sessions too.
  if (plan) {
    auto trust = session_trust(spec, *plan, anchors);
    if (!trust) co_return std::unexpected(trust.error());
    state->trust = std::move(*trust);
    state->plan = plan;
  }

  // The base address every request's path is added to.
  state->base = std::string(plan ? "https" : "http") + "://" + bracketed(host) + ":" +
                std::to_string(spec.port);

  // The client must be buildable here, not on the first request.
  Handle probe(curl_easy_init());
  if (!probe) co_return std::unexpected(EngineError::connect("could not create the HTTP client"));
  state->give_back(std::move(probe));
  co_return EsClient(std::move(state));
}

// ---- status rules ----

std::string_view http_reason_phrase(std::uint16_t s) {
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
      const Json* r0 = nullptr;
      if (e->is_object()) {
        auto rc = e->find("root_cause");
        if (rc != e->end() && rc->is_array() && !rc->empty()) r0 = &(*rc)[0];
      }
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
      if (auto reason = member("reason")) {
        return member("type").value_or("error") + ": " + *reason + " (" + s + ")";
      }
    }
  }
  const auto t = trim_space(r.text);
  if (t.empty()) return "HTTP " + http_status_text(r.status);
  std::size_t pos = 0;
  for (int n = 0; n < 500 && pos < t.size(); ++n) pos += decode_utf8(t, pos).length;
  return "HTTP " + s + ": " + std::string(t.substr(0, pos));
}

std::optional<EngineError> elastic_status_error(const EsResponse& r) {
  if (r.status == 401 || r.status == 403) return EngineError::auth(es_error_reason(r));
  if (r.status < 400) return std::nullopt;
  if (!r.json || (r.json->is_object() && r.json->contains("error"))) {
    return EngineError::query(es_error_reason(r));
  }
  return std::nullopt;
}

std::string encode_path_segment(std::string_view text) { return percent_encode(text, "*,"); }

std::optional<std::uint64_t> hits_total(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto hits = answer.find("hits");
  if (hits == answer.end() || !hits->is_object()) return std::nullopt;
  auto v = hits->find("total");
  if (v == hits->end()) return std::nullopt;
  const Json* n = &*v;
  if (v->is_object()) {
    auto value = v->find("value");
    if (value == v->end()) return std::nullopt;
    n = &*value;
  }
  if (n->is_number_unsigned()) return n->get<std::uint64_t>();
  if (n->is_number_integer() && n->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(n->get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace rz
