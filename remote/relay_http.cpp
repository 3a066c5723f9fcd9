#include "remote/relay_http.h"

#include "net/http.h"

namespace rz::remote {

namespace {

// The relay's calls through a connection pool of the host's own.
class NetRelayHttp final : public RelayHttp {
 public:
  explicit NetRelayHttp(std::chrono::seconds limit) : limit_(limit) {}

  Task<std::expected<HttpAnswer, std::string>> post(
      std::string url, std::vector<std::pair<std::string, std::string>> headers,
      std::string body) override {
    net::HttpRequest req;
    req.method = "POST";
    req.url = std::move(url);
    for (const auto& [name, value] : headers) req.headers.push_back(name + ": " + value);
    req.body = std::move(body);
    req.connect_limit = limit_;
    req.overall_limit = limit_;
    auto reply = co_await client_.fetch(std::move(req));
    if (!reply) co_return std::unexpected(reply.error().text());
    co_return HttpAnswer{static_cast<int>(reply->status), std::move(reply->body)};
  }

 private:
  std::chrono::milliseconds limit_;
  net::HttpClient client_;
};

}  // namespace

std::shared_ptr<RelayHttp> make_relay_http(std::chrono::seconds limit) {
  return std::make_shared<NetRelayHttp>(limit);
}

}  // namespace rz::remote
