// Overrides of the maker's site and OAuth service through the environment.
#include "core/access/trust_root.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace rz {
namespace {

constexpr std::string_view kBuiltInSite = "https://rivazeru.com";

std::optional<std::string> env_text(std::string_view var) {
  const char* v = std::getenv(std::string(var).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

bool env_allowed() { return std::getenv("ROZUZOVER_ALLOW_ENV") != nullptr; }

}  // namespace

bool trust_root_address_allowed(std::string_view url) {
  std::string lower = to_ascii_lower(url);
  if (lower.starts_with("https://")) return true;
  if (!lower.starts_with("http://")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos) return false;
  std::string_view host = rest;
  if (host.starts_with("[")) {
    host =
        host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::optional<std::string> trust_root_override(std::string_view var) {
  if (!env_allowed()) return std::nullopt;
  auto value = env_text(var);
  if (!value || value->empty()) return std::nullopt;
  if (!trust_root_address_allowed(*value)) return std::nullopt;
  return value;
}

void warn_trust_root_overrides() {
  if (!env_allowed()) return;
  for (std::string_view var : {kSiteEnv, kIssuerEnv, kJwksEnv}) {
    auto value = env_text(var);
    if (!value || value->empty()) continue;
    if (trust_root_address_allowed(*value)) {
      spdlog::warn("{} overrides the trusted sign-in service: {}", var, *value);
    } else {
      spdlog::warn("{} ignored: {} is plain http off this computer", var, *value);
    }
  }
}

std::optional<std::chrono::milliseconds> allowed_env_millis(const char* name) {
  if (!env_allowed()) return std::nullopt;
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::uint32_t ms = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string site_base_url() {
  if (auto v = trust_root_override(kSiteEnv)) return *v;
  return std::string(kBuiltInSite);
}

std::string trusted_oauth_issuer() {
  std::string issuer = trust_root_override(kIssuerEnv).value_or(site_base_url());
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  return issuer;
}

}  // namespace rz
