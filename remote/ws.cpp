/*
 * Opens a ws or wss client connection and hands the caller two queue ends in place of the stream.
 * ws_connect parses the address, checks the headers, resolves, connects and adds TLS for wss, then
 * leaves the upgrade to finish_handshake, a template so that both kinds of stream share it. Once
 * the upgrade is accepted, two detached coroutines on one strand keep the stream alive, one
 * draining the outgoing queue and one filling the incoming queue. Connection errors before that
 * point come back as text; later ones end the coroutine that met them.
 */
#include "remote/ws.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/text.h"

namespace rz::remote {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// 16 MiB, or 16,777,216 bytes, for one whole incoming message. A larger one fails the read, which
// ends ws_reader.
constexpr std::size_t kMessageLimit = 16u << 20;
constexpr std::size_t kBufferBytes = 128u << 10;

// host and port go to the resolver, and host is also the name checked against the TLS certificate.
// host_header and target go into the upgrade request.
struct Url {
  bool tls = false;
  std::string host;
  std::string port;
  std::string host_header;
  std::string target;
};

// For scheme "ws", authority "u@h:81" and path "/a#b" the result is host "h", port "81",
// host_header "h:81" and target "/a".
std::expected<Url, std::string> parse_url(std::string_view address) {
  Url u;
  const auto sep = address.find("://");
  if (sep == std::string_view::npos) return std::unexpected("URL error: No host name in the URL");
  const std::string scheme = to_ascii_lower(address.substr(0, sep));
  if (scheme == "wss") {
    u.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected("URL error: URL scheme not supported");
  }
  std::string_view rest = address.substr(sep + 3);
  // With none of these characters present, end is npos: the whole rest is the authority and the
  // empty path later becomes "/".
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? "" : rest.substr(end);
  // User info is dropped before host_header is taken from the authority, so it reaches neither the
  // resolver nor the request.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host has colons of its own, so its port is looked for only after the bracket.
  // "[::1]:81" resolves as "::1", while host_header keeps the brackets.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected("HTTP format error: bad host");
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected("URL error: URL contains empty host name");
  // An empty port, as in "h:", passes this loop and gets the default of its scheme below.
  for (char c : port) {
    if (!is_ascii_digit(c)) return std::unexpected("HTTP format error: bad port");
  }
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  u.host_header = std::string(authority);
  if (const auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  u.target = path.empty() ? "/" : std::string(path);
  // A request target has to start with a slash, so "?q=1" is sent as "/?q=1".
  if (u.target.starts_with('?')) u.target = "/" + u.target;
  return u;
}

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Reading bytes as unsigned lets those from 0x80 up pass instead of comparing as negative.
// Carriage return and line feed are refused, as either would break the header line.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Runs until the queue ends, a close message is taken or a write throws. The shared pointer and
// the queue are taken by value because the coroutine is detached and outlives its caller's frame.
template <typename Stream>
Task<void> ws_writer(std::shared_ptr<websocket::stream<Stream>> ws, WsReceiver queue) {
  bool closed = false;
  try {
    for (;;) {
      auto next = co_await queue.next();
      if (!next) break;
      if (next->kind == WsMessage::Kind::close) {
        websocket::close_reason why;
        if (next->code) {
          why.code = *next->code;
          why.reason = clip_reason(next->reason);
        }
        // Set before the await, so that a close that throws is not tried a second time below.
        closed = true;
        co_await ws->async_close(why, asio::use_awaitable);
        break;
      }
      ws->text(next->kind == WsMessage::Kind::text);
      co_await ws->async_write(asio::buffer(next->data), asio::use_awaitable);
    }
  } catch (...) {
  }
  // co_await is not allowed inside a catch handler, so the handler above only leaves the loop and
  // the closing is done from here on.
  queue.close();
  if (!closed) {
    try {
      co_await ws->async_close(websocket::close_reason{}, asio::use_awaitable);
    } catch (...) {
    }
  }
}

template <typename Stream>
Task<void> ws_reader(std::shared_ptr<websocket::stream<Stream>> ws, WsSender queue) {
  beast::flat_buffer buffer;
  for (;;) {
    // async_read appends to the buffer; without this, each message would begin with the bytes of
    // the one before.
    buffer.clear();
    boost::system::error_code ec;
    // The error lands in ec instead of being thrown, which matters because this coroutine has no
    // try block.
    co_await ws->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed) {
      const auto& why = ws->reason();
      std::optional<std::uint16_t> code;
      // A peer may close without a status; that is passed on as an absent code, not as zero.
      if (why.code != websocket::close_code::none) code = static_cast<std::uint16_t>(why.code);
      queue.send(WsMessage::close(code, std::string(why.reason.c_str())));
      co_return;
    }
    // Any other failure ends the reader without a close message, so a close message on the queue
    // means the peer really sent a close frame.
    if (ec) co_return;
    std::string data = beast::buffers_to_string(buffer.data());
    auto msg =
        ws->got_text() ? WsMessage::text(std::move(data)) : WsMessage::binary(std::move(data));
    if (!queue.send(std::move(msg))) co_return;
  }
}

// url, headers and protocols are references held across suspensions, so the caller must await this
// at once and keep them alive, as ws_connect does.
template <typename Stream>
Task<std::expected<WsEnds, std::string>> finish_handshake(
    std::shared_ptr<websocket::stream<Stream>> ws, const Url& url,
    const std::vector<std::pair<std::string, std::string>>& headers,
    const std::vector<std::string>& protocols) {
  std::string joined;
  for (const auto& p : protocols) {
    if (!joined.empty()) joined += ", ";
    joined += p;
  }
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // The stream stores this callback, hence the copies. The offered subprotocols are set after the
  // headers and so replace a header of that name from the caller.
  ws->set_option(websocket::stream_base::decorator([headers, joined](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
    if (!joined.empty()) req.set(beast::http::field::sec_websocket_protocol, joined);
  }));
  ws->read_message_max(kMessageLimit);
  ws->write_buffer_bytes(kBufferBytes);
  // Each message goes out as a single frame, whatever its size against the write buffer.
  ws->auto_fragment(false);
  websocket::response_type res;
  boost::system::error_code ec;
  co_await ws->async_handshake(res, url.host_header, url.target,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      co_return std::unexpected("Unexpected server response: " + std::to_string(res.result_int()));
    }
    // Compares categories, not codes, so every websocket-level error counts as a protocol error
    // and the rest as IO errors.
    if (ec.category() == make_error_code(websocket::error::upgrade_declined).category()) {
      co_return std::unexpected("WebSocket protocol error: " + ec.message());
    }
    co_return std::unexpected("IO error: " + ec.message());
  }
  const std::string chosen(res[beast::http::field::sec_websocket_protocol]);
  // The answer must match the offer exactly, case included: after offering "a" and "b", "b"
  // passes, while "c" or no answer fails. With nothing offered, any answer fails.
  if (!protocols.empty()) {
    if (chosen.empty()) {
      co_return std::unexpected(
          "WebSocket protocol error: SubProtocol error: Server sent no subprotocol");
    }
    if (std::find(protocols.begin(), protocols.end(), chosen) == protocols.end()) {
      co_return std::unexpected(
          "WebSocket protocol error: SubProtocol error: Server sent an invalid subprotocol");
    }
  } else if (!chosen.empty()) {
    co_return std::unexpected(
        "WebSocket protocol error: SubProtocol error: Server sent a subprotocol but none was "
        "requested");
  }
  auto [wsend, wrecv] = Queue<WsMessage>::make();
  auto [rsend, rrecv] = Queue<WsMessage>::make();
  // A websocket stream is not thread-safe, but allows one read and one write in flight together.
  // Running both coroutines on its strand keeps to that rule.
  auto strand = ws->get_executor();
  asio::co_spawn(strand, ws_writer(ws, std::move(wrecv)), asio::detached);
  asio::co_spawn(strand, ws_reader(ws, std::move(rsend)), asio::detached);
  co_return WsEnds{std::move(wsend), std::move(rrecv)};
}

}  // namespace

// Steps back over UTF-8 continuation bytes: if a three-byte character starts at index 119,
// text[120] is a continuation byte, so the cut moves to 119 and drops the whole character. The
// limit fits the 123 bytes a close frame leaves after its two-byte code.
std::string clip_reason(std::string_view text) {
  if (text.size() <= 120) return std::string(text);
  std::size_t end = 120;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

Task<std::expected<WsEnds, std::string>> ws_connect(
    Executor ex, std::string address, std::vector<std::pair<std::string, std::string>> headers,
    std::vector<std::string> subprotocols) {
  auto url = parse_url(address);
  if (!url) co_return std::unexpected(url.error());
  for (const auto& [name, value] : headers) {
    if (!valid_header_name(name)) co_return std::unexpected("invalid HTTP header name");
    if (!valid_header_value(value)) co_return std::unexpected("failed to parse header value");
  }
  // These names are joined into a header value, so they meet the same check, still before any
  // network work.
  for (const auto& p : subprotocols) {
    if (!valid_header_value(p)) co_return std::unexpected("failed to parse header value");
  }
  auto strand = asio::make_strand(ex);
  tcp::resolver resolver(strand);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(url->host, url->port,
                                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec || found.empty()) co_return std::unexpected("IO error: could not resolve to any address");
  if (!url->tls) {
    auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(strand);
    co_await beast::get_lowest_layer(*ws).async_connect(
        found, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected("IO error: " + ec.message());
    // The websocket layer has its own timeouts, so the timer of the TCP stream underneath is
    // turned off before the upgrade.
    beast::get_lowest_layer(*ws).expires_never();
    co_return co_await finish_handshake(ws, *url, headers, subprotocols);
  }
  // Built once, on the first wss connection, and shared by later ones; the system's certificate
  // store is therefore read only then.
  static ssl::context tls_context = [] {
    ssl::context c(ssl::context::tls_client);
    c.set_default_verify_paths();
    c.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(c.native_handle(), TLS1_2_VERSION);
    return c;
  }();
  auto ws =
      std::make_shared<websocket::stream<ssl::stream<beast::tcp_stream>>>(strand, tls_context);
  co_await beast::get_lowest_layer(*ws).async_connect(
      found, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected("IO error: " + ec.message());
  // The server name travels in the first TLS message, so it must be set before the handshake.
  if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), url->host.c_str())) {
    co_return std::unexpected("TLS error: Invalid DNS name");
  }
  // verify_peer alone checks the certificate chain; this callback also requires the certificate to
  // name the host. It too must be in place before the handshake.
  ws->next_layer().set_verify_callback(ssl::host_name_verification(url->host));
  co_await ws->next_layer().async_handshake(ssl::stream_base::client,
                                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected("IO error: " + ec.message());
  beast::get_lowest_layer(*ws).expires_never();
  co_return co_await finish_handshake(ws, *url, headers, subprotocols);
}

}  // namespace rz::remote
