// The host's own "/_remote" routes that a screen may call, with the
// listing forms of screens and log entries they and the core answer with.
#include <limits>

#include "remote/host.h"
#include "remote/host_parts.h"
#include "remote/tunnel.h"

namespace rz::remote {

// The form for listings: push names the platform, or is null without a registration. The push
// token and the signing key itself stay out; signing only says whether a key is set.
Json serialize_screen(const ScreenStatus& s) {
  const Screen& sc = s.screen;
  Json push = nullptr;
  if (sc.push) push = sc.push->platform;
  return Json{{"id", sc.id},
              {"name", sc.name},
              {"platform", sc.platform},
              {"pairedAt", sc.paired_at},
              {"lastSeen", sc.last_seen ? Json(*sc.last_seen) : Json(nullptr)},
              {"online", s.online},
              {"signing", sc.signing_key.has_value()},
              {"push", push}};
}

// What a screen is told about itself. Here push is a plain true or false, unlike the platform name
// in serialize_screen.
Json serialize_own_screen(const Screen& s) {
  return Json{{"id", s.id},
              {"name", s.name},
              {"platform", s.platform},
              {"pairedAt", s.paired_at},
              {"signing", s.signing_key.has_value()},
              {"push", s.push.has_value()}};
}

Json serialize_screens_for(const std::vector<ScreenStatus>& screens, const Screen& asking) {
  Json out = Json::array();
  for (const auto& s : screens) {
    Json one = serialize_screen(s);
    // Marks the asking screen's own row, so it can tell itself from the others.
    one["self"] = s.screen.id == asking.id;
    out.push_back(std::move(one));
  }
  return out;
}

// Times, outcome and info that are not set yet appear as null, so each entry has the same members.
Json serialize_log_entries(const std::vector<LogEntry>& entries) {
  Json out = Json::array();
  for (const auto& e : entries) {
    out.push_back(Json{{"id", e.id},
                       {"kind", e.kind},
                       {"screen", e.screen},
                       {"screenName", e.screen_name},
                       {"connectedAt", e.connected_at},
                       {"disconnectedAt", e.disconnected_at ? Json(*e.disconnected_at) : Json()},
                       {"outcome", e.outcome ? Json(*e.outcome) : Json()},
                       {"info", e.info ? *e.info : Json()}});
  }
  return out;
}

// The first "limit=" piece decides and later ones are not looked at. "limit=20" and "limit=+20"
// give 20, "limit=0" gives 1, "limit=5000" gives 1000; an empty or non-numeric value gives 100, as
// does a query without a limit.
std::size_t log_limit_of(std::string_view query) {
  std::size_t at = 0;
  while (at <= query.size()) {
    const std::size_t amp = std::min(query.find('&', at), query.size());
    const std::string_view piece = query.substr(at, amp - at);
    if (piece.starts_with("limit=")) {
      std::string_view digits = piece.substr(6);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint64_t v = 0;
      if (digits.empty()) return 100;
      for (char c : digits) {
        if (c < '0' || c > '9') return 100;
        // Checked before multiplying, so that v * 10 + 9 still fits in 64 bits. A number too long
        // for that counts as unreadable and gives 100, not the upper bound.
        if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return 100;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return static_cast<std::size_t>(std::clamp<std::uint64_t>(v, 1, 1000));
    }
    // For the last piece amp is query.size(), so this steps past the end and stops the loop.
    at = amp + 1;
  }
  return 100;
}

// Answers at once, without waiting on anything. The second member of the result asks
// run_tunnelled_request to revoke the asking screen once the answer is sent; it is true only when
// a screen deletes itself.
RemoteHost::LocalAnswer RemoteHost::local_route(const Screen& screen,
                                                const TunnelRequest& request) {
  const auto q = request.path.find('?');
  const std::string route = request.path.substr(0, q);
  const std::string query = q == std::string::npos ? "" : request.path.substr(q + 1);
  Json body;
  // A body that is not valid JSON becomes null, which the routes below treat like a body without
  // members.
  if (request.body) body = parse_json(*request.body).value_or(Json());
  const std::string& m = request.method;
  const std::string_view screens_prefix = "/_remote/screens/";
  if (m == "DELETE" && route.starts_with(screens_prefix)) {
    const std::string target = route.substr(screens_prefix.size());
    // Comes before the checks below: a screen may always remove itself, with no signed decision
    // and whatever allow_screen_removal says.
    if (target == screen.id) return {json_response(200, Json{{"ok", true}}), true};
    if (!config_.allow_screen_removal) {
      return {json_error_response(403, "local_only", "Only on the computer itself."), false};
    }
    if (!find_screen(target))
      return {json_error_response(404, "no_screen", "No such screen."), false};
    // Stays empty when the body has no text under "decision"; take_decision is then left to judge
    // the empty token.
    std::string token;
    if (body.is_object() && body.contains("decision") && body["decision"].is_string()) {
      token = body["decision"].get<std::string>();
    }
    // The decision is asked for with the asking screen, the action and the target, the three
    // things this removal consists of.
    auto decision = take_decision(screen.id, token, "remote.revoke", target);
    if (!decision) {
      return {json_error_response(403, decision_error_code(decision.error()),
                                  "The signed decision was not accepted."),
              false};
    }
    // A decision can be accepted as genuine and still say no; only "allow" leads to the removal.
    if (decision->decision != "allow") {
      return {json_error_response(400, "not_allowed", "The decision was not to revoke."), false};
    }
    revoke_screen(target, screen.id);
    return {json_response(200, Json{{"ok", true}}), false};
  }
  if (m == "GET" && route == "/_remote/log") {
    return {json_response(200, Json{{"entries", serialize_log_entries(log_entries(
                                                    log_limit_of(query), std::nullopt))}}),
            false};
  }
  if (m == "GET" && route == "/_remote/info") {
    const auto id = host_id();
    return {
        json_response(200, Json{{"protocol", 2},
                                {"product", config_.product},
                                {"hostId", id ? Json(*id) : Json()},
                                {"name", display_name()},
                                {"platform", config_.platform},
                                {"fingerprint", remote_fingerprint(key_.public_key)},
                                {"fingerprintDigits", remote_fingerprint_digits(key_.public_key)},
                                {"screen", serialize_own_screen(screen)}}),
        false};
  }
  if (m == "GET" && route == "/_remote/screens") {
    if (!config_.allow_screen_list) {
      return {json_error_response(403, "local_only", "Only on the computer itself."), false};
    }
    return {json_response(200, Json{{"screens", serialize_screens_for(screen_statuses(), screen)}}),
            false};
  }
  if (m == "PUT" && route == "/_remote/screen") return {update_own_screen(screen, body), false};
  return {json_error_response(404, "no_route", "No such route."), false};
}

namespace {

TunnelResponse pinned_answer() {
  return json_error_response(409, "signing_key_pinned",
                             "This screen's signing key is pinned; pair again to change it.");
}

}  // namespace

// Works in two steps. The body is checked and applied to a copy without a lock, so a bad key or
// push registration changes nothing; then the copy is merged with the stored record under
// state_m_. Log and event follow only if the name changed.
TunnelResponse RemoteHost::update_own_screen(const Screen& asking, const Json& body) {
  Screen next = asking;
  std::optional<std::string> sign_pub;
  if (body.is_object()) {
    if (auto n = text_of(body, "name")) {
      // A name that is blank after trimming is ignored, not refused, and the old one stays.
      std::string name = cut_chars(trim_space(*n), 60);
      if (!name.empty()) next.name = std::move(name);
    }
    if (auto p = text_of(body, "platform")) {
      std::string platform = cut_chars(trim_space(*p), 20);
      // all_of is true for an empty text, hence the separate test for empty below.
      const bool word = std::all_of(platform.begin(), platform.end(), [](char c) {
        return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '-';
      });
      if (!platform.empty() && word) next.platform = std::move(platform);
    }
    if (auto k = text_of(body, "signPub")) {
      auto bytes = decode_base64url(*k);
      // Decoded only to prove it is a P-256 key. What is stored and compared is the text as sent.
      if (!bytes || !parse_p256_public(*bytes)) {
        return json_error_response(400, "bad_key", "Bad signing key.");
      }
      // Pinned against the request's copy here, in the order the keys are
      // read; the stored record is checked again when the copy is saved.
      if (asking.signing_key && *asking.signing_key != *k) return pinned_answer();
      sign_pub = *k;
    }
    // Null removes the registration and an object replaces it; a missing member or another kind
    // leaves it as it is.
    if (auto it = body.find("push"); it != body.end()) {
      if (it->is_null()) {
        next.push.reset();
      } else if (it->is_object()) {
        PushRegistration r;
        r.platform = text_of(*it, "platform").value_or("");
        r.token = text_of(*it, "token").value_or("");
        r.sandbox = flag_of(*it, "sandbox");
        bool ok = false;
        if (r.platform == "apns" || r.platform == "fcm") {
          ok = !r.token.empty() && r.token.size() <= 4096;
        } else if (r.platform == "relay") {
          // The length is still checked, but the token is not kept: a relay registration is stored
          // with an empty one.
          ok = r.token.size() <= 4096;
          r.token.clear();
        }
        if (!ok) return json_error_response(400, "bad_push", "Bad push registration.");
        next.push = std::move(r);
      }
    }
  }
  std::string previous_name;
  bool renamed = false, first_registration = false;
  {
    std::lock_guard l(state_m_);
    auto it = std::find_if(state_.screens.begin(), state_.screens.end(),
                           [&](const Screen& s) { return s.id == asking.id; });
    // The screen may have been removed since the request was admitted; writing the copy back must
    // not bring it back.
    if (it == state_.screens.end()) {
      return json_error_response(403, "revoked", "This screen was removed on the computer.");
    }
    // The pin is checked against the stored record, not the request's
    // copy, so two updates at once cannot both set a key.
    if (sign_pub) {
      if (it->signing_key && *it->signing_key != *sign_pub) return pinned_answer();
      next.signing_key = *sign_pub;
    } else {
      // The stored key wins over the request's copy, which may date from before another update set
      // one.
      next.signing_key = it->signing_key;
    }
    // These three compare with the old record, so they must be read before it is overwritten
    // below.
    renamed = it->name != next.name;
    previous_name = it->name;
    first_registration = !it->signing_key.has_value();
    // Taken from the store, as it may have moved on since the copy was made.
    next.last_seen = it->last_seen;
    *it = next;
  }
  save_state();
  if (renamed) {
    std::lock_guard l(log_m_);
    std::optional<std::uint64_t> from;
    // A screen that registers its key for the first time may send its real name only now. The
    // newest allowed pairing marks where its present history starts, so entries from there on are
    // renamed too.
    if (first_registration) {
      for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
        if (it->screen == asking.id && it->kind == "pairing" && it->outcome == "allowed") {
          from = it->id;
          break;
        }
      }
    }
    bool changed = false;
    for (auto& e : log_) {
      // Entries that carry some other name keep it, even for the same screen.
      if (e.screen != asking.id || e.screen_name != previous_name) continue;
      const bool open_channel = e.kind == "channel" && !e.disconnected_at;
      // Say the pairing has id 7, a closed channel id 8, and an older entry id 3. On a first
      // registration 7 and 8 are renamed and 3 is not. On later renames only channels still open
      // change, so closed entries show the name of their time.
      if (open_channel || (from && e.id >= *from)) {
        e.screen_name = next.name;
        changed = true;
      }
    }
    if (changed) (void)config_.store->save_log(log_);
  }
  // Published after state_m_ and log_m_ are released, so a listener may call back into the host.
  if (renamed) {
    HostEvent e;
    e.kind = HostEvent::Kind::screen_renamed;
    e.screen = next;
    e.previous_name = previous_name;
    e.first_registration = first_registration;
    publish(std::move(e));
  }
  return json_response(200, Json{{"screen", serialize_own_screen(next)}});
}

}  // namespace rz::remote
