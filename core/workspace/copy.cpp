// Copying a Personal connection (with its SSH tunnel and this computer's
// pins for them) into an environment of a team workspace. The copy gets new
// ids and is sealed under fresh keys of its own there; the source stays.
#include "base/lang.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/spaces.h"
#include "core/workspace/edit.h"
#include "core/workspace/membership.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pins.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"
#include "seal/random.h"

namespace rz {

// Lists the teams that can be used on this computer, in rowid order. Without an account record the
// list is empty and the database isn't asked; a row whose id is null is skipped.
std::vector<std::string> team_workspace_ids(const CorePtr& core) {
  std::vector<std::string> ids;
  if (!load_account_record(*core)) return ids;
  auto r = core->store->exec("SELECT id FROM workspaces WHERE team = 1 ORDER BY rowid", {},
                             [&ids](const SqlRow& row) -> Result<void> {
                               if (auto id = row.text(0)) ids.push_back(std::move(*id));
                               return {};
                             });
  // A failed query gives an empty list, not the ids gathered before the failure, so callers see
  // "no teams" and no error.
  if (!r) return {};
  std::erase_if(ids, [&core](const std::string& id) { return !workspace_usable_here(core, id); });
  return ids;
}

// Each workspace is read under its own lock, held for one pass of the loop. Environments this
// person can't reach are left out, but a team where that leaves none is still listed, with an
// empty `envs`.
Result<Json> conn_copy_targets(const CorePtr& core, const Ctx&) {
  Json out = Json::array();
  for (const auto& id : team_workspace_ids(core)) {
    WorkspaceRead ws(workspace_handle(core->spaces, id));
    if (ws->version < 0) continue;  // made here, never synced yet
    Json envs = Json::array();
    for (const auto& env : ws->envs) {
      Access level = env_access(*ws, env.id);
      if (level == Access::none) continue;
      Json e = env_view_json(env);
      e.erase("order");  // the targets come in list order already
      e["access"] = access_text(level);
      envs.push_back(std::move(e));
    }
    out.push_back(Json{{"id", ws->id}, {"name", ws->name}, {"envs", std::move(envs)}});
  }
  return out;
}

namespace {

// Copies this computer's pin of one object to its copy.
Result<void> copy_pin(LocalStore& store, std::string_view kind, std::string_view from,
                      std::string_view to) {
  auto fp = load_pin(store, kind, from);
  // A source without a pin counts as success and writes nothing, so its copy starts unpinned too.
  if (!fp) return {};
  return save_pin(store, kind, to, *fp);
}

}  // namespace

// Checks the source and the target first, then saves the tunnel, the connection and their pins,
// refreshes the team's tree and answers from it. The parameters are taken by value because they
// must outlive each co_await.
Task<Result<Json>> conn_copy_to(CorePtr core, Ctx ctx, ReadParams params) {
  auto id = params.need_text("id");
  if (!id) co_return fail(std::move(id.error()));
  auto target_ws = params.text("workspaceId");
  if (!target_ws)
    co_return fail(RpcError::msg(ErrorCode::bad_request, tr("选一个团队", "Pick a team")));
  auto env_id = params.text("envId");
  if (!env_id)
    co_return fail(RpcError::msg(ErrorCode::bad_request, tr("选一个环境", "Pick an environment")));

  // `conn` and `tunnel` below point into this copy's object list, so it has to stay alive and
  // unchanged to the end. Being a copy, it needs no lock while the saves are awaited.
  const Workspace source = workspace_copy(core, ctx);
  if (source.team) {
    co_return fail(
        RpcError::msg(ErrorCode::bad_request,
                      tr("只有个人工作区的连接可以复制到团队；团队里的连接用「共享…」",
                         "Only a Personal connection is copied into a team; in a team, use "
                         "Share…")));
  }
  const WorkspaceObject* conn = find_object(source.objects, *id);
  if (!conn || conn->type != "connection") {
    co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个连接", "Connection not found")));
  }
  // Without an opened read part there is no content to seal again for the team.
  if (!conn->read) {
    co_return fail(
        RpcError::msg(ErrorCode::forbidden, tr("这台电脑还没有这个连接的密钥",
                                               "This computer doesn't hold this connection's key "
                                               "yet")));
  }
  // Stays null when tunnelId is absent, empty, not a text, or names something that isn't a tunnel;
  // the copy then has no tunnel.
  const WorkspaceObject* tunnel = nullptr;
  if (conn->read->is_object()) {
    auto t = conn->read->find("tunnelId");
    if (t != conn->read->end() && t->is_string() && !t->get_ref<const std::string&>().empty()) {
      tunnel = find_object(source.objects, t->get<std::string>());
      if (tunnel && tunnel->type != "tunnel") tunnel = nullptr;
    }
  }
  // The usable check comes before the workspace is opened. An unusable workspace and a personal
  // one get the same "Team not found".
  bool is_team = false;
  if (workspace_usable_here(core, *target_ws)) {
    WorkspaceRead ws(workspace_handle(core->spaces, *target_ws));
    is_team = ws->team;
  }
  if (!is_team)
    co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个团队", "Team not found")));
  // The ids are made before any save: the name check needs the connection's, and the connection's
  // read part must hold the tunnel's.
  const std::string new_conn = seal::new_id();
  const std::string new_tunnel = tunnel ? seal::new_id() : std::string();

  // `ctx` still means the Personal workspace; the saves, the refresh and the tree lookup must use
  // this one to land in the team.
  const Ctx team_ctx = ctx.in_workspace(*target_ws);
  {
    // These checks run before anything is saved, so a refusal leaves the team as it was. The block
    // ends the read lock before the first co_await.
    WorkspaceRead ws(workspace_handle(core->spaces, *target_ws));
    if (!find_env(ws->envs, *env_id)) {
      co_return fail(
          RpcError::msg(ErrorCode::not_found, tr("没有这个环境", "Environment not found")));
    }
    // Only `none` is refused here; read access passes this check.
    if (env_access(*ws, *env_id) == Access::none) {
      co_return fail(
          RpcError::msg(ErrorCode::forbidden,
                        tr("你没有这个环境的访问权限", "You have no access to this environment")));
    }
    if (const std::string* name = text_member_ptr(*conn->read, "name")) {
      if (auto ok = check_connection_name(*ws, *env_id, *name, new_conn); !ok)
        co_return fail(std::move(ok.error()));
    }
  }
  if (tunnel) {
    if (!tunnel->read) {
      co_return fail(
          RpcError::msg(ErrorCode::forbidden, tr("这台电脑还没有这条隧道的密钥",
                                                 "This computer doesn't hold this tunnel's key "
                                                 "yet")));
    }
    // The tunnel goes first, so that the connection saved next refers to an object that already
    // exists in the team. It is saved with a read part only.
    auto saved = co_await save_edited_object(core, team_ctx, *env_id, new_tunnel, "tunnel",
                                             *tunnel->read, std::nullopt);
    if (!saved) co_return fail(std::move(saved.error()));
    // Pins are stored under the object's id, so the copy's new id has none until this one is
    // written.
    if (auto p = copy_pin(*core->store, kSshPin, tunnel->id, new_tunnel); !p) {
      co_return fail(std::move(p.error()));
    }
  }
  Json read = *conn->read;
  // The source's tunnelId names an object of the Personal workspace and would mean nothing in the
  // team. It becomes the new tunnel's id, or null when no tunnel was copied.
  if (read.is_object()) read["tunnelId"] = tunnel ? Json(new_tunnel) : Json(nullptr);
  auto saved = co_await save_edited_object(core, team_ctx, *env_id, new_conn, "connection", read,
                                           conn->write);
  if (!saved) co_return fail(std::move(saved.error()));
  if (auto p = copy_pin(*core->store, kCertPin, conn->id, new_conn); !p) {
    co_return fail(std::move(p.error()));
  }
  if (auto r = co_await tree_refresh(core, team_ctx); !r) co_return fail(std::move(r.error()));
  Json out = Json::object();
  {
    // The lock is taken anew after the awaits, and the environment may have gone by then; `env` is
    // null in that case.
    WorkspaceRead ws(workspace_handle(core->spaces, *target_ws));
    out["workspace"] = workspace_kind_view(*ws);
    const EnvRec* env = find_env(ws->envs, *env_id);
    out["env"] = env ? Json{{"id", env->id},
                            {"name", env->name},
                            {"protected", env->is_protected},
                            {"aiPolicy", env->ai_policy}}
                     : Json(nullptr);
  }
  out["connection"] = find_tree_entry(core, team_ctx, "connections", new_conn);
  co_return out;
}

}  // namespace rz
