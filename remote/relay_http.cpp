#include "remote/relay_http.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/text.h"

namespace rz::remote {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

class BeastRelayHttp final : public RelayHttp {
 public:
  BeastRelayHttp(Executor ex, std::chrono::seconds limit) : ex_(std::move(ex)), limit_(limit) {}

  Task<std::expected<HttpAnswer, std::string>> post(
      std::string url, std::vector<std::pair<std::string, std::string>> headers,
      std::string body) override {
    const auto sep = url.find("://");
    if (sep == std::string::npos) co_return std::unexpected("builder error: relative URL");
    const std::string scheme = to_ascii_lower(url.substr(0, sep));
    if (scheme != "http" && scheme != "https")
      co_return std::unexpected("builder error: URL scheme is not allowed");
    const bool tls = scheme == "https";
    std::string rest = url.substr(sep + 3);
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    std::string target = slash == std::string::npos ? "/" : rest.substr(slash);
    std::string host = authority, port = tls ? "443" : "80";
    if (const auto colon = authority.rfind(':');
        colon != std::string::npos && authority.find(']') == std::string::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
    if (host.empty()) co_return std::unexpected("builder error: empty host");

    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, authority);
    for (const auto& [n, v] : headers) req.set(n, v);
    req.body() = std::move(body);
    req.prepare_payload();

    auto strand = asio::make_strand(ex_);
    boost::system::error_code ec;
    tcp::resolver resolver(strand);
    auto found =
        co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected("error sending request: " + ec.message());
    http::response<http::string_body> res;
    beast::flat_buffer buffer;
    if (!tls) {
      beast::tcp_stream s(strand);
      s.expires_after(limit_);
      co_await s.async_connect(found, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec)
        co_await http::async_read(s, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected("error sending request: " + ec.message());
    } else {
      static ssl::context context = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        return c;
      }();
      beast::ssl_stream<beast::tcp_stream> s(strand, context);
      SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
      s.set_verify_callback(ssl::host_name_verification(host));
      beast::get_lowest_layer(s).expires_after(limit_);
      co_await beast::get_lowest_layer(s).async_connect(
          found, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec)
        co_await s.async_handshake(ssl::stream_base::client,
                                   asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) co_await http::async_write(s, req, asio::redirect_error(asio::use_awaitable, ec));
      if (!ec)
        co_await http::async_read(s, buffer, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected("error sending request: " + ec.message());
    }
    co_return HttpAnswer{static_cast<int>(res.result_int()), std::move(res.body())};
  }

 private:
  Executor ex_;
  std::chrono::seconds limit_;
};

}  // namespace

std::shared_ptr<RelayHttp> make_relay_http(Executor ex, std::chrono::seconds limit) {
  return std::make_shared<BeastRelayHttp>(std::move(ex), limit);
}

}  // namespace rz::remote
