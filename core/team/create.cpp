// Making a team workspace: the signed-in person becomes its first Admin,
// optionally with a team on the maker's site, every key the team needs is
// made here and sealed to this computer, and the cloud creates it with one
// request; the recovery code is answered once.
#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/team/key_set.h"
#include "core/team/new_team_keys.h"
#include "core/team/policy.h"
#include "core/team/site_teams.h"
#include "core/team/team.h"
#include "core/workspace/active.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"
#include "seal/random.h"
#include "seal/secret_bytes.h"

namespace rz {

Task<Result<Json>> ws_create_team(CorePtr core, Ctx ctx, std::string name, bool from_personal,
                                  std::optional<std::string> team_id, bool new_team) {
  // The trimmed name is used throughout, for the site team as well as the workspace: "  Ops "
  // becomes "Ops", and a name of spaces only is refused.
  const std::string trimmed(trim_space(name));
  if (trimmed.empty()) {
    co_return fail(
        RpcError::msg(ErrorCode::bad_request, tr("请给团队起个名字", "Give the team a name")));
  }
  if (!load_account_record(*core)) {
    co_return fail(RpcError::msg(ErrorCode::signed_out,
                                 tr("创建团队需要先登录 Rivazeru 账号",
                                    "Sign in to your Rivazeru account to create a team")));
  }
  // A request for a new site team wins over a given `team_id`, which is then ignored.
  std::optional<std::string> site_team = new_team ? std::nullopt : team_id;
  if (new_team) {
    auto made = co_await create_site_team(core, trimmed);
    if (!made) co_return fail(std::move(made.error()));
    const std::string* id = text_member_ptr(*made, "id");
    if (!id) {
      co_return fail(RpcError::msg(ErrorCode::internal, tr("Rivazeru 网站没有返回团队 id",
                                                           "The Rivazeru site returned no team "
                                                           "id")));
    }
    site_team = *id;
  }
  std::optional<std::string> site_team_name;
  if (site_team) {
    // A team just made and one that was passed in take the same path. The name is optional in the
    // answer: without it the id is still kept and `site_team_name` stays empty.
    auto confirmed = co_await link_site_team(core, *site_team);
    if (!confirmed) co_return fail(std::move(confirmed.error()));
    if (confirmed->is_object()) {
      auto t = confirmed->find("team");
      if (t != confirmed->end() && t->is_object()) {
        if (const std::string* n = text_member_ptr(*t, "name")) site_team_name = *n;
      }
    }
  }
  auto cloud = account_cloud(core);
  // The device is registered before the workspace is created, because the creation request names
  // it by its id.
  if (auto reg = co_await register_device(core, cloud); !reg)
    co_return fail(std::move(reg.error()));
  // The workspace id is chosen here and not by the cloud, since the keys are made for it before
  // the request is sent.
  const std::string ws_id = seal::new_id();
  auto device = device_id(*core);
  if (!device) co_return fail(std::move(device.error()));

  std::optional<Workspace> source;
  if (from_personal) {
    const std::string current = current_workspace_id(core->spaces, ctx);
    // When a team workspace is current, the source is this computer's personal workspace; when a
    // personal one is current, that one is used.
    const std::string source_id = is_personal_id(current) ? current : personal_workspace_id(*core);
    auto loaded = load_workspace(*core, source_id);
    if (!loaded) co_return fail(std::move(loaded.error()));
    source = std::move(*loaded);
  }
  auto keys = make_new_team_keys(*core, ws_id, source);
  if (!keys) co_return fail(std::move(keys.error()));
  // The code leaves this call only in its answer.
  struct Wipe {
    // A reference, so the destructor wipes the code inside `keys` on every way out, failures
    // included. `wipe` is declared after `keys` and is therefore destroyed first.
    std::string& text;
    ~Wipe() { seal::secure_wipe(text); }
  } wipe{keys->recovery_code};

  auto created = co_await cloud->call("POST", "/v1/workspaces",
                                      new_team_request(ws_id, trimmed, *device, site_team, *keys));
  if (!created) co_return fail(std::move(created.error()));
  // The keys were made for `ws_id`, so a creation answered under another id is an error and
  // nothing is stored here.
  if (auto same = check_created_workspace_id(*created, ws_id); !same)
    co_return fail(std::move(same.error()));
  // Kept, the wrapping goes back into the document should anyone empty it.
  if (keys->recovery_wrap)
    log_if_failed(keep_recovery_wrap(*core, ws_id, *keys->recovery_wrap),
                  "keeping the first recovery wrapping");

  // Starts from the personal defaults and replaces what differs for a team; a field not set below
  // keeps its default.
  Workspace ws = Workspace::default_personal();
  ws.id = ws_id;
  ws.name = trimmed;
  ws.team = true;
  ws.version = -1;
  if (created->is_object()) {
    auto w = created->find("workspace");
    if (w != created->end() && w->is_object()) {
      if (const std::string* m = text_member_ptr(*w, "memberId")) ws.me.member_id = *m;
    }
  }
  ws.me.role_id = "admin";
  ws.me.is_admin = true;
  // Read again after the awaits, and optional this time: without an account record the email and
  // user id are left at their defaults.
  if (auto account = load_account_record(*core)) {
    ws.me.email = account->email;
    ws.me.user_id = account->user_id;
  }
  ws.team_id = site_team;
  ws.team_name = site_team_name;
  // The record is saved before the policy is trusted and before the switch to it; a failed save
  // stops both.
  if (auto saved = save_workspace(*core, ws); !saved) co_return fail(std::move(saved.error()));
  {
    // The roles, settings and environments this computer just sent are its
    // own word: trusted here, they are signed at the first sync.
    Workspace first = ws;
    // The source's environments go into the copy handed to the trust step, not into `ws`.
    if (source) first.envs = source->envs;
    trust_new_team_policy(*core, first);
  }
  co_await finish_new_team_keys(core, cloud, ws_id, *created);
  if (auto switched = co_await ws_switch(core, ctx, ws_id); !switched)
    co_return fail(std::move(switched.error()));
  Json view;
  {
    // The view is built inside this scope, so nothing of the held workspace is needed afterwards.
    auto held = read_workspace(core->spaces, ws_id);
    view = workspace_kind_view(*held);
    held.drop();
  }
  Json answer = Json::object();
  answer["workspace"] = std::move(view);
  // This copies the text, so the wipe that runs on return leaves the answer's code intact.
  answer["recoveryCode"] = keys->recovery_code;
  co_return answer;
}

}  // namespace rz
