/*
 * Turns the text of a token into a checked Decision, or into the first DecisionError it meets.
 * verify_decision_token splits and decodes the token, has read_decision turn the payload into
 * fields, and checks the signature before it compares those fields with the caller's expectations
 * and clock. No state is kept between calls, so noticing a second use of a token is left to the
 * caller. decision_json writes the same member names that read_decision looks up.
 */
#include "remote/decision.h"

#include "remote/crypto.h"

namespace rz::remote {

namespace {

// 2^53, up to which a double holds each integer exactly. Bounding both times by it also keeps
// their difference within 2^54, so the subtraction that gives the lifetime cannot overflow.
constexpr std::int64_t kTwo53 = 9007199254740992;

std::optional<Decision> read_decision(std::string_view text) {
  // Members given twice at the top level are refused; the parser would
  // keep one of them silently.
  bool duplicate = false;
  std::vector<std::string> keys;
  auto cb = [&](int depth, nlohmann::ordered_json::parse_event_t event,
                nlohmann::ordered_json& parsed) {
    // Keys of the outermost object arrive at depth 1, so a name inside "extra" may equal a
    // top-level one without counting as a duplicate.
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1) {
      const std::string k = parsed.get<std::string>();
      if (std::find(keys.begin(), keys.end(), k) != keys.end()) duplicate = true;
      keys.push_back(k);
    }
    return true;
  };
  // The last argument turns exceptions off: broken JSON comes back as a discarded value. The
  // callback runs during this call, so duplicate has its final value only afterwards.
  Json j = Json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;
  Decision d;
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto int64 = [&](const char* k, std::int64_t& out) {
    auto it = j.find(k);
    if (it == j.end()) return false;
    // The parser stores non-negative integers as unsigned. 9223372036854775808, one above
    // INT64_MAX, is refused here, where the cast alone would make it a negative time.
    if (it->is_number_unsigned()) {
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
      out = static_cast<std::int64_t>(it->get<std::uint64_t>());
      return true;
    }
    if (!it->is_number_integer()) return false;
    out = it->get<std::int64_t>();
    return true;
  };
  auto v = j.find("v");
  if (v == j.end() || !v->is_number_unsigned()) return std::nullopt;
  d.v = v->get<std::uint64_t>();
  if (!str("product", d.product) || !str("host", d.host) || !str("screen", d.screen) ||
      !str("kind", d.kind) || !str("id", d.id) || !str("decision", d.decision) ||
      !str("nonce", d.nonce) || !int64("issuedAt", d.issued_at) ||
      !int64("expiresAt", d.expires_at)) {
    return std::nullopt;
  }
  // The member must be present even when its value is null; the caller checks its type.
  auto extra = j.find("extra");
  if (extra == j.end()) return std::nullopt;
  d.extra = *extra;
  return d;
}

}  // namespace

std::string_view decision_error_code(DecisionError e) {
  switch (e) {
    case DecisionError::malformed:
      return "malformed";
    case DecisionError::bad_signature:
      return "bad_signature";
    case DecisionError::wrong_product:
      return "wrong_product";
    case DecisionError::wrong_host:
      return "wrong_host";
    case DecisionError::wrong_screen:
      return "wrong_screen";
    case DecisionError::wrong_kind:
      return "wrong_kind";
    case DecisionError::wrong_id:
      return "wrong_id";
    case DecisionError::ttl_too_long:
      return "ttl_too_long";
    case DecisionError::not_yet_valid:
      return "not_yet_valid";
    case DecisionError::expired:
      return "expired";
    case DecisionError::replayed:
      return "replayed";
    case DecisionError::no_signing_key:
      return "no_signing_key";
    case DecisionError::unknown_screen:
      return "unknown_screen";
    case DecisionError::replay_list_full:
      return "replay_list_full";
  }
  // Reached only by a value outside the enumerators. With no default label, the compiler can warn
  // when a new enumerator lacks a case.
  return "malformed";
}

std::expected<Decision, DecisionError> verify_decision_token(std::string_view token,
                                                             std::span<const std::uint8_t> key,
                                                             const DecisionExpectations& want) {
  using E = DecisionError;
  if (token.size() < kDecisionPrefix.size() || token.size() > kMaxDecisionToken ||
      !token.starts_with(kDecisionPrefix)) {
    return std::unexpected(E::malformed);
  }
  const std::string_view rest = token.substr(kDecisionPrefix.size());
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::unexpected(E::malformed);
  const std::string_view payload_part = rest.substr(0, dot);
  const std::string_view sig_part = rest.substr(dot + 1);
  if (sig_part.find('.') != std::string_view::npos) return std::unexpected(E::malformed);
  auto payload = decode_base64url(payload_part);
  auto sig = decode_base64url(sig_part);
  if (!payload || !sig) return std::unexpected(E::malformed);
  auto d = read_decision(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  if (!d || d->v != 1 || !(d->extra.is_null() || d->extra.is_object()) || d->issued_at < -kTwo53 ||
      d->issued_at > kTwo53 || d->expires_at < -kTwo53 || d->expires_at > kTwo53) {
    return std::unexpected(E::malformed);
  }
  // The hash covers the encoded text as it arrived, so the JSON is never written again for the
  // check. For "rzd1.AAAA.BBBB", dot is 4 and the first 5 + 4 = 9 characters, "rzd1.AAAA", are
  // hashed.
  const Bytes digest = sha256_concat({as_bytes(token.substr(0, kDecisionPrefix.size() + dot))});
  if (!ecdsa_p256_verify(key, digest, *sig)) return std::unexpected(E::bad_signature);
  if (d->product != want.product) return std::unexpected(E::wrong_product);
  if (d->host != want.host) return std::unexpected(E::wrong_host);
  if (d->screen != want.screen) return std::unexpected(E::wrong_screen);
  // A kind or id the caller left unset is not compared, and the caller reads the signed value from
  // the result.
  if (want.kind && d->kind != *want.kind) return std::unexpected(E::wrong_kind);
  if (want.id && d->id != *want.id) return std::unexpected(E::wrong_id);
  const std::int64_t ttl = d->expires_at - d->issued_at;  // both within 2^53
  // A zero or negative lifetime shares this code. With max_ttl 600000 and an issue time of 1000,
  // expiry at 601000 passes and 601001 is refused.
  if (ttl <= 0 || ttl > want.max_ttl) return std::unexpected(E::ttl_too_long);
  // The skew allows for a screen's clock that runs ahead, and applies to the start alone. Expiry
  // has no allowance: a token is refused from the very millisecond in expires_at.
  if (d->issued_at > want.now + want.skew) return std::unexpected(E::not_yet_valid);
  if (d->expires_at <= want.now) return std::unexpected(E::expired);
  return std::move(*d);
}

Json decision_json(const Decision& d) {
  return Json{{"v", d.v},
              {"product", d.product},
              {"host", d.host},
              {"screen", d.screen},
              {"kind", d.kind},
              {"id", d.id},
              {"decision", d.decision},
              {"issuedAt", d.issued_at},
              {"expiresAt", d.expires_at},
              {"nonce", d.nonce},
              {"extra", d.extra}};
}

}  // namespace rz::remote
