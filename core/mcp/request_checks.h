// The checks every request to the MCP server meets before any method runs:
// the loopback allow-list of Host and Origin (the server listens on
// 127.0.0.1 only, and a web page that resolves its own name to 127.0.0.1
// must still be turned away), the bearer token of the Authorization
// header, the description of the request handed to the host, and the
// JSON-RPC error object that every error reply shares.
//
// Everything here is a pure function of header values, so the HTTP layer
// stays thin and the rules can be checked without a socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rz {

// Visible ASCII (0x20 to 0x7E) or tab: the only header bytes the checks
// read; anything else counts as a malformed value.
bool is_visible_header_value(std::string_view value);

// The host part: inside the brackets of "[v6]:port", else before the first ':'.
std::string_view strip_port(std::string_view authority);
// Exactly 127.0.0.1, localhost (any case) or ::1; nothing else passes.
bool is_loopback_host(std::string_view host);

// Header values of one request as the checks see them; absent means the
// header was not sent.
struct RequestHeaders {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> authorization;
  std::optional<std::string> accept;
  std::optional<std::string> session_id;
};

// The refusal text ("host not allowed", "origin not allowed"), or none when
// the request may go on.
std::optional<std::string> check_origin(const RequestHeaders& headers);

// The bearer token of an Authorization value: the text after "Bearer "
// (scheme in any case), untrimmed; none for any other form or an empty rest.
std::optional<std::string> bearer_token(const std::optional<std::string>& authorization);

// "http://" and the raw Host value when it is usable, else 127.0.0.1 and the
// server's port.
std::string request_base_url(const RequestHeaders& headers, std::uint16_t port);

// The request path without its query; "/" when empty.
std::string request_path(std::string_view target);

// {"jsonrpc":"2.0","id":id,"error":{"code","message"}}.
Json jsonrpc_error(Json id, int code, std::string_view message);
// {"jsonrpc":"2.0","id":id,"result":result}.
Json jsonrpc_result(Json id, Json result);

// The value of the www-authenticate header of a 401 refusal, or none when
// the parts would not make a valid header value.
std::optional<std::string> bearer_challenge(std::string_view base_url, std::string_view path,
                                            bool advertise_metadata,
                                            const std::optional<std::string>& error);

inline constexpr std::string_view kMetadataPrefix = "/.well-known/oauth-protected-resource";

}  // namespace rz
