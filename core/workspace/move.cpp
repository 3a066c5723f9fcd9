// Moving connections and SSH tunnels to another environment of the same
// workspace. A connection takes its tunnel along when nothing else uses
// it; a tunnel takes along every connection that goes through it. Each
// moved object is saved again, which seals it under its new scope's keys.
#include <algorithm>

#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"

namespace rz {
namespace {

// Gives an empty text when the read part isn't open or has no text name, so messages and reports
// can use it for any object.
std::string part_name(const WorkspaceObject& obj) {
  if (!obj.read || !obj.read->is_object()) return "";
  auto it = obj.read->find("name");
  return it != obj.read->end() && it->is_string() ? it->get<std::string>() : "";
}

// Gives nothing for objects that aren't connections. An empty optional equals no string, so the
// comparisons with a tunnel id below pass over such objects without a check of their own.
std::optional<std::string> tunnel_of(const WorkspaceObject& obj) {
  if (obj.type != "connection" || !obj.read || !obj.read->is_object()) return std::nullopt;
  auto it = obj.read->find("tunnelId");
  if (it == obj.read->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

RpcError not_found_object() {
  return RpcError::msg(ErrorCode::not_found, tr("没有这个对象", "Not found"));
}

}  // namespace

// Works in two stages: it plans on a copy of the workspace which objects move and checks the plan,
// then saves them one by one. `dryRun` stops between the two, so a preview has already passed the
// sharing and name checks.
Task<Result<Json>> obj_move(CorePtr core, Ctx ctx, ReadParams params) {
  auto given_id = params.need_text("id");
  if (!given_id) co_return fail(std::move(given_id.error()));
  auto given_env = params.need_text("envId");
  if (!given_env) co_return fail(std::move(given_env.error()));
  const std::string id = std::move(*given_id);
  const std::string target = std::move(*given_env);
  const bool dry_run = params.flag("dryRun", false);

  const Workspace ws = workspace_copy(core, ctx);
  if (auto owner = require_object_owner(ws, id); !owner) co_return fail(std::move(owner.error()));
  if (env_access(ws, target) == Access::none) {
    co_return fail(
        RpcError::msg(ErrorCode::forbidden,
                      tr("你没有这个环境的访问权限", "You have no access to this environment")));
  }
  const WorkspaceObject* dragged = find_object(ws.objects, id);
  if (!dragged) co_return fail(not_found_object());
  const EnvRec* to = find_env(ws.envs, target);
  if (!to)
    co_return fail(
        RpcError::msg(ErrorCode::not_found, tr("没有这个环境", "Environment not found")));
  const EnvRec* from = find_env(ws.envs, dragged->env_id);

  std::vector<std::string> moves;
  // An object already in the target leaves `moves` empty, and the call ends with the preview
  // answer, storing nothing.
  if (dragged->env_id != target) {
    moves.push_back(id);
    if (dragged->type == "connection") {
      auto tunnel_id = tunnel_of(*dragged);
      const WorkspaceObject* tunnel = tunnel_id ? find_object(ws.objects, *tunnel_id) : nullptr;
      // A tunnel that is already in the target stays where it is and the connection moves alone.
      if (tunnel && tunnel->env_id != target) {
        std::string others;
        // Kept apart from `others`, which can be empty even when a connection was found: one whose
        // name can't be read adds an empty text.
        bool any = false;
        for (const auto& obj : ws.objects) {
          if (obj.id == id || tunnel_of(obj) != tunnel->id) continue;
          others += (any ? ", " : "") + part_name(obj);
          any = true;
        }
        if (any) {
          const std::string tname = part_name(*tunnel);
          // Taking the tunnel would pull it away from the other connections, so the move is
          // refused and the message names the way to move them together.
          co_return fail(RpcError::make(
              ErrorCode::bad_request,
              tr("这个连接经由 SSH 隧道「" + tname + "」，" + others + " 也在用它。把隧道拖到 " +
                     to->name + "，它会带着这些连接一起过去",
                 "This connection goes through the SSH tunnel \"" + tname + "\", which " + others +
                     " also use. Drag the tunnel to " + to->name + " to move them all together")));
        }
        moves.push_back(tunnel->id);
      }
    } else if (dragged->type == "tunnel") {
      for (const auto& obj : ws.objects) {
        // Connections that go through the tunnel but are already in the target need no save.
        if (tunnel_of(obj) == id && obj.env_id != target) moves.push_back(obj.id);
      }
    } else {
      co_return fail(RpcError::msg(
          ErrorCode::bad_request,
          tr("只有连接和 SSH 隧道可以移动", "Only connections and SSH tunnels can move")));
    }
  }

  // The connections that arrive must keep their names apart from those
  // already there and from each other.
  {
    // The names are checked against the workspace as it will be. Two connections called "db"
    // arriving from different environments clash here, though neither clashes with what the target
    // holds now.
    Workspace after = ws;
    for (auto& obj : after.objects)
      if (std::find(moves.begin(), moves.end(), obj.id) != moves.end()) obj.env_id = target;
    for (const auto& m : moves) {
      const WorkspaceObject* obj = find_object(after.objects, m);
      // Tunnels, and connections whose read part isn't open, have no name to check here.
      if (!obj || obj->type != "connection" || !obj->read) continue;
      const std::string* name = text_member_ptr(*obj->read, "name");
      if (!name) continue;
      if (auto ok = check_connection_name(after, target, *name, m); !ok)
        co_return fail(std::move(ok.error()));
    }
  }

  // Built before the saves, so the preview and the finished move report the same list.
  Json report = Json::array();
  for (const auto& m : moves) {
    if (const WorkspaceObject* obj = find_object(ws.objects, m)) {
      report.push_back(Json{{"id", obj->id}, {"type", obj->type}, {"name", part_name(*obj)}});
    }
  }
  if (dry_run || moves.empty()) {
    Json out = Json::object();
    out["moves"] = std::move(report);
    // The environment the object came from may not be in the list; its name is then null and
    // `fromProtected` false.
    out["from"] = from ? Json(from->name) : Json(nullptr);
    out["fromProtected"] = from ? from->is_protected : false;
    out["to"] = to->name;
    out["toProtected"] = to->is_protected;
    co_return out;
  }
  // Companions can belong to someone else: a person may own a tunnel while another's connection
  // goes through it. A loop of its own refuses such a move before the first object is saved.
  for (const auto& m : moves) {
    if (auto owner = require_object_owner(ws, m); !owner) co_return fail(std::move(owner.error()));
  }
  for (const auto& m : moves) {
    const WorkspaceObject* obj = find_object(ws.objects, m);
    if (!obj) co_return fail(not_found_object());
    if (!obj->read) {
      co_return fail(
          RpcError::msg(ErrorCode::forbidden, tr("这台电脑还没有这个连接的密钥",
                                                 "This computer doesn't hold this connection's "
                                                 "key yet")));
    }
    // Id, type and both parts stay as they are; the environment is what changes. The kept id means
    // that a connection's tunnelId still finds a tunnel that moved along.
    auto saved =
        co_await save_edited_object(core, ctx, target, obj->id, obj->type, *obj->read, obj->write);
    if (!saved) co_return fail(std::move(saved.error()));
  }
  if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(std::move(r.error()));
  // Comes after the refresh, so that subscribers find the tree with the objects in their new
  // places.
  co_await core->hooks.publish(core, ctx, ConnectionsEdited{});
  co_return Json{{"moves", std::move(report)}};
}

}  // namespace rz
