// The cloud session: the short-lived token the maker's site issues for the
// account token, cached and shared by every cloud call, renewed one
// refresh at a time; and the freshen throttle over it.
#include <algorithm>

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"

namespace rz {
namespace {

using Clock = AccountState::Clock;

RpcError sign_in_first() {
  return RpcError::msg(ErrorCode::signed_out,
                       tr("请先登录 Rivazeru 账号", "Sign in to your Rivazeru account first"));
}

// The expiry of a ticket answer: expiresAt in milliseconds when it is an
// integer, else 540 seconds from now.
std::int64_t ticket_expiry(const Core& core, const Json& body) {
  auto it = body.find("expiresAt");
  if (it != body.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() &&
        it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return account_of(core)->wall_seconds() + 540;
    }
    return it->get<std::int64_t>() / 1000;
  }
  return account_of(core)->wall_seconds() + 540;
}

Task<void> freshen_loop(CorePtr core);

}  // namespace

AccountState::AccountState()
    : wall_seconds([] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
      }) {}

std::shared_ptr<AccountState> make_account_state() { return std::make_shared<AccountState>(); }

std::shared_ptr<AccountState> account_of(const Core& record) {
  return std::static_pointer_cast<AccountState>(record.account);
}

void forget_cloud_session(const Core& core) { account_of(core)->session.set(std::nullopt); }

std::optional<std::string> cached_cloud_session(const Core& core) {
  auto s = account_of(core)->session.get();
  if (!s) return std::nullopt;
  const auto margin =
      std::chrono::duration_cast<std::chrono::seconds>(account_of(core)->renew_margin.get())
          .count();
  if (account_of(core)->wall_seconds() < s->expires_at - margin) return s->jwt;
  return std::nullopt;
}

Task<Result<std::string>> cloud_session(CorePtr core) {
  if (auto token = cached_cloud_session(*core)) co_return *token;
  co_return co_await refresh_cloud_session(core, std::nullopt);
}

Task<Result<std::string>> refresh_cloud_session(CorePtr core,
                                                std::optional<Clock::time_point> since) {
  auto& st = *account_of(*core);
  auto turn = co_await account_turn(st);
  if (auto token = cached_cloud_session(*core)) {
    if (!since) co_return *token;
    auto made = st.refreshed_at.get();
    if (made && *made >= *since) co_return *token;
  }
  const auto attempt = st.now();
  st.refresh_attempted_at.set(attempt);
  auto account_token = stored_account_token(*core);
  if (!account_token) co_return fail(sign_in_first());

  MakerRequest request;
  request.method = "POST";
  request.url = site_base_url() + "/api/apps/ticket";
  request.headers.emplace_back("Authorization", "Bearer " + *account_token);
  request.json_body = to_text(Json{{"aud", "rozuzover"}});
  auto outcome = co_await maker_http_send(std::move(request));
  if (!outcome) co_return fail(cloud_transport_error(outcome.error()));
  Json body = answer_json(outcome->body);

  if (outcome->status == 200) {
    auto jwt = body.is_object() ? body.find("jwt") : body.end();
    if (!body.is_object() || jwt == body.end() || !jwt->is_string()) {
      co_return fail(RpcError::msg(
          ErrorCode::network,
          tr("账号服务返回异常", "The account service returned an unexpected response")));
    }
    std::string token = jwt->get<std::string>();
    st.session.set(CloudSession{token, ticket_expiry(*core, body)});
    st.refreshed_at.set(attempt);
    Json claims = decode_jwt_payload(token);
    Json teams = team_list_from_json(claims.is_object() ? claims.value("teams", Json()) : Json());
    auto previous = st.last_team_list.get();
    const bool changed = !previous || *previous != teams;
    st.last_team_list.set(teams);
    if (changed) {
      const Ctx ctx = Ctx::background();
      emit_event(*core, ctx, "account", account_state(*core));
      publish_event(*core->bus, "workspaces", Json{{"teams", true}}, std::nullopt);
      core->hooks.publish_inline(core, ctx, TeamsChanged{});
    }
    co_return token;
  }
  if (outcome->status == 401) {
    // The site refused the token that was sent. The record goes only when
    // it still holds that token: a sign-in that stored a new one meanwhile
    // keeps it.
    auto now_stored = load_account_record(*core);
    if (now_stored && now_stored->token == *account_token) {
      store_account_record(*core, std::nullopt);
      const Ctx ctx = Ctx::background();
      emit_event(*core, ctx, "account", account_state(*core));
    }
    co_return fail(RpcError::msg(ErrorCode::signed_out,
                                 tr("Rivazeru 登录已失效，请重新登录",
                                    "Your Rivazeru sign-in has expired — please sign in again")));
  }
  co_return fail(map_cloud_error(outcome->status, body));
}

Task<Result<void>> ensure_cloud_session(CorePtr core) {
  auto token = co_await refresh_cloud_session(core, account_of(*core)->now());
  if (!token) co_return fail(token.error());
  co_return Result<void>{};
}

Json decode_jwt_payload(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return nullptr;
  std::string_view rest = token.substr(first + 1);
  std::string_view piece = rest.substr(0, rest.find('.'));
  while (!piece.empty() && piece.back() == '=') piece.remove_suffix(1);
  auto bytes = base64_decode_string(piece, Base64Alphabet::UrlSafe, Base64Padding::None);
  if (!bytes) return nullptr;
  auto j = parse_json(*bytes);
  return j ? std::move(*j) : Json(nullptr);
}

std::vector<Json> session_teams(const Core& core) {
  auto s = account_of(core)->session.get();
  if (!s) return {};
  Json claims = decode_jwt_payload(s->jwt);
  if (!claims.is_object()) return {};
  auto it = claims.find("teams");
  if (it == claims.end() || !it->is_array()) return {};
  return std::vector<Json>(it->begin(), it->end());
}

Json team_list_from_json(const Json& value) {
  Json out = Json::array();
  if (!value.is_array()) return out;
  std::vector<Json> kept;
  for (const auto& e : value) {
    if (!e.is_object()) continue;
    auto id = e.find("id");
    if (id == e.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    Json t = Json::object();
    t["id"] = *id;
    t["name"] = e.value("name", Json());
    t["role"] = e.value("role", Json());
    kept.push_back(std::move(t));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Json& a, const Json& b) {
    return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  });
  for (auto& t : kept) out.push_back(std::move(t));
  return out;
}

// ---- freshen ----

namespace {

// Whether a freshen request waits for a refresh that began after it.
bool request_pending(const AccountState& st) {
  auto requested = st.freshen_requested_at.get();
  auto attempted = st.refresh_attempted_at.get();
  return requested && (!attempted || *attempted < *requested);
}

Task<void> freshen_loop(CorePtr core) {
  auto& st = *account_of(*core);
  for (;;) {
    for (;;) {
      if (!request_pending(st)) break;
      auto attempted = st.refresh_attempted_at.get();
      const auto interval = st.freshen_interval.get();
      if (attempted) {
        auto elapsed = st.now() - *attempted;
        if (elapsed < interval) {
          co_await sleep_for(interval - elapsed);
          continue;
        }
      }
      auto r = co_await ensure_cloud_session(core);
      (void)r;
      break;
    }
    st.freshen_running.store(false);
    if (request_pending(st) && !st.freshen_running.exchange(true)) continue;
    co_return;
  }
}

}  // namespace

Task<Result<Json>> account_freshen(CorePtr core, Ctx) {
  if (!load_account_record(*core)) co_return Json{{"fetched", false}, {"signedIn", false}};
  auto& st = *account_of(*core);
  auto attempted = st.refresh_attempted_at.get();
  const auto interval = st.freshen_interval.get();
  if (attempted) {
    auto elapsed = st.now() - *attempted;
    if (elapsed < interval) {
      st.freshen_requested_at.set(st.now());
      if (!st.freshen_running.exchange(true)) {
        if (auto strong = core->self.lock()) {
          spawn_detached(core->work, core->executor, freshen_loop(strong), "the account freshen");
        } else {
          st.freshen_running.store(false);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(interval - elapsed);
      co_return Json{{"fetched", false}, {"inMs", left.count()}};
    }
  }
  auto r = co_await ensure_cloud_session(core);
  if (!r) co_return fail(r.error());
  co_return Json{{"fetched", true}};
}

}  // namespace rz
