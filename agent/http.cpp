#include "agent/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "agent/summary.h"
#include "base/text.h"

namespace rz::agent {

// What the transfer thread and the awaiting task share. The thread appends
// and settles under `m`; the task parks on `waiters` until something is
// there. `abandoned` is the task's word that nobody will read any more.
struct HttpExchange {
  std::mutex m;
  std::vector<Waker> waiters;
  bool head_ready = false;
  bool done = false;
  long status = 0;
  Headers headers;
  std::deque<std::string> chunks;
  CURLcode result = CURLE_OK;
  std::string error_detail;
  std::atomic<bool> abandoned{false};
  CURL* easy = nullptr;          // touched only on the transfer's thread
  std::uint64_t wait_round = 0;  // which wait a silence timer belongs to
  bool silent = false;

  void wake() {
    std::vector<Waker> w;
    w.swap(waiters);
    for (auto& x : w) x();
  }
};

namespace {

struct Share {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

Share& shared_client() {
  static Share* s = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* sh = new Share;
    sh->share = curl_share_init();
    curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(sh->share, CURLSHOPT_USERDATA, sh);
    curl_share_setopt(
        sh->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* p) {
          static_cast<Share*>(p)->locks[data].lock();
        });
    curl_share_setopt(
        sh->share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* p) { static_cast<Share*>(p)->locks[data].unlock(); });
    return sh;
  }();
  return *s;
}

size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<HttpExchange*>(p);
  std::string_view line(data, size * n);
  if (ex->abandoned) return 0;
  std::lock_guard lock(ex->m);
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();  // a 1xx answer's headers are not the response's
    return size * n;
  }
  auto trimmed = trim_ascii(line);
  if (trimmed.empty()) {
    // The headers of one answer ended; a 1xx answer is followed by the real one.
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      ex->status = code;
      ex->head_ready = true;
      ex->wake();
    }
    return size * n;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    ex->headers.emplace_back(to_ascii_lower(trimmed.substr(0, colon)),
                             std::string(trim_ascii(trimmed.substr(colon + 1))));
  }
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<HttpExchange*>(p);
  if (ex->abandoned) return 0;
  std::lock_guard lock(ex->m);
  ex->chunks.emplace_back(data, size * n);
  ex->wake();
  return size * n;
}

int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<HttpExchange*>(p)->abandoned ? 1 : 0;
}

struct Prepared {
  std::string url;
  std::string body;
  std::vector<std::string> headers;
  long timeout_ms = 0;
};

// Runs one transfer on its own thread; the exchange is settled at the end.
void start_transfer(std::shared_ptr<HttpExchange> ex, Prepared req) {
  // A process on its way out cuts the transfer off and waits for its thread.
  HttpExchange* raw = ex.get();
  background::start_thread(
      [raw] { raw->abandoned = true; },
      [ex, req = std::move(req)] {
        CURL* h = curl_easy_init();
        ex->easy = h;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_slist* hl = nullptr;
        for (const auto& line : req.headers) hl = curl_slist_append(hl, line.c_str());
        hl = curl_slist_append(hl, "Expect:");
        curl_easy_setopt(h, CURLOPT_SHARE, shared_client().share);
        curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
        curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 20000L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeout_ms);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, ex.get());
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // The handle is released before the exchange settles: a caller may end
        // the process as soon as it hears, and this thread must not be inside
        // curl or the TLS library while their exit handlers run.
        ex->easy = nullptr;
        curl_easy_cleanup(h);
        curl_slist_free_all(hl);
        {
          std::lock_guard lock(ex->m);
          ex->result = rc;
          ex->error_detail = errbuf;
          ex->done = true;
          if (!ex->head_ready && status >= 200) {
            ex->status = status;
            ex->head_ready = true;
          }
          ex->wake();
        }
      });
}

std::string failure_text(CURLcode rc, std::string_view detail) {
  std::vector<std::string> causes;
  if (!detail.empty()) causes.emplace_back(detail);
  return api_error_text(curl_easy_strerror(rc), causes);
}

bool visible_header_value(std::string_view v) {
  for (unsigned char c : v)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return true;
}

std::optional<std::string> url_host(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      out = host;
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return out;
}

// Waits for the response head, or for the end of a transfer that failed
// before one. The exchange is settled or has its head when this returns.
Task<void> await_head(std::shared_ptr<HttpExchange> ex) {
  co_await detail::park_on(ex, [](const HttpExchange& e) { return e.done || e.head_ready; });
}

// Abandons the transfer when the awaiting frame unwinds without handing
// the exchange on (a stop, a dropped task).
struct AbandonGuard {
  std::shared_ptr<HttpExchange> ex;
  ~AbandonGuard() {
    if (ex) ex->abandoned = true;
  }
};

}  // namespace

std::string messages_url(std::string_view base_url) {
  std::string base(trim_space(base_url));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = kPublicApiBase;
  if (base.ends_with("/v1/messages")) return base;
  if (base.ends_with("/v1")) return base + "/messages";
  return base + "/v1/messages";
}

HttpResponse::HttpResponse(std::uint16_t status, Headers headers,
                           std::shared_ptr<HttpExchange> exchange)
    : status_(status), headers_(std::move(headers)), exchange_(std::move(exchange)) {}

HttpResponse::~HttpResponse() {
  if (exchange_) exchange_->abandoned = true;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Task<BodyChunk> HttpResponse::next_chunk(std::optional<std::chrono::milliseconds> silence) {
  auto ex = exchange_;
  std::uint64_t round;
  {
    std::lock_guard lock(ex->m);
    round = ++ex->wait_round;
    ex->silent = false;
  }
  // A plain timer callback rather than a race of two tasks: this runs once
  // per chunk, and the silence only has to wake the one wait it belongs to.
  std::optional<asio::steady_timer> timer;
  if (silence) {
    timer.emplace(co_await asio::this_coro::executor, *silence);
    timer->async_wait([ex, round](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lock(ex->m);
      if (ex->wait_round != round) return;
      ex->silent = true;
      ex->wake();
    });
  }
  co_await detail::park_on(
      ex, [](const HttpExchange& e) { return e.done || !e.chunks.empty() || e.silent; });
  if (timer) timer->cancel();
  std::lock_guard lock(ex->m);
  ++ex->wait_round;
  if (!ex->chunks.empty()) {
    BodyChunk c{BodyChunk::Kind::data, std::move(ex->chunks.front()), {}};
    ex->chunks.pop_front();
    co_return c;
  }
  if (!ex->done) co_return BodyChunk{BodyChunk::Kind::silent, {}, {}};
  if (ex->result == CURLE_OK) co_return BodyChunk{BodyChunk::Kind::end, {}, {}};
  co_return BodyChunk{BodyChunk::Kind::error, {}, failure_text(ex->result, ex->error_detail)};
}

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
  auto backoff = milliseconds(800 * (1u << std::min(attempt, 10u)));
  if (!headers) return backoff;
  for (const auto& [k, v] : *headers) {
    if (k != "retry-after") continue;
    if (!visible_header_value(v)) return backoff;
    std::string t(trim_ascii(v));
    if (t.empty()) return backoff;
    char* end = nullptr;
    double secs = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(secs)) return backoff;
    secs = std::clamp(secs, 0.0, 10.0);
    return milliseconds(static_cast<long long>(std::llround(secs * 1000)));
  }
  return backoff;
}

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
  Prepared req;
  req.url = messages_url(endpoint.base_url);
  req.body = json_text(body);
  req.timeout_ms = limit ? static_cast<long>(limit->count()) : 0L;
  req.headers = {"anthropic-version: 2023-06-01", "content-type: application/json",
                 stream ? "accept: text/event-stream" : "accept: application/json"};
  std::string key(trim_space(endpoint.api_key));
  if (!key.empty()) {
    std::string bearer = "Bearer " + key;
    if (!visible_header_value(key) || !visible_header_value(bearer))
      co_return std::unexpected(
          AgentError::config("API key contains characters that cannot be sent in a header"));
    req.headers.push_back("x-api-key: " + key);
    auto host = url_host(req.url);
    if (!(host && iequals(*host, kPublicApiHost)))
      req.headers.push_back("authorization: " + bearer);
  }

  unsigned attempt = 0;
  for (;;) {
    auto ex = std::make_shared<HttpExchange>();
    AbandonGuard guard{ex};
    start_transfer(ex, req);
    co_await await_head(ex);
    long status;
    Headers headers;
    bool failed;
    CURLcode rc;
    std::string detail;
    {
      std::lock_guard lock(ex->m);
      failed = !ex->head_ready;
      rc = ex->result;
      detail = ex->error_detail;
      status = ex->status;
      headers = ex->headers;
    }
    if (failed) {
      if (rc == CURLE_OPERATION_TIMEDOUT) co_return std::unexpected(AgentError::timed_out());
      bool connect = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                     rc == CURLE_COULDNT_RESOLVE_PROXY;
      if (connect && attempt < 2) {
        co_await sleep_for(std::chrono::milliseconds(800 * (1u << attempt)));
        ++attempt;
        continue;
      }
      co_return std::unexpected(AgentError::network(failure_text(rc, detail)));
    }
    if (status >= 200 && status <= 299) {
      guard.ex.reset();
      co_return HttpResponse(static_cast<std::uint16_t>(status), std::move(headers), ex);
    }
    static constexpr long kRetried[] = {408, 429, 500, 502, 503, 504, 529};
    if (std::find(std::begin(kRetried), std::end(kRetried), status) != std::end(kRetried) &&
        attempt < 2) {
      auto wait = retry_after(&headers, attempt);
      ex->abandoned = true;
      co_await sleep_for(wait);
      ++attempt;
      continue;
    }
    guard.ex.reset();
    HttpResponse resp(static_cast<std::uint16_t>(status), std::move(headers), ex);
    auto text = co_await resp.read_all();
    co_return std::unexpected(AgentError::http(static_cast<std::uint16_t>(status),
                                               api_error_message(text ? *text : std::string())));
  }
}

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
