// A small MCP client for Rozuzover's own server on the loopback interface:
// one protocol session (initialize, then the initialized notification),
// tool calls over streamable HTTP (answers as JSON or as an event stream,
// which the server switches to when a call takes long, e.g. while a write
// waits for a person's approval), and the session's end.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rz::tlm {

// The release this tool belongs to (the project's version).
inline constexpr std::string_view kTlmVersion = RZ_TLM_VERSION;

struct Endpoint {
  std::string host;  // as in the URL, without brackets
  std::string port;
  std::string target;       // path and query
  std::string host_header;  // host[:port] as the URL gives it
};

// Only http:// addresses of this computer (127.0.0.1, localhost, [::1]):
// the token never leaves it.
std::expected<Endpoint, std::string> parse_loopback_url(std::string_view url);

// The `event: message` data of an event-stream body, in order.
std::vector<Json> event_stream_messages(std::string_view body);

struct ToolAnswer {
  bool is_error = false;
  Json structured;   // structuredContent, or null
  std::string text;  // the first text content
};

class McpClient {
 public:
  // Connects and initializes a session.
  static std::expected<McpClient, std::string> open(std::string_view url, std::string token);
  std::expected<ToolAnswer, std::string> call_tool(const std::string& name, Json arguments);
  // The names of the tools the server offers this session.
  std::expected<std::vector<std::string>, std::string> tool_names();
  // Ends the session on the server; failures do not matter to the caller.
  void close();

 private:
  McpClient(Endpoint endpoint, std::string url, std::string token)
      : endpoint_(std::move(endpoint)), url_(std::move(url)), token_(std::move(token)) {}
  // The JSON-RPC response to a request, or null for a notification.
  std::expected<Json, std::string> post(const Json& message);

  Endpoint endpoint_;
  std::string url_;
  std::string token_;
  std::optional<std::string> session_;
  std::string protocol_version_;
  int next_id_ = 1;
};

}  // namespace rz::tlm
