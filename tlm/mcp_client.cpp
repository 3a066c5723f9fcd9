#include "tlm/mcp_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "base/text.h"

namespace rz::tlm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A call may wait for a person to approve a write (approvals expire after
// ten minutes); a server silent for longer than this is gone.
constexpr auto kRequestLimit = std::chrono::seconds(660);
constexpr std::uint64_t kBodyLimit = 512ull << 20;
constexpr const char* kProtocolVersion = "2025-06-18";

struct HttpReply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  std::optional<std::string> session;
};

std::expected<HttpReply, std::string> exchange(const Endpoint& ep, http::verb verb,
                                               const std::string& body, const std::string& token,
                                               const std::optional<std::string>& session,
                                               const std::string& protocol_version) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  tcp::resolver resolver(io);
  auto addresses = resolver.resolve(ep.host, ep.port, ec);
  if (ec) return std::unexpected(ec.message());
  stream.expires_after(kRequestLimit);
  stream.connect(addresses, ec);
  if (ec) return std::unexpected(ec.message());

  http::request<http::string_body> req{verb, ep.target, 11};
  req.set(http::field::host, ep.host_header);
  req.set(http::field::user_agent, "tlm/" + std::string(kTlmVersion));
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::accept, "application/json, text/event-stream");
  if (session) req.set("mcp-session-id", *session);
  if (!protocol_version.empty()) req.set("mcp-protocol-version", protocol_version);
  if (verb == http::verb::post) {
    req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return std::unexpected(ec.message());

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  http::read(stream, buffer, parser, ec);
  if (ec) return std::unexpected(ec.message());
  auto& res = parser.get();
  HttpReply out;
  out.status = res.result_int();
  out.content_type = std::string(res[http::field::content_type]);
  out.body = std::move(res.body());
  if (auto it = res.find("mcp-session-id"); it != res.end()) out.session = std::string(it->value());
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

// What a refusal says: the JSON-RPC error's message, the {"error"} text of
// the request checks, or the plain body.
std::string refusal_text(const HttpReply& reply) {
  if (auto j = parse_json(reply.body); j && j->is_object() && j->contains("error")) {
    const Json& e = (*j)["error"];
    if (e.is_string()) return e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string())
      return e["message"].get<std::string>();
  }
  return std::string(trim_ascii(reply.body));
}

}  // namespace

std::expected<Endpoint, std::string> parse_loopback_url(std::string_view url) {
  const auto refuse = [&url] {
    return std::unexpected("not an address of this computer's Rozuzover: " + std::string(url));
  };
  constexpr std::string_view scheme = "http://";
  if (!istarts_with(url, scheme)) return refuse();
  std::string_view rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  Endpoint ep;
  ep.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  ep.host_header = std::string(authority);
  std::string_view host, port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return refuse();
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return refuse();
    port = after.empty() ? std::string_view() : after.substr(1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  }
  const std::string lowered = to_ascii_lower(host);
  if (lowered != "127.0.0.1" && lowered != "localhost" && lowered != "::1") return refuse();
  if (port.empty()) port = "80";
  if (port.size() > 5) return refuse();
  unsigned value = 0;
  for (char c : port) {
    if (!is_ascii_digit(c)) return refuse();
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return refuse();
  ep.host = lowered;
  ep.port = std::string(port);
  return ep;
}

std::vector<Json> event_stream_messages(std::string_view body) {
  std::vector<Json> out;
  std::string data, event;
  auto dispatch = [&] {
    if (!data.empty() && (event.empty() || event == "message")) {
      if (auto j = parse_json(data)) out.push_back(std::move(*j));
    }
    data.clear();
    event.clear();
  };
  for (std::string_view line : split_lines(body)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      dispatch();
    } else if (line.starts_with(":")) {
      continue;  // a keep-alive comment
    } else if (line.starts_with("data:")) {
      std::string_view v = line.substr(5);
      if (v.starts_with(" ")) v.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data += v;
    } else if (line.starts_with("event:")) {
      std::string_view v = line.substr(6);
      if (v.starts_with(" ")) v.remove_prefix(1);
      event = std::string(v);
    }
  }
  dispatch();
  return out;
}

std::expected<McpClient, std::string> McpClient::open(std::string_view url, std::string token) {
  auto ep = parse_loopback_url(url);
  if (!ep) return std::unexpected(ep.error());
  McpClient client(std::move(*ep), std::string(url), std::move(token));
  Json init = Json::object();
  init["jsonrpc"] = "2.0";
  init["id"] = client.next_id_++;
  init["method"] = "initialize";
  init["params"] = Json{{"protocolVersion", kProtocolVersion},
                        {"capabilities", Json::object()},
                        {"clientInfo", {{"name", "tlm"}, {"version", std::string(kTlmVersion)}}}};
  auto answer = client.post(init);
  if (!answer) return std::unexpected(answer.error());
  if (answer->contains("error")) {
    const Json& e = (*answer)["error"];
    return std::unexpected("initialize: " + (e.contains("message") && e["message"].is_string()
                                                 ? e["message"].get<std::string>()
                                                 : to_text(e)));
  }
  const Json& result = (*answer)["result"];
  if (result.is_object() && result.contains("protocolVersion") &&
      result["protocolVersion"].is_string()) {
    client.protocol_version_ = result["protocolVersion"].get<std::string>();
  }
  Json initialized = Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  if (auto sent = client.post(initialized); !sent) return std::unexpected(sent.error());
  return client;
}

std::expected<Json, std::string> McpClient::post(const Json& message) {
  auto reply =
      exchange(endpoint_, http::verb::post, to_text(message), token_, session_, protocol_version_);
  if (!reply) {
    return std::unexpected("can't reach Rozuzover at " + url_ + " (" + reply.error() +
                           "): is it running, with its MCP server on?");
  }
  if (reply->session && !session_) session_ = reply->session;
  if (reply->status == 401) {
    return std::unexpected(refusal_text(*reply) +
                           " (the profile's token was refused: set up tlm again in Rozuzover)");
  }
  if (reply->status == 202 || !message.contains("id")) return Json(nullptr);
  std::optional<Json> response;
  if (reply->status == 200 && reply->content_type.starts_with("text/event-stream")) {
    for (auto& m : event_stream_messages(reply->body)) {
      if (m.is_object() && m.contains("id") && m["id"] == message["id"]) response = std::move(m);
    }
  } else if (auto j = parse_json(reply->body);
             j && j->is_object() && (j->contains("result") || j->contains("error"))) {
    response = std::move(*j);
  }
  if (!response) {
    return std::unexpected("HTTP " + std::to_string(reply->status) + ": " + refusal_text(*reply));
  }
  return std::move(*response);
}

std::expected<ToolAnswer, std::string> McpClient::call_tool(const std::string& name,
                                                            Json arguments) {
  Json call = Json::object();
  call["jsonrpc"] = "2.0";
  call["id"] = next_id_++;
  call["method"] = "tools/call";
  call["params"] = Json{{"name", name}, {"arguments", std::move(arguments)}};
  auto answer = post(call);
  if (!answer) return std::unexpected(answer.error());
  if (answer->contains("error")) {
    const Json& e = (*answer)["error"];
    return std::unexpected(e.contains("message") && e["message"].is_string()
                               ? e["message"].get<std::string>()
                               : to_text(e));
  }
  const Json& result = (*answer)["result"];
  ToolAnswer out;
  if (!result.is_object()) return out;
  out.is_error = result.contains("isError") && result["isError"] == true;
  if (result.contains("structuredContent")) out.structured = result["structuredContent"];
  if (result.contains("content") && result["content"].is_array()) {
    for (const auto& c : result["content"]) {
      if (c.is_object() && c.contains("text") && c["text"].is_string()) {
        out.text = c["text"].get<std::string>();
        break;
      }
    }
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> McpClient::tool_names() {
  Json list = Json::object();
  list["jsonrpc"] = "2.0";
  list["id"] = next_id_++;
  list["method"] = "tools/list";
  list["params"] = Json::object();
  auto answer = post(list);
  if (!answer) return std::unexpected(answer.error());
  if (answer->contains("error")) {
    const Json& e = (*answer)["error"];
    return std::unexpected(e.contains("message") && e["message"].is_string()
                               ? e["message"].get<std::string>()
                               : to_text(e));
  }
  std::vector<std::string> names;
  const Json& result = (*answer)["result"];
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) return names;
  for (const auto& t : result["tools"]) {
    if (t.is_object() && t.contains("name") && t["name"].is_string())
      names.push_back(t["name"].get<std::string>());
  }
  return names;
}

void McpClient::close() {
  if (!session_) return;
  (void)exchange(endpoint_, http::verb::delete_, {}, token_, session_, protocol_version_);
  session_.reset();
}

}  // namespace rz::tlm
