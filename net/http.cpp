// The pool's transfer thread over a libcurl multi handle, the exchange a
// transfer shares with whoever awaits it, and the streamed reply.
//
// Threads: the awaiting side (a task, or a thread in fetch_blocking) only
// touches an exchange under its mutex, and tells the transfer to stop by
// `abandoned` and a wake-up of the multi handle. Everything curl touches
// (the easy handles, the multi handle, their callbacks) runs on the pool's
// transfer thread alone.
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text.h"

namespace rz::net {

namespace {

// Used twice in run(): as the longest sleep with no transfer active, and as the quiet time after
// which the thread ends. A later submit() starts a new thread.
constexpr auto kLinger = std::chrono::seconds(2);  // the idle thread's wait before it ends
constexpr std::size_t kIdleHandles = 16;
constexpr auto kSpin = std::chrono::microseconds(200);

// Eases the load of the busy loop in spin_for_next(): a pause hint on x86, giving up the time
// slice elsewhere.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

// call_once lets pools be built on several threads at once while curl's global setup runs a single
// time, before the first multi handle exists.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Sorts curl's codes into the kinds a caller can act on. The time-out code covers the connect
// limit, the overall limit and the stall limit alike. finish() comes here last, because a stop
// from our own callbacks reaches curl as a general error.
HttpFailure::Kind kind_of(CURLcode rc) {
  using K = HttpFailure::Kind;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return K::resolve;
    case CURLE_COULDNT_CONNECT:
      return K::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
      return K::tls;
    case CURLE_OPERATION_TIMEDOUT:
      return K::timed_out;
    default:
      return K::other;
  }
}

// With a null pointer passed in, i2d_X509 allocates the buffer itself, so it has to be freed here.
// A certificate that can't be encoded gives an empty string.
std::string der_of(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  std::string out = len > 0 ? std::string(reinterpret_cast<char*>(der), len) : std::string();
  OPENSSL_free(der);
  return out;
}

}  // namespace

// Names compare without regard to case, and the first match wins when a header occurs twice.
std::optional<std::string> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> url_host(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<std::string> out;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      out = host;
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return out;
}

std::string HttpFailure::text() const {
  std::string out = description;
  std::string d(trim_ascii(detail));
  // The detail is added only when it says something new: "Timeout was reached" with a longer
  // detail gives "Timeout was reached: ...", while a detail already found in the description is
  // left out.
  if (!d.empty() && out.find(d) == std::string::npos) out += ": " + d;
  return out;
}

// What the transfer thread and the awaiting side share.
struct Exchange {
  // Guards the fields from `waiters` down to `silent`. `abandoned` is atomic instead, since curl's
  // callbacks test it without the lock.
  std::mutex m;
  std::vector<Waker> waiters;
  std::condition_variable cv;  // for fetch_blocking
  bool head_ready = false;
  bool done = false;
  long status = 0;
  Headers headers;
  std::deque<std::string> chunks;
  std::optional<HttpFailure> failure;
  std::uint64_t wait_round = 0;  // which wait a silence timer belongs to
  bool silent = false;
  std::atomic<bool> abandoned{false};
  std::shared_ptr<Pool> pool;

  // Touched only on the transfer thread.
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  std::size_t received = 0;
  bool too_large = false;
  bool stopped = false;
  bool peer_refused = false;
  // Kept apart from `headers` so that a reply can be collected without the lock and discarded when
  // another follows; on_header or drop() copies it over once it is the answer.
  Headers live_headers;  // the headers of the reply being read
  long live_status = 0;

  // Every caller holds `m`. The list is emptied before the wakers run, so each is used once and a
  // wait that isn't over has to park again.
  void wake() {
    std::vector<Waker> w;
    w.swap(waiters);
    for (auto& x : w) x();
    cv.notify_all();
  }
  void abandon();
};

// One multi handle, the thread that drives it and the exchanges on their way through: submit()
// queues into `incoming`, begin() moves an exchange to `active`, and finish() or drop() settles
// it. A pool must be owned by a shared_ptr, because submit() calls shared_from_this().
struct Pool : std::enable_shared_from_this<Pool> {
  CURLM* multi = nullptr;
  std::mutex m;
  std::vector<std::shared_ptr<Exchange>> incoming;
  // Changed only under `m`, together with `incoming`: the thread gives up its role in the same
  // locked step in which it finds the queue empty, so no request is left without a thread.
  bool running = false;
  std::atomic<bool> pending{false};  // `incoming` holds something
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> connections{0};

  // Transfer thread only.
  std::unordered_map<CURL*, std::shared_ptr<Exchange>> active;
  // Finished handles ready for reuse, already taken out of the multi handle. Connections are
  // pooled in the multi handle, so they outlive any one of these.
  std::vector<CURL*> idle;

  Pool() {
    global_init();
    multi = curl_multi_init();
  }
  ~Pool() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (multi) curl_multi_cleanup(multi);
  }

  void wakeup() {
    // curl_multi_wakeup is the one multi call that may come from another thread. It also counts
    // when it arrives just before the poll, which then returns at once.
    if (multi) curl_multi_wakeup(multi);
  }

  // A caller that sends its requests one after the other sends the next
  // within microseconds of hearing the last: waiting that long awake saves
  // the thread a sleep and a wake-up per request.
  bool spin_for_next() const {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    while (std::chrono::steady_clock::now() < until) {
      if (pending.load(std::memory_order_acquire) || stop) return true;
      relax();
    }
    return false;
  }

  void submit(std::shared_ptr<Exchange> ex);
  void run();
  void begin(const std::shared_ptr<Exchange>& ex);
  void finish(CURL* h, CURLcode rc);
  void settle(Exchange& ex, std::optional<HttpFailure> failure);
  void drop(CURL* h, std::optional<HttpFailure> failure);
};

void Exchange::abandon() {
  // exchange() gives back the old value, so repeated calls wake the thread once. The flag only
  // asks: the transfer thread ends the transfer later, in a callback or in the next round of
  // run().
  if (abandoned.exchange(true)) return;
  if (pool) pool->wakeup();
}

namespace {

size_t on_header(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  const size_t len = size * n;
  // A return value other than `len` makes curl fail the transfer; finish() then reads the flags to
  // learn why.
  if (ex->abandoned) return 0;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    ex->live_headers.clear();  // a 1xx or followed reply's headers are not the answer's
    return len;
  }
  auto trimmed = trim_ascii(line);
  // The blank line closes a header block, so the status and the headers are complete here.
  if (trimmed.empty()) {
    long code = 0;
    curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &code);
    ex->live_status = code;
    // A redirect that will be followed is not the answer either.
    const bool followed = ex->request.max_redirects > 0 && code >= 300 && code < 400 &&
                          header_value(ex->live_headers, "location").has_value();
    // With max_redirects 5, a 302 that has a Location is held back and the next reply is awaited;
    // with max_redirects 0 the same 302 is published as the answer. A 100 or 103 is below 200 and
    // never published.
    if (code >= 200 && !followed) {
      std::lock_guard lock(ex->m);
      ex->status = code;
      ex->headers = ex->live_headers;
      ex->head_ready = true;
      ex->wake();
    }
    return len;
  }
  auto colon = trimmed.find(':');
  if (colon != std::string_view::npos) {
    ex->live_headers.emplace_back(to_ascii_lower(trim_ascii(trimmed.substr(0, colon))),
                                  std::string(trim_ascii(trimmed.substr(colon + 1))));
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* p) {
  auto* ex = static_cast<Exchange*>(p);
  const size_t len = size * n;
  if (ex->abandoned) return 0;
  // The cap is tested before the piece is taken, and the piece is refused whole: with a cap of
  // 1000 and 900 received, 100 more bytes fit and 101 fail.
  if (ex->received + len > ex->request.body_cap) {
    ex->too_large = true;
    return 0;
  }
  ex->received += len;
  // A sink gets the bytes on the transfer thread, without the lock, and they are not queued:
  // next_chunk() and whole_reply() then see no body. A slow sink holds up the pool's other
  // transfers.
  if (ex->request.sink) {
    if (!ex->request.sink(ex->live_status, ex->live_headers, std::string_view(data, len))) {
      ex->stopped = true;
      return 0;
    }
    return len;
  }
  std::lock_guard lock(ex->m);
  ex->chunks.emplace_back(data, len);
  ex->wake();
  return len;
}

// curl calls this even when no data flows, which gives a stalled transfer a point to stop at. A
// result other than 0 aborts it.
int on_progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(p);
  return ex->abandoned || ex->pool->stop ? 1 : 0;
}

// The caller's check of the whole chain replaces the library's own.
int verify_chain(X509_STORE_CTX* store, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  PeerChain chain;
  // The leaf goes first. The server's list normally contains it too, so it is skipped below by
  // pointer and by content, which keeps the chain free of a second copy.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf) chain.push_back(der_of(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* c = sk_X509_value(sent, i);
      if (c != leaf && X509_cmp(c, leaf) != 0) chain.push_back(der_of(c));
    }
  }
  // 1 lets the handshake go on, 0 ends it. `peer_refused` makes finish() report a TLS failure
  // whatever code curl gives.
  if (ex->request.peer_check(chain)) return 1;
  ex->peer_refused = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

CURLcode on_ssl_ctx(CURL*, void* ctx, void* arg) {
  auto* ssl_ctx = static_cast<SSL_CTX*>(ctx);
  // begin() turns curl's own verification off, which leaves the context at SSL_VERIFY_NONE, where
  // a failed check would not stop the handshake. SSL_VERIFY_PEER makes the result of verify_chain
  // binding.
  SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ssl_ctx, verify_chain, arg);
  SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION);
  return CURLE_OK;
}

curl_slist* append(curl_slist* list, const std::string& line) {
  curl_slist* next = curl_slist_append(list, line.c_str());
  // curl_slist_append returns null on failure and leaves the old list intact; keeping that pointer
  // means drop() can still free it.
  return next ? next : list;
}

}  // namespace

void Pool::submit(std::shared_ptr<Exchange> ex) {
  // Queueing and the test of `running` share one lock. Either the live thread sees the new entry
  // before it may end, or `running` is already false and a new thread is started here.
  std::unique_lock lock(m);
  incoming.push_back(std::move(ex));
  pending.store(true, std::memory_order_release);
  if (running) {
    lock.unlock();
    wakeup();
    return;
  }
  running = true;
  stop = false;
  // The thread's function holds `self`, so the pool outlives its last client while transfers are
  // still running.
  auto self = shared_from_this();
  try {
    background::start_thread(
        [raw = this] {
          raw->stop = true;
          raw->wakeup();
        },
        [self] { self->run(); });
  } catch (...) {
    running = false;
    // The queue is moved out and the lock released before settling, so that no exchange's mutex is
    // taken, and no waiter woken, under the pool's lock.
    auto waiting = std::move(incoming);
    incoming.clear();
    lock.unlock();
    for (auto& e : waiting)
      settle(*e, HttpFailure{HttpFailure::Kind::other, "could not start the transfer thread", {}});
  }
}

// Ends an exchange that never became active; drop() does the same for one that did.
void Pool::settle(Exchange& ex, std::optional<HttpFailure> failure) {
  std::lock_guard lock(ex.m);
  ex.failure = std::move(failure);
  ex.done = true;
  ex.wake();
}

void Pool::begin(const std::shared_ptr<Exchange>& ex) {
  if (ex->abandoned || stop) {
    settle(*ex, HttpFailure{HttpFailure::Kind::cancelled, "the request was cancelled", {}});
    return;
  }
  CURL* h = nullptr;
  if (!idle.empty()) {
    h = idle.back();
    idle.pop_back();
    // A reset clears the options of the earlier request, such as its credentials, and its pointers
    // to a finished exchange.
    curl_easy_reset(h);
  } else {
    h = curl_easy_init();
  }
  if (!h) {
    settle(*ex, HttpFailure{HttpFailure::Kind::other, "could not create an HTTP request", {}});
    return;
  }
  ex->easy = h;
  const HttpRequest& r = ex->request;
  for (const auto& line : r.headers) ex->header_list = append(ex->header_list, line);
  // An empty "Expect:" removes the header curl may add by itself, so a large body is sent without
  // first waiting for a 100 reply.
  if (r.body) ex->header_list = append(ex->header_list, "Expect:");
  for (const auto& entry : r.resolve) ex->resolve_list = append(ex->resolve_list, entry);

  const char* protocols = r.allow_plain_http ? "http,https" : "https";
  // The handle is given raw pointers to the exchange here and below. They stay valid because
  // `active` holds a shared_ptr until drop() has taken the handle out of the multi handle.
  curl_easy_setopt(h, CURLOPT_PRIVATE, ex.get());
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex->error);
  if (!r.environment_proxy) {
    // An empty proxy string makes curl ignore the proxy variables of the environment, which it
    // would otherwise read.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  if (r.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
    // Plain HTTP after a redirect needs both flags. With allow_plain_http alone, an http URL can
    // be fetched, but a redirect to another http URL fails.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR,
                     r.plain_http_redirects && r.allow_plain_http ? "http,https" : "https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  if (r.path_as_is) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  if (r.http1_only)
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (r.max_connection_age)
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(r.max_connection_age->count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // curl reads 0 as "use the default" here and as "no limit" for the overall time, so a limit of 0
  // ms is raised to 1 ms and expires almost at once.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(1, r.connect_limit.count())));
  if (r.overall_limit)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<long long>(1, r.overall_limit->count())));
  if (r.stall_limit) {
    // Fewer than 1 byte per second for stall_limit seconds counts as a time-out. A long reply that
    // keeps moving is not cut.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.stall_limit->count()));
  }
  if (!r.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, r.user_agent.c_str());
  if (r.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, r.basic_auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, r.basic_auth->second.c_str());
  }
  if (r.peer_check) {
    // The caller's check replaces the library's: it runs inside the
    // handshake, so nothing is written to a server that fails it, and no
    // session is resumed past it.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, ex.get());
  }
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.body) {
    // CURLOPT_POST selects sending a body; the custom name replaces only the word on the request
    // line, as for a PUT.
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // curl doesn't copy these bytes: the body must stay unchanged in ex->request until the
    // transfer ends. The explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
  } else if (r.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  if (ex->header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, ex->header_list);
  if (ex->resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, ex->resolve_list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, ex.get());
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, ex.get());

  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    curl_easy_cleanup(h);
    ex->easy = nullptr;
    settle(*ex, HttpFailure{HttpFailure::Kind::other, "could not start an HTTP request", {}});
    return;
  }
  // Counts the transfers the multi handle accepted; a request cancelled or refused earlier in
  // begin() is not included.
  started.fetch_add(1, std::memory_order_relaxed);
  active.emplace(h, ex);
}

// Takes a transfer out of the multi handle and settles its exchange. A
// handle whose transfer failed may hold a half-used connection: it is
// dropped, not kept.
void Pool::drop(CURL* h, std::optional<HttpFailure> failure) {
  auto it = active.find(h);
  if (it == active.end()) return;
  // The local shared_ptr keeps the exchange alive once its entry in `active` is erased.
  auto ex = std::move(it->second);
  active.erase(it);
  curl_multi_remove_handle(multi, h);
  long fresh = 0;
  if (curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &fresh) == CURLE_OK && fresh > 0)
    connections.fetch_add(static_cast<std::uint64_t>(fresh), std::memory_order_relaxed);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex->easy = nullptr;
  // A clean handle is kept while fewer than kIdleHandles are stored.
  if (!failure && idle.size() < kIdleHandles) {
    idle.push_back(h);
  } else {
    curl_easy_cleanup(h);
  }
  // Freed after the handle has left the multi handle, because curl uses these lists without
  // copying them. A handle kept in `idle` still points to them until begin() resets it.
  curl_slist_free_all(ex->header_list);
  curl_slist_free_all(ex->resolve_list);
  ex->header_list = ex->resolve_list = nullptr;
  std::lock_guard lock(ex->m);
  // A transfer can succeed although on_header held its head back as a redirect; the last reply is
  // then published here, so that start() returns it instead of a failure.
  if (!ex->head_ready && !failure && status >= 200) {
    ex->status = status;
    ex->headers = ex->live_headers;
    ex->head_ready = true;
  }
  ex->failure = std::move(failure);
  ex->done = true;
  ex->wake();
}

void Pool::finish(CURL* h, CURLcode rc) {
  auto it = active.find(h);
  if (it == active.end()) return;
  Exchange& ex = *it->second;
  if (rc == CURLE_OK) return drop(h, std::nullopt);
  HttpFailure f;
  f.description = curl_easy_strerror(rc);
  f.detail = ex.error;
  // The flags come before curl's code, since a callback that returns 0 shows up merely as a write
  // error. With a body_cap of 1048576 the text is "the reply is larger than 1048576 bytes".
  if (ex.too_large) {
    f.kind = HttpFailure::Kind::too_large;
    f.description = "the reply is larger than " + std::to_string(ex.request.body_cap) + " bytes";
  } else if (ex.stopped) {
    f.kind = HttpFailure::Kind::stopped;
  } else if (ex.abandoned || stop) {
    f.kind = HttpFailure::Kind::cancelled;
  } else if (ex.peer_refused) {
    f.kind = HttpFailure::Kind::tls;
  } else {
    f.kind = kind_of(rc);
  }
  // `f` already has its own copies of the texts; `ex` refers into the map entry that drop()
  // removes and must not be used after this.
  drop(h, std::move(f));
}

void Pool::run() {
  auto idle_since = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::shared_ptr<Exchange>> fresh;
    {
      std::lock_guard lock(m);
      fresh.swap(incoming);
      pending.store(false, std::memory_order_relaxed);
      const bool quiet = fresh.empty() && active.empty();
      // The thread ends only with nothing queued and nothing active, and then at once on a stop or
      // after kLinger of quiet.
      if (quiet && (stop || std::chrono::steady_clock::now() - idle_since >= kLinger)) {
        running = false;
        return;
      }
    }
    for (auto& ex : fresh) begin(ex);
    if (stop) {
      // drop() erases from `active`, which would invalidate the loop's iterator, so the handles
      // are collected first. The abandoned ones below are handled the same way.
      std::vector<CURL*> all;
      for (auto& [h, ex] : active) all.push_back(h);
      for (CURL* h : all)
        drop(h, HttpFailure{HttpFailure::Kind::cancelled, "the request was cancelled", {}});
      continue;  // the next round finds nothing and ends
    }
    std::vector<CURL*> cut;
    for (auto& [h, ex] : active)
      if (ex->abandoned) cut.push_back(h);
    for (CURL* h : cut)
      drop(h, HttpFailure{HttpFailure::Kind::cancelled, "the request was cancelled", {}});

    int still = 0;
    curl_multi_perform(multi, &still);
    int left = 0;
    // Finished transfers are reported through this queue, which must be emptied after each
    // perform; finish() then makes the handle available again.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
    }
    if (!active.empty()) {
      // While anything is active the quiet time starts over, so kLinger runs from the last round
      // that had a transfer.
      idle_since = std::chrono::steady_clock::now();
    } else if (spin_for_next()) {
      continue;
    }
    // The wait is an upper bound: socket activity, curl's own timers or a wakeup() end it sooner.
    const auto wait = active.empty()
                          ? std::chrono::duration_cast<std::chrono::milliseconds>(kLinger)
                          : std::chrono::milliseconds(1000);
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
}

// ---- the streamed reply ----

namespace {

// Parks until `ready` holds: a wake-up of the exchange (the head, a piece,
// the end) may come before what this wait is for.
template <typename Ready>
Task<void> wait_for(std::shared_ptr<Exchange> ex, Ready ready) {
  for (;;) {
    co_await detail::park_on(ex, ready);
    std::lock_guard lock(ex->m);
    if (ready(*ex)) co_return;
  }
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {
  // Needs an exchange that isn't null. Status and headers are copied under the lock, so reading
  // them later needs none.
  std::lock_guard lock(exchange_->m);
  status_ = exchange_->status;
  headers_ = exchange_->headers;
}

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    // The transfer held so far is given up before the new one is taken. The moved-from response is
    // left with a null exchange, so its destructor abandons nothing.
    if (exchange_) exchange_->abandon();
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    exchange_ = std::move(o.exchange_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (exchange_) exchange_->abandon();
}

void HttpResponse::cancel() {
  if (exchange_) exchange_->abandon();
}

Task<BodyChunk> HttpResponse::next_chunk(std::optional<std::chrono::milliseconds> silence) {
  auto ex = exchange_;
  std::uint64_t round;
  {
    std::lock_guard lock(ex->m);
    // The round ties a timer to its wait. If this call makes it 5, the timer keeps 5, and the step
    // after the wait makes it 6: a callback that was already queued when cancel() came sees 6 and
    // does nothing. For the same reason one wait at a time is allowed, as a second call would
    // disarm the first one's timer.
    round = ++ex->wait_round;
    ex->silent = false;
  }
  // A plain timer callback: the silence only has to wake the one wait it
  // belongs to.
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
  co_await wait_for(ex, [](const Exchange& e) { return e.done || !e.chunks.empty() || e.silent; });
  if (timer) timer->cancel();
  std::lock_guard lock(ex->m);
  ++ex->wait_round;
  // Queued pieces go out before the end or a failure is reported, so what arrived before a broken
  // connection is still delivered. A piece also wins over a silence that fired at the same moment.
  if (!ex->chunks.empty()) {
    BodyChunk c{BodyChunk::Kind::data, std::move(ex->chunks.front()), std::nullopt};
    ex->chunks.pop_front();
    co_return c;
  }
  // Silence doesn't end the transfer: the caller may wait again or cancel. The end and the error
  // stay in the exchange, so further calls give the same answer.
  if (!ex->done) co_return BodyChunk{BodyChunk::Kind::silent, {}, std::nullopt};
  if (!ex->failure) co_return BodyChunk{BodyChunk::Kind::end, {}, std::nullopt};
  co_return BodyChunk{BodyChunk::Kind::error, {}, ex->failure};
}

Task<std::expected<std::string, HttpFailure>> HttpResponse::read_all() {
  std::string out;
  for (;;) {
    auto c = co_await next_chunk();
    if (c.kind == BodyChunk::Kind::end) co_return out;
    // The part read so far is discarded on a failure; a caller that wants it has to use
    // next_chunk().
    if (c.kind == BodyChunk::Kind::error) co_return std::unexpected(std::move(*c.failure));
    out += c.bytes;
  }
}

// ---- the client ----

namespace {

// Abandons the transfer when the awaiting frame unwinds without handing the
// exchange on (an aborted task, a dropped one).
struct AbandonGuard {
  std::shared_ptr<Exchange> ex;
  ~AbandonGuard() {
    if (ex) ex->abandon();
  }
};

std::shared_ptr<Exchange> make_exchange(const std::shared_ptr<Pool>& pool, HttpRequest request) {
  auto ex = std::make_shared<Exchange>();
  ex->pool = pool;
  ex->request = std::move(request);
  return ex;
}

// The reply of a settled exchange.
std::expected<HttpReply, HttpFailure> whole_reply(Exchange& ex) {
  std::lock_guard lock(ex.m);
  if (ex.failure) return std::unexpected(std::move(*ex.failure));
  HttpReply reply{ex.status, std::move(ex.headers), {}};
  if (ex.chunks.size() == 1) {
    reply.body = std::move(ex.chunks.front());
  } else {
    for (auto& c : ex.chunks) reply.body += c;
  }
  ex.chunks.clear();
  return reply;
}

}  // namespace

HttpClient::HttpClient() : pool_(std::make_shared<Pool>()) {}

HttpClient& HttpClient::shared() {
  // Never destroyed: a transfer may still be ending while the process exits.
  static HttpClient* client = new HttpClient();
  return *client;
}

std::uint64_t HttpClient::transfers_started() const { return pool_->started.load(); }
std::uint64_t HttpClient::connections_opened() const { return pool_->connections.load(); }

Task<std::expected<HttpResponse, HttpFailure>> HttpClient::start(HttpRequest request) const {
  auto ex = make_exchange(pool_, std::move(request));
  // Covers the wait below: if the coroutine is destroyed while suspended, the guard stops the
  // transfer that nobody would read.
  AbandonGuard guard{ex};
  pool_->submit(ex);
  co_await wait_for(ex, [](const Exchange& e) { return e.done || e.head_ready; });
  std::optional<HttpFailure> failure;
  {
    std::lock_guard lock(ex->m);
    // A transfer that fails after its head still counts as started; the failure then comes from
    // next_chunk().
    if (!ex->head_ready) {
      failure = ex->failure.value_or(
          HttpFailure{HttpFailure::Kind::other, "the transfer ended without a reply", {}});
    }
  }
  if (failure) co_return std::unexpected(std::move(*failure));
  // From here the response is responsible for abandoning the transfer; a guard left armed would
  // cancel the body as this frame ends.
  guard.ex.reset();
  co_return HttpResponse(std::move(ex));
}

Task<std::expected<HttpReply, HttpFailure>> HttpClient::fetch(HttpRequest request) const {
  // One wake-up at the end rather than one for the head and each piece.
  auto ex = make_exchange(pool_, std::move(request));
  AbandonGuard guard{ex};
  pool_->submit(ex);
  co_await wait_for(ex, [](const Exchange& e) { return e.done; });
  guard.ex.reset();
  co_return whole_reply(*ex);
}

// Must not be called on the transfer thread, for example from a sink or a peer_check of the same
// client: that thread would wait for a transfer it has to run itself.
std::expected<HttpReply, HttpFailure> HttpClient::fetch_blocking(HttpRequest request) const {
  auto ex = make_exchange(pool_, std::move(request));
  pool_->submit(ex);
  {
    std::unique_lock lock(ex->m);
    // The predicate is tested under the lock, so a transfer that ended before this wait began is
    // not missed.
    ex->cv.wait(lock, [&] { return ex->done; });
  }
  return whole_reply(*ex);
}

}  // namespace rz::net
