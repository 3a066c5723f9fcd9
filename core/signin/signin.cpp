// Sign-in through the system browser, sign-out, and the binding of this
// computer's Personal workspace to the first account signed in here.
//
// The account record changes only while the account lock is held (the
// lock every session refresh takes), so a sign-in, a sign-out and a
// refresh never interleave their reads and writes of the record.
#include "core/signin/signin.h"

#include <spdlog/spdlog.h>

#include <filesystem>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/grant_rows.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/account/signin_listener.h"
#include "core/agent/runtime.h"
#include "core/mcp/mcp.h"
#include "core/records/chats.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/tab_rows.h"
#include "core/tablets/tablets.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/team.h"
#include "core/workspace/active.h"
#include "core/workspace/membership.h"
#include "core/workspace/pool.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "core/workspace/workspace.h"

namespace rz {
namespace {

RpcError sign_in_failed(ErrorCode code) {
  return RpcError::msg(code, tr("登录失败，请重试", "Sign-in failed — please try again"));
}

// Statements after which the account is fully in place: the cache, the
// screens, the events and the list.
Task<Json> finish_sign_in(CorePtr core, Ctx ctx) {
  // The account's user id from the session's "sub" claim.
  if (auto token = co_await cloud_session(core)) {
    Json claims = decode_jwt_payload(*token);
    if (claims.is_object() && claims.contains("sub") && claims["sub"].is_string())
      co_await set_account_user_id(core, claims["sub"].get<std::string>());
  }
  // This computer as a device of the account, so that the account's other
  // computers can pair it into their teams.
  if (auto registered = co_await register_device(core, account_cloud(core)); !registered)
    spdlog::warn("registering this computer as a device: {}", registered.error().message);
  refresh_tablets_state(core, ctx);
  bind_personal_workspace(core);
  clear_workspace_cache(core);
  const std::string personal = personal_workspace_id(*core);
  for (auto& screen : screens_on_workspace(core->spaces, "personal")) {
    set_active_workspace(core, screen, personal);
  }
  emit_event(*core, ctx, "account", account_state(*core));
  auto list = co_await ws_list(core, ctx);
  (void)list;
  {
    const Ctx scoped = ctx.in_workspace(personal);
    auto ws = current_workspace(core->spaces, scoped);
    Json view = workspace_kind_view(*ws);
    ws.drop();
    emit_event(*core, scoped, "workspace", std::move(view));
  }
  publish_event(*core->bus, "workspaces", Json::object(), std::nullopt);
  co_return account_state(*core);
}

struct CopiedKey {
  KeyRowId row;
  std::string enc;  // sealed anew for the account's workspace
};

// Ends the account's token at the site; the placeholder "dev" has none
// there. What the site answers changes nothing here.
Task<void> log_out_at_site(AccountRec record) {
  if (record.token == "dev") co_return;
  MakerRequest logout;
  logout.method = "POST";
  logout.url = site_base_url() + "/api/auth/logout";
  logout.headers.emplace_back("Authorization", "Bearer " + record.token);
  auto r = co_await maker_http_send(std::move(logout));
  (void)r;
}

// The callback wait as a task of its own, which holds the listener until
// it ends.
Task<CallbackOutcome> await_callback(std::shared_ptr<SignInListener> listener, std::string state,
                                     std::chrono::milliseconds wait_limit,
                                     std::chrono::milliseconds read_limit,
                                     std::shared_ptr<Watched<bool>> ending) {
  co_return co_await listener->wait(std::move(state), wait_limit, read_limit, std::move(ending));
}

}  // namespace

Task<Result<Json>> account_sign_in(CorePtr core, Ctx ctx, std::optional<std::string> dev_user) {
#ifndef NDEBUG
  // Debug builds sign in without the browser under the placeholder token.
  if (dev_user && !dev_user->empty()) {
    co_await replace_account_record(core, AccountRec{"dev", *dev_user, "", "", ""});
    co_return co_await finish_sign_in(core, ctx);
  }
#else
  (void)dev_user;
#endif
  auto& st = *account_of(*core);
  const SignInSecrets secrets = draw_sign_in_secrets();
  auto listener = co_await SignInListener::bind();
  if (!listener) co_return fail(listener.error());
  const std::string browser = site_base_url() + "/api/auth/google/start?app=rozuzover&platform=" +
                              "windows&return=" + url_encode((*listener)->return_address()) +
                              "&challenge=" + secrets.challenge + "&app_state=" + secrets.state;
  // The wait begins before the browser is asked for, so that an opener
  // which follows the address before it returns is already served.
  std::shared_ptr<SignInListener> served = std::move(*listener);
  auto ex = co_await asio::this_coro::executor;
  auto waiting = spawn(ex, await_callback(served, secrets.state, st.sign_in_wait.get(),
                                          st.callback_read.get(), core->ending));
  served.reset();
  // However this call ends (an error, its own cancellation), the wait and
  // with it the listener end too; stopping a finished wait does nothing.
  struct StopWait {
    AbortHandle wait;
    ~StopWait() { wait.abort(); }
  } stop_wait{waiting.abort_handle()};
  if (auto opened = core->host->open_url(browser); !opened) {
    co_return fail(RpcError::make(ErrorCode::internal, opened.error().message));
  }
  auto joined = co_await waiting.join();
  CallbackOutcome outcome;  // cancelled
  if (joined) outcome = std::move(*joined);
  if (outcome.kind == CallbackOutcome::Kind::timed_out) {
    co_return fail(RpcError::msg(ErrorCode::timeout,
                                 tr("登录超时，请重试", "Sign-in timed out — please try again")));
  }
  if (outcome.kind == CallbackOutcome::Kind::ended) {
    co_return fail(RpcError::msg(
        ErrorCode::cancelled,
        tr("程序正在退出，登录已取消", "The program is ending; sign-in was cancelled")));
  }
  if (outcome.kind == CallbackOutcome::Kind::cancelled) {
    co_return fail(RpcError::msg(ErrorCode::cancelled, tr("登录已取消", "Sign-in was cancelled")));
  }

  MakerRequest exchange;
  exchange.method = "POST";
  exchange.url = site_base_url() + "/api/apps/token";
  Json body = Json::object();
  body["code"] = outcome.code;
  body["verifier"] = secrets.verifier;
  exchange.json_body = to_text(body);
  auto answer = co_await maker_http_send(std::move(exchange));
  if (!answer) co_return fail(cloud_transport_error(answer.error()));
  // Only a 2xx answer signs in: an error page that happens to carry a
  // "token" member is still an error.
  if (answer->status < 200 || answer->status > 299) {
    co_return fail(
        RpcError::with_data(sign_in_failed(ErrorCode::auth), Json{{"status", answer->status}}));
  }
  auto doc = parse_json(answer->body);
  if (!doc) co_return fail(sign_in_failed(ErrorCode::network));
  if (!doc->is_object() || !doc->contains("token") || !(*doc)["token"].is_string()) {
    co_return fail(sign_in_failed(ErrorCode::auth));
  }
  AccountRec record;
  record.token = (*doc)["token"].get<std::string>();
  if (auto user = doc->find("user"); user != doc->end() && user->is_object()) {
    record.name = text_member_or(*user, "name");
    record.email = text_member_or(*user, "email");
    record.picture = text_member_or(*user, "picture");
  }
  co_await replace_account_record(core, std::move(record));
  co_return co_await finish_sign_in(core, ctx);
}

void refresh_tablets_state(const CorePtr& core, const Ctx& ctx) { align_remote_host(core, ctx); }

void clear_workspace_cache(const CorePtr& core) { core->spaces.forget_all_but("personal"); }

void bind_personal_workspace(const CorePtr& core) {
  auto account = load_account_record(*core);
  if (!account || account->user_id.empty()) return;
  if (kv_get<Json>(*core->store, "personal_owner")) return;
  const std::string new_id = personal_workspace_id_for(account->user_id);

  // The keys of "personal", each sealed anew for the account's workspace.
  const std::vector<KeyRowId> rows =
      workspace_key_rows(*core->store, "personal").value_or(std::vector<KeyRowId>{});
  std::vector<CopiedKey> copied;
  for (const auto& row : rows) {
    auto key = load_env_key(*core, "personal", row.owner, row.slot, row.epoch);
    if (!key) continue;  // a row that does not open stays where it is
    std::string enc =
        seal_sym_b64(core->vault, std::span<const std::uint8_t>(key->data(), key->size()),
                     key_context(new_id, row.owner, row.slot, row.epoch));
    copied.push_back({row, std::move(enc)});
  }

  const std::vector<std::string> tabs = ask_chat_tabs(*core->store, "personal");

  const std::string new_id_json = to_text(Json(new_id));
  const std::string_view id(new_id);
  write_waiting_history(*core);
  // One transaction: either everything moves and the marker is written
  // last, or nothing changes and a later start tries again.
  auto moved = core->store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    if (auto r = move_workspace_rows(tx, "personal", id); !r) return r;
    for (const auto& k : copied) {
      if (auto r = move_key_row(tx, "personal", id, k.row, k.enc); !r) return r;
    }
    if (auto r = move_workspace_history(tx, "personal", id); !r) return r;
    if (auto r = move_ask_chats(tx, "personal", id); !r) return r;
    if (auto r = move_workspace_tabs(tx, "personal", id); !r) return r;
    if (auto r = move_workspace_tokens(tx, "personal", id); !r) return r;
    if (auto r = repair_active_ws(tx, new_id_json); !r) return fail(std::move(r.error()));
    return kv_put_json(tx, "personal_owner", Json(account->user_id));
  });
  if (!moved) {
    spdlog::warn("moving this computer's Personal workspace to the account: {}",
                 moved.error().message);
  } else {
    // The conversations' folders follow their chats once the rows moved.
    for (const auto& tab : tabs) {
      std::string moved_tab = "ask:" + new_id + ":" + tab.substr(13);
      std::error_code ec;
      std::filesystem::rename(conversation_dir(core->data_dir, tab),
                              conversation_dir(core->data_dir, moved_tab), ec);
    }
  }
  forget_workspace(core->spaces, "personal");
  forget_workspace(core->spaces, new_id);
  spdlog::info(
      "this computer's Personal workspace now belongs to the signed-in account ({} keys, {} "
      "conversations)",
      rows.size(), tabs.size());
}

Result<Json> sign_out_plan(const CorePtr& core, const Ctx&) {
  auto account = load_account_record(*core);
  // The device id as the team code keeps it: a store that cannot answer is
  // an error here, never a reason to make a new id.
  std::string own_device;
  if (account) {
    auto id = device_id(*core);
    if (!id) return fail(std::move(id.error()));
    own_device = std::move(*id);
  }
  auto ids = team_workspace_ids(*core->store);
  if (!ids) return fail(ids.error());
  Json teams = Json::array();
  for (const auto& id : *ids) {
    auto ws = load_workspace(*core, id);
    if (!ws || !signed_in_as_member(*core, *ws) || ws->version < 0) continue;
    std::vector<std::string> admin_devices;
    for (const auto& m : ws->members) {
      if (m.status != "active") continue;
      bool admin = false;
      for (const auto& r : ws->roles) admin = admin || (r.id == m.role_id && r.builtin);
      if (!admin) continue;
      for (const auto& d : m.devices) admin_devices.push_back(d.id);
    }
    bool sole = ws->me.is_admin && !admin_devices.empty();
    for (const auto& d : admin_devices) sole = sole && d == own_device;
    teams.push_back(Json{{"id", ws->id}, {"name", ws->name}, {"soleAdmin", sole}});
  }
  return Json{{"teams", std::move(teams)}};
}

Task<Result<Json>> account_sign_out(CorePtr core, Ctx ctx, bool remove_device) {
  std::optional<bool> revoked;
  auto account = load_account_record(*core);
  std::vector<std::string> closed_ids{"personal"};
  if (remove_device && account) {
    auto plan = sign_out_plan(core, ctx);
    if (!plan) co_return fail(plan.error());
    auto device = device_id(*core);
    if (!device) co_return fail(std::move(device.error()));
    auto scope = device_scope(*core);
    if (!scope) co_return fail(std::move(scope.error()));
    auto deleted = co_await cloud_call(core, "DELETE", "/v1/devices/" + url_encode(*device));
    revoked = deleted.has_value();
    for (const auto& t : (*plan)["teams"]) {
      if (t["id"].is_string()) {
        closed_ids.push_back(t["id"].get<std::string>());
        remove_workspace_locally(core, t["id"].get<std::string>());
      }
    }
    (void)kv_delete(*core->store, "device_id" + *scope);
    (void)delete_secret(*core->store, "device_key" + *scope);
    (void)delete_secret(*core->store, "device_signing_key" + *scope);
  }
  const auto ended = co_await end_account_record(core, log_out_at_site);
  const std::string personal =
      personal_workspace_id_for(ended ? std::optional(ended->user_id) : std::nullopt);
  refresh_tablets_state(core, ctx);
  const std::vector<std::string> team_ids =
      team_workspace_ids(*core->store).value_or(std::vector<std::string>{});
  std::vector<std::string> shown{personal};
  shown.insert(shown.end(), team_ids.begin(), team_ids.end());
  for (const auto& ws : shown) {
    for (auto& screen : screens_on_workspace(core->spaces, ws)) {
      set_active_workspace(core, screen, "personal");
    }
  }
  // Every pooled connection and tunnel of the workspaces the account saw.
  closed_ids.insert(closed_ids.end(), shown.begin(), shown.end());
  for (const auto& ws : closed_ids) drop_workspace_pool(*core, ws);
  // No agent token works any more, then every kept Claude Code child ends.
  clear_agent_tokens(*core);
  co_await sweep_idle_agent_sessions(
      core, std::chrono::steady_clock::now() + kSessionIdleLimit + std::chrono::hours(24 * 365));
  clear_workspace_cache(core);
  emit_event(*core, ctx, "account", account_state(*core));
  auto list = co_await ws_list(core, ctx);
  (void)list;
  {
    const Ctx scoped = ctx.in_workspace("personal");
    auto ws = current_workspace(core->spaces, scoped);
    Json view = workspace_kind_view(*ws);
    ws.drop();
    emit_event(*core, scoped, "workspace", std::move(view));
    if (auto tree = tree_get(core, scoped)) emit_event(*core, scoped, "tree", std::move(*tree));
  }
  publish_event(*core->bus, "workspaces", Json::object(), std::nullopt);
  Json out = account_state(*core);
  if (revoked) out["deviceRevoked"] = *revoked;
  co_return out;
}

}  // namespace rz
