/*
 * Every acceptance decision here rests on header text alone and keeps no state. Host and Origin
 * meet in one test: the port is cut off, then the rest is lowercased and compared with the
 * loopback names. Header values pass is_visible_header_value before they are taken apart, so the
 * parsing code deals with plain ASCII. The remaining functions build what replies share, taking
 * ids and results by value and moving them into place.
 */
#include "core/mcp/request_checks.h"

#include "base/text.h"

namespace rz {

// An empty value passes, so a caller that needs text has to test for that itself.
bool is_visible_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::string_view strip_port(std::string_view authority) {
  // For "[::1]:8080" this gives "::1"; cutting at the first colon would leave only "[".
  if (authority.starts_with('[')) {
    auto rest = authority.substr(1);
    return rest.substr(0, rest.find(']'));
  }
  // Without a colon, find gives npos and the whole text is kept. A bare "::1" becomes empty here
  // and so does not count as loopback.
  return authority.substr(0, authority.find(':'));
}

bool is_loopback_host(std::string_view host) {
  const std::string lowered = to_ascii_lower(host);
  return lowered == "127.0.0.1" || lowered == "localhost" || lowered == "::1";
}

namespace {

// Digits with an optional leading '+', at most 65535.
bool is_port_text(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing inside the loop keeps value at 65535 or less before the next multiplication, so a
    // long run of digits cannot wrap around.
    if (value > 65535) return false;
  }
  return true;
}

bool origin_allowed(std::string_view origin) {
  if (!is_visible_header_value(origin)) return false;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  auto scheme = origin.substr(0, sep);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return false;
  auto rest = origin.substr(sep + 3);
  auto authority = rest.substr(0, rest.find('/'));
  // In "localhost:x@other:80" the host is "other", yet strip_port would read "localhost" and the
  // port test would see a valid 80.
  if (authority.find('@') != std::string_view::npos) return false;
  auto colon = authority.rfind(':');
  // In "[::1]" the last colon belongs to the address, not to a port. "localhost:" with nothing
  // after the colon is accepted.
  if (colon != std::string_view::npos && !authority.ends_with(']') &&
      colon + 1 != authority.size()) {
    if (!is_port_text(authority.substr(colon + 1))) return false;
  }
  return is_loopback_host(strip_port(authority));
}

}  // namespace

std::optional<std::string> check_origin(const RequestHeaders& headers) {
  // A header that was not sent is not refused; only a value that is present gets judged, Host
  // before Origin.
  if (headers.host) {
    if (!is_visible_header_value(*headers.host) || !is_loopback_host(strip_port(*headers.host))) {
      return "host not allowed";
    }
  }
  if (!headers.origin) return std::nullopt;
  if (!origin_allowed(*headers.origin)) return "origin not allowed";
  return std::nullopt;
}

std::optional<std::string> bearer_token(const std::optional<std::string>& authorization) {
  if (!authorization || !is_visible_header_value(*authorization)) return std::nullopt;
  std::string_view value = *authorization;
  // Requiring the first space at index 6 also guarantees at least seven characters, so substr(7)
  // stays in range.
  if (value.find(' ') != 6 || !iequals(value.substr(0, 6), "bearer")) return std::nullopt;
  auto token = value.substr(7);
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

std::string request_base_url(const RequestHeaders& headers, std::uint16_t port) {
  if (headers.host && !headers.host->empty() && is_visible_header_value(*headers.host)) {
    return "http://" + *headers.host;
  }
  return "http://127.0.0.1:" + std::to_string(port);
}

std::string request_path(std::string_view target) {
  auto path = target.substr(0, target.find('?'));
  if (path.empty()) return "/";
  return std::string(path);
}

// A null id is written out as null, not left out.
Json jsonrpc_error(Json id, int code, std::string_view message) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  out["error"] = std::move(error);
  return out;
}

Json jsonrpc_result(Json id, Json result) {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  out["id"] = std::move(id);
  out["result"] = std::move(result);
  return out;
}

std::optional<std::string> bearer_challenge(std::string_view base_url, std::string_view path,
                                            bool advertise_metadata,
                                            const std::optional<std::string>& error) {
  std::string value = "Bearer ";
  auto param = [&value](std::string_view name, std::string_view text, bool first) {
    if (!first) value += ", ";
    value += name;
    value += "=\"";
    value += text;
    value += '"';
  };
  if (advertise_metadata) {
    std::string url = std::string(base_url) + std::string(kMetadataPrefix) + std::string(path);
    param("resource_metadata", url, true);
    param("scope", "rozuzover:read rozuzover:write", false);
  } else {
    // With the error "invalid_token" this branch leads to: Bearer realm="rozuzover",
    // error="invalid_token".
    param("realm", "rozuzover", true);
  }
  if (error) param("error", *error, false);
  // A value that carries a quote or a byte outside the visible range would
  // break the header (or let a crafted Host header add one of its own).
  std::string_view inner = std::string_view(value).substr(7);
  // Stricter than is_visible_header_value: a tab is refused here as well.
  for (char c : inner) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) return std::nullopt;
  }
  return value;
}

}  // namespace rz
