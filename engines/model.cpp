// Engine kinds, connect input helpers, server information and its JSON form,
// run options and pool settings.
#include "engines/model.h"

#include <array>

#include "base/lang.h"

namespace rz {

namespace {
constexpr std::array<std::string_view, 5> kKindTexts = {"mysql", "postgres", "redis", "mongo",
                                                        "elastic"};
}

std::string_view engine_kind_text(EngineKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)];
}

std::string engine_display_name(std::string_view kind) {
  if (kind == "postgres") return "PostgreSQL";
  if (kind == "mysql") return "MySQL";
  if (kind == "redis") return "Redis";
  if (kind == "mongo") return "MongoDB";
  if (kind == "elastic") return "Elasticsearch";
  return std::string(kind);
}

std::optional<EngineKind> parse_engine_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return static_cast<EngineKind>(i);
  }
  return std::nullopt;
}

std::chrono::milliseconds ConnectSpec::time_limit() const {
  return std::chrono::milliseconds(timeout_ms == 0 ? 15000 : timeout_ms);
}

const std::string& ConnectSpec::server_name() const { return present(tls_name) ? *tls_name : host; }

std::optional<std::string> option_text(const ConnectSpec& spec, std::string_view name) {
  if (!spec.options.is_object()) return std::nullopt;
  auto it = spec.options.find(name);
  if (it == spec.options.end()) return std::nullopt;
  // An empty text is no setting at all.
  if (it->is_string()) {
    if (it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  }
  if (it->is_number_integer() || it->is_number_unsigned()) return it->dump();
  if (it->is_number_float()) return it->dump();
  return std::nullopt;
}

std::optional<bool> option_bool(const ConnectSpec& spec, std::string_view name) {
  if (!spec.options.is_object()) return std::nullopt;
  auto it = spec.options.find(name);
  if (it == spec.options.end()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  if (!it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "yes" || text == "true" || text == "1") return true;
  if (text == "no" || text == "false" || text == "0") return false;
  return std::nullopt;
}

Json TlsSummary::to_json() const {
  Json j = Json::object();
  j["encrypted"] = encrypted;
  j["fingerprint"] = fingerprint ? Json(*fingerprint) : Json(nullptr);
  j["verified"] = verified;
  // "none" alone reads like a missing check; a plain session is said to be
  // plain in words the front end can show as they are.
  if (!encrypted) {
    j["note"] = tr("未加密：此连接以明文传输，未使用 TLS",
                   "Not encrypted: this connection runs in plain text, without TLS");
  }
  return j;
}

TlsSummary tls_summary(const std::optional<TlsPlan>& plan) {
  TlsSummary s;
  if (!plan) return s;
  s.verified = plan->trust;
  s.fingerprint = plan->fingerprint;
  s.encrypted = true;
  return s;
}

Json ServerInfo::to_json() const {
  Json j = Json::object();
  j["kind"] = engine_kind_text(kind);
  j["version"] = version;
  j["major"] = major;
  j["minor"] = minor;
  j["tls"] = tls.to_json();
  Json c = Json::object();
  for (const auto& [name, flag] : caps) c[name] = flag;
  j["caps"] = std::move(c);
  return j;
}

std::uint64_t RunOptions::row_cap() const {
  if (max_rows == 0) return kDefaultMaxRows;
  return std::min(max_rows, kMaxRowsCeiling);
}

std::chrono::milliseconds RunOptions::time_limit() const {
  return std::chrono::milliseconds(timeout_ms == 0 ? kDefaultTimeoutMs : timeout_ms);
}

PoolOptions pool_options(const ConnectSpec& spec) {
  PoolOptions o;
  o.acquire_timeout = spec.time_limit();
  return o;
}

}  // namespace rz
