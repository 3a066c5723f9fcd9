// The maker-service transport over libcurl, on the blocking pool.
#include "core/account/maker_http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/runtime/version.h"

namespace rz {
namespace {

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Connections and TLS sessions kept between requests of the process.
struct SharedConnections {
  std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)> share{curl_share_init(),
                                                               curl_share_cleanup};
  std::mutex locks[CURL_LOCK_DATA_LAST];

  SharedConnections() {
    auto lock = +[](CURL*, curl_lock_data data, curl_lock_access, void* me) {
      static_cast<SharedConnections*>(me)->locks[data].lock();
    };
    auto unlock = +[](CURL*, curl_lock_data data, void* me) {
      static_cast<SharedConnections*>(me)->locks[data].unlock();
    };
    curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
};

SharedConnections& shared_connections() {
  static SharedConnections* shared = new SharedConnections();  // lives to the end
  return *shared;
}

MakerOutcome perform(const MakerRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return std::unexpected(MakerTransportFailure{false, "cannot start an HTTP request"});
  MakerReply reply;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h.get(), CURLOPT_SHARE, shared_connections().share.get());
  curl_easy_setopt(h.get(), CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kMakerRequestTimeout).count()));
  curl_easy_setopt(h.get(), CURLOPT_USERAGENT, maker_user_agent().c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error);
  if (request.method == "HEAD") {
    curl_easy_setopt(h.get(), CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  auto add = [&headers](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.headers) add(name + ": " + value);
  if (request.json_body) {
    add("Content-Type: application/json");
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, request.json_body->c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.json_body->size()));
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  }
  if (headers) curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  CURLcode rc = curl_easy_perform(h.get());
  if (rc != CURLE_OK) {
    return std::unexpected(MakerTransportFailure{
        rc == CURLE_OPERATION_TIMEDOUT, error[0] ? std::string(error) : curl_easy_strerror(rc)});
  }
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  reply.status = static_cast<int>(status);
  return reply;
}

}  // namespace

const std::string& maker_user_agent() {
  static const std::string text = "rozuzover-windows/" + std::string(kAppVersion);
  return text;
}

Task<MakerOutcome> maker_http_send(Executor blocking, MakerRequest request) {
  auto shared = std::make_shared<MakerRequest>(std::move(request));
  auto job = [shared] { return perform(*shared); };
  co_return co_await run_blocking(blocking, std::move(job));
}

}  // namespace rz
