// Overrides of the maker's site and OAuth service through the environment.
#include "core/access/trust_root.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdlib>

#include "base/text.h"

namespace rz {
namespace {

// Applies the environment settings at each call and keeps nothing between calls. The start-up
// warnings test an address with the same rule as the override lookup behind the issuer, so a value
// logged as ignored is also one the issuer doesn't use.
std::optional<std::string> env_text(std::string_view var) {
  const char* v = std::getenv(std::string(var).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

void warn_trust_root_overrides() {
  if (!env_overrides_allowed()) return;
  for (std::string_view var : {kSiteEnv, kCloudEnv, kIssuerEnv, kJwksEnv}) {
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
  if (!env_overrides_allowed()) return std::nullopt;
  auto v = env_text(name);
  if (!v) return std::nullopt;
  std::uint32_t ms = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
  // The whole text must be digits that fit 32 bits: "250" gives 250 ms, while "250ms", "-1", the
  // empty text and "4294967296" give none.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

std::string trusted_oauth_issuer() {
  // Without a usable issuer override, an override of the site moves the issuer too.
  std::string issuer = trust_root_override(kIssuerEnv).value_or(site_base_url());
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  return issuer;
}

}  // namespace rz
