// Reading, keeping and downloading the OAuth service's signing keys.
#include "core/access/jwks.h"

#include <spdlog/spdlog.h>

#include "base/text.h"
#include "core/access/site_get.h"
#include "core/access/trust_root.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"

namespace rz {
namespace {

// A member that must be a string when present; null reads as absent.
bool read_optional(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Null counts as missing here, unlike in read_optional. An empty string passes.
bool read_required(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The stored copy, all or nothing: one damaged element rejects the text.
std::optional<std::vector<Jwk>> stored_keys(LocalStore& store) {
  auto j = kv_get<Json>(store, kJwksStoreKey);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<Jwk> keys;
  for (const Json& e : *j) {
    auto key = jwk_from_json(e);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
  }
  // An empty stored array gives an empty list, not none. Whether keys are usable isn't checked
  // again, because fetch_jwks stores only keys that usable_keys_of let through.
  return keys;
}

// An empty `failure` is the sign of success, and then `keys` holds at least one key.
struct Downloaded {
  std::vector<Jwk> keys;
  std::string failure;
};

// Blocks for the whole request, so fetch_jwks runs it through run_blocking.
Downloaded download(const std::string& url) {
  auto answer = site_get(url, std::chrono::seconds(10));
  if (!answer) return {{}, answer.error()};
  if (answer->status < 200 || answer->status > 299) return {{}, http_status_text(answer->status)};
  JsonParseFailure why;
  auto doc = parse_json(answer->body, kMaxJsonDepth, why);
  if (!doc) return {{}, "error decoding response body: " + why.what};
  auto keys = usable_keys_of(*doc);
  // A document without a usable key counts as a failure, so it can't replace the keys held in
  // memory or in the store.
  if (keys.empty()) return {{}, "no ES256 keys"};
  return {std::move(keys), {}};
}

}  // namespace

std::optional<std::vector<std::uint8_t>> decode_b64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // The decoder is told to expect no padding, which is why the loop above strips it; a "=" further
  // inside is left for the decoder.
  return base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::None);
}

std::optional<Jwk> jwk_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  Jwk key;
  if (!read_required(j, "kid", key.kid) || !read_required(j, "kty", key.kty)) return std::nullopt;
  // One optional member of the wrong type rejects the whole key, not just that member.
  if (!read_optional(j, "crv", key.crv) || !read_optional(j, "x", key.x) ||
      !read_optional(j, "y", key.y) || !read_optional(j, "alg", key.alg) ||
      !read_optional(j, "use", key.use)) {
    return std::nullopt;
  }
  return key;
}

Json jwk_to_json(const Jwk& key) {
  // Absent members are written as null, which read_optional takes as absent, so a stored key reads
  // back the same.
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  Json j = Json::object();
  j["kid"] = key.kid;
  j["kty"] = key.kty;
  j["crv"] = opt(key.crv);
  j["x"] = opt(key.x);
  j["y"] = opt(key.y);
  j["alg"] = opt(key.alg);
  j["use"] = opt(key.use);
  return j;
}

std::vector<Jwk> usable_keys_of(const Json& document) {
  std::vector<Jwk> keys;
  if (!document.is_object()) return keys;
  auto it = document.find("keys");
  if (it == document.end() || !it->is_array()) return keys;
  for (const Json& e : *it) {
    auto key = jwk_from_json(e);
    if (key && key->usable()) keys.push_back(std::move(*key));
  }
  return keys;
}

std::string jwks_address() {
  if (auto v = trust_root_override(kJwksEnv)) return *v;
  std::string base = site_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/.well-known/jwks.json";
}

Task<std::vector<Jwk>> fetch_jwks(CorePtr core, JwksState& state, bool force) {
  std::optional<JwksState::Keys> cached = state.cached();
  auto now = state.now();
  // The comparison is strict: a list kept 300 seconds ago is still fresh, one kept 301 seconds ago
  // is not.
  bool wanted = !cached || now - cached->second > kJwksFreshFor || force;
  // Asked only when a download is wanted, so answers from memory don't use up the attempt. `force`
  // skips the age check but not this limit; when refused, the call falls through to the keys held.
  if (wanted) wanted = state.start_attempt(now, kJwksRetryAfter);
  if (wanted) {
    // A named callable: g++ 12 destroys a temporary lambda in a co_await twice.
    auto get = [url = jwks_address()] { return download(url); };
    Downloaded got = co_await run_blocking(core->blocking, std::move(get));
    if (got.failure.empty()) {
      Json stored = Json::array();
      for (const Jwk& k : got.keys) stored.push_back(jwk_to_json(k));
      // A failed store write is only logged; the downloaded keys are still kept in memory and
      // returned.
      log_if_failed(kv_put_json(*core->store, kJwksStoreKey, stored), "storing the sign-in keys");
      // The clock is read again because the download took time, and the age should count from its
      // end.
      state.keep(std::make_pair(got.keys, state.now()));
      co_return got.keys;
    }
    spdlog::warn("{} JWKS: {}", kMakerDomain, got.failure);
  }
  // A held list is served however old it is when no download was allowed or it failed.
  if (cached) co_return cached->first;
  auto read = [core] { return stored_keys(*core->store); };
  auto stored = co_await run_blocking(core->blocking, std::move(read));
  if (!stored) co_return std::vector<Jwk>{};
  // An empty stored list isn't kept, so a later call still finds nothing in memory and looks
  // further. Otherwise the time set is 301 seconds back, just past the 300 that count as fresh.
  if (!stored->empty()) {
    // Marked stale, so the next call asks the site again once it may.
    state.keep_if_none(
        std::make_pair(*stored, state.now() - kJwksFreshFor - std::chrono::seconds(1)));
  }
  co_return *stored;
}

}  // namespace rz
