// The loopback listener of the sign-in.
#include "core/account/signin_listener.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "base/lang.h"
#include "base/text.h"
#include "seal/primitives.h"
#include "seal/random.h"

namespace rz {
namespace {

using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::string b64url(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::None);
}

// The request target: the second word of the first line.
std::string request_target(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::vector<std::string> words;
  std::string word;
  for (std::size_t pos = 0; pos < line.size();) {
    auto step = decode_utf8(line, pos);
    std::string_view piece = line.substr(pos, step.length);
    pos += step.length;
    if (is_unicode_space(step.code_point)) {
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word.append(piece);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words.size() >= 2 ? words[1] : std::string();
}

std::string http_answer(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view raw = pair.substr(eq + 1);
      std::string value;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+') {
          value += ' ';
        } else if (raw[i] == '%' && i + 2 < raw.size() && hex_digit_value(raw[i + 1]) >= 0 &&
                   hex_digit_value(raw[i + 2]) >= 0) {
          value +=
              static_cast<char>(hex_digit_value(raw[i + 1]) * 16 + hex_digit_value(raw[i + 2]));
          i += 2;
        } else {
          value += raw[i];
        }
      }
      if (is_valid_utf8(value)) return value;
    }
    if (end == query.size()) break;
  }
  return std::nullopt;
}

std::string sign_in_challenge(std::string_view verifier) {
  auto digest = seal::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(verifier.data()), verifier.size()));
  return b64url(digest);
}

SignInSecrets draw_sign_in_secrets() {
  SignInSecrets s;
  s.verifier = b64url(seal::random_bytes(48));
  s.challenge = sign_in_challenge(s.verifier);
  s.state = b64url(seal::random_bytes(16));
  return s;
}

std::string signed_in_page() {
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Rozuzover</title>\n"
      "<style>body{margin:0;min-height:100vh;display:grid;place-items:center;font:16px/1.5 "
      "-apple-system,BlinkMacSystemFont,\"Segoe "
      "UI\",Roboto,sans-serif;background:#FAFBFE;color:#1D1E20}\n"
      "@media (prefers-color-scheme:dark){body{background:#090A0C;color:#F4F6F8}}main{text-"
      "align:center;padding:24px}h1{font-size:24px;margin:0 0 8px}p{margin:0;opacity:.7}</style></"
      "head>\n";
  page += tr(
      "<body><main><h1>已登录 Rozuzover</h1><p>可以关掉这个标签页，回到 Rozuzover "
      "了。</p></main></body></html>",
      "<body><main><h1>You’re signed in to Rozuzover.</h1><p>You can close this tab and go back to "
      "Rozuzover.</p></main></body></html>");
  return page;
}

struct SignInListener::Impl {
  tcp::acceptor acceptor;
  explicit Impl(Executor ex) : acceptor(ex) {}
};

SignInListener::SignInListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SignInListener::~SignInListener() = default;

Task<Result<std::unique_ptr<SignInListener>>> SignInListener::bind() {
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<Impl>(ex);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) (void)impl->acceptor.local_endpoint(ec);
  if (ec) co_return fail(io_error_to_rpc(ec.message()));
  co_return std::unique_ptr<SignInListener>(new SignInListener(std::move(impl)));
}

int SignInListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string SignInListener::return_address() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/auth";
}

namespace {

// The first read of one connection, at most 8192 bytes, within `limit`;
// nothing when it fails or the limit passes.
Task<std::string> read_once(tcp::socket& socket, std::chrono::milliseconds limit) {
  auto buffer = std::make_shared<std::array<char, 8192>>();
  buffer->fill(0);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(limit);
  auto read = [&socket, buffer]() -> Task<std::size_t> {
    boost::system::error_code ec;
    std::size_t n = co_await socket.async_read_some(asio::buffer(*buffer),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    co_return ec ? 0 : n;
  };
  auto expire = [&timer]() -> Task<void> {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto first = co_await (read() || expire());
  if (first.index() != 0) co_return std::string();
  co_return std::string(buffer->data(), std::get<0>(first));
}

Task<CallbackOutcome> serve(tcp::acceptor& acceptor, std::string state,
                            std::chrono::milliseconds read_limit) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return CallbackOutcome{CallbackOutcome::Kind::cancelled, {}};
    std::string bytes = co_await read_once(socket, read_limit);
    std::string text = utf8_lossy(bytes);
    std::string target = request_target(text);
    auto q = target.find('?');
    std::string_view path = std::string_view(target).substr(0, q);
    std::string_view query =
        q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
    auto app_state = query_param(query, "app_state");
    const bool matches = path == "/auth" && app_state && *app_state == state;
    auto code = query_param(query, "code");
    std::string answer = matches && code ? http_answer("200 OK", signed_in_page())
                                         : http_answer("404 Not Found", "Not found");
    boost::system::error_code wec;
    co_await asio::async_write(socket, asio::buffer(answer),
                               asio::redirect_error(asio::use_awaitable, wec));
    socket.shutdown(tcp::socket::shutdown_both, wec);
    socket.close(wec);
    if (matches) {
      if (code) co_return CallbackOutcome{CallbackOutcome::Kind::code, std::move(*code)};
      co_return CallbackOutcome{CallbackOutcome::Kind::cancelled, {}};
    }
  }
}

}  // namespace

Task<CallbackOutcome> SignInListener::wait(std::string state, std::chrono::milliseconds wait_limit,
                                           std::chrono::milliseconds read_limit,
                                           std::shared_ptr<Watched<bool>> ending) {
  asio::steady_timer timer(impl_->acceptor.get_executor());
  timer.expires_after(wait_limit);
  auto expire = [&timer]() -> Task<void> {
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto end = [ending]() -> Task<void> {
    (void)co_await ending->wait_until([](bool v) { return v; });
  };
  auto outcome =
      co_await (serve(impl_->acceptor, std::move(state), read_limit) || expire() || end());
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  if (outcome.index() == 1) co_return CallbackOutcome{CallbackOutcome::Kind::timed_out, {}};
  if (outcome.index() == 2) co_return CallbackOutcome{CallbackOutcome::Kind::ended, {}};
  co_return std::move(std::get<0>(outcome));
}

}  // namespace rz
