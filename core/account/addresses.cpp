// The maker's addresses and their overrides through the environment.
#include "core/account/addresses.h"

#include <cstdlib>

#include "base/text.h"

namespace rz {
namespace {

// Picks between the built-in addresses and the environment's. Both base address functions go
// through the same checked lookup, so a refused override falls back to the built-in address
// without an error.
constexpr std::string_view kBuiltInSite = "https://rivazeru.com";
constexpr std::string_view kBuiltInCloud = "https://cloud.rivazeru.com";

}  // namespace

bool env_overrides_allowed() { return std::getenv("ROZUZOVER_ALLOW_ENV") != nullptr; }

bool trust_root_address_allowed(std::string_view url) {
  std::string lower = to_ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  // Keeps only the host and port: "localhost:8080/x" becomes "localhost:8080".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Cutting at the first colon would turn "localhost:1@other" into "localhost", although the
  // connection would go to "other".
  if (rest.find('@') != std::string_view::npos) return false;
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // The colons inside an IPv6 address don't start a port, so "[::1]:8080" is cut after the
    // bracket. With no closing bracket the text stays whole and matches nothing below.
    host =
        host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<std::string> trust_root_override(std::string_view var) {
  if (!env_overrides_allowed()) return std::nullopt;
  const char* v = std::getenv(std::string(var).c_str());
  if (!v || !*v) return std::nullopt;
  std::string value(v);
  if (!trust_root_address_allowed(value)) return std::nullopt;
  return value;
}

std::string site_base_url() {
  if (auto v = trust_root_override(kSiteEnv)) return *v;
  return std::string(kBuiltInSite);
}

std::string cloud_base_url() {
  if (auto v = trust_root_override(kCloudEnv)) return *v;
  return std::string(kBuiltInCloud);
}

}  // namespace rz
