// Saving and deleting connections and the other objects of the tree, and
// the checks every save makes first.
#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/runtime/spaces.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pins.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"
#include "core/workspace/workspace_kind.h"
#include "seal/random.h"

namespace rz {
namespace {

// Trust is pinned by object id alone, so an id may only be created where
// no other workspace holds it and no pin already names it: otherwise a
// chosen id would inherit the trust given to another workspace's server.
Result<void> check_new_id(const Core& core, std::string_view ws_id, std::string_view id) {
  // The id can have rows in several workspaces, so both flags may end up set. The query doesn't
  // filter on deleted: a row that object_delete marked still counts, which lets its own workspace
  // use the id again.
  bool here = false, elsewhere = false;
  auto r = core.store->exec("SELECT ws FROM objects WHERE id = ?", {id},
                            [&](const SqlRow& row) -> Result<void> {
                              if (row.text(0) == std::optional<std::string>(ws_id)) {
                                here = true;
                              } else {
                                elsewhere = true;
                              }
                              return {};
                            });
  if (!r) return fail(std::move(r.error()));
  // A row in this workspace settles the matter and the pins aren't read. Without one, a single
  // foreign row or a pin of either kind is enough to refuse.
  if (!here &&
      (elsewhere || load_pin(*core.store, kCertPin, id) || load_pin(*core.store, kSshPin, id))) {
    return fail(
        RpcError::msg(ErrorCode::bad_request, tr("这个 id 已经被别的工作区的对象用了",
                                                 "This id already belongs to another workspace's "
                                                 "object")));
  }
  return {};
}

}  // namespace

Workspace workspace_copy(const CorePtr& core, const Ctx& ctx) {
  // Copied while the hold lasts, so the caller can go on using the result after the hold has
  // ended.
  auto ws = current_workspace(core->spaces, ctx);
  return *ws;
}

// Checks the environment, the owner of an existing object, the access and the tunnel in that
// order, and the first failure is the answer. An id the workspace doesn't hold counts as new and
// has to pass check_new_id as well.
Result<void> check_save_target(const CorePtr& core, const Ctx& ctx, std::string_view object_id,
                               std::string_view env_id,
                               const std::optional<std::string>& tunnel_id) {
  // Copied out of the block so that the database lookup for a new id runs after the workspace hold
  // is released.
  std::string ws_id;
  bool exists = false;
  {
    auto ws = current_workspace(core->spaces, ctx);
    ws_id = ws->id;
    if (!find_env(ws->envs, env_id)) {
      return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个环境", "Environment not found")));
    }
    if (find_object(ws->objects, object_id)) {
      exists = true;
      if (auto owner = require_object_owner(*ws, object_id); !owner) return owner;
    }
    if (env_access(*ws, env_id) == Access::none) {
      return fail(
          RpcError::msg(ErrorCode::forbidden,
                        tr("你没有这个环境的访问权限", "You have no access to this environment")));
    }
    // An empty tunnel id means the same as none: the connection goes direct and nothing is looked
    // up.
    if (tunnel_id && !tunnel_id->empty()) {
      const WorkspaceObject* tunnel = find_object(ws->objects, *tunnel_id);
      // The id of an object of another type, such as a connection, is answered like an unknown
      // one.
      if (!tunnel || tunnel->type != "tunnel") {
        return fail(RpcError::msg(ErrorCode::not_found, tr("没有这条隧道", "Tunnel not found")));
      }
      if (!owns_object(*ws, *tunnel)) {
        return fail(RpcError::msg(
            ErrorCode::bad_request,
            tr("连接只能经由你自己的 SSH 隧道（别人共享给你的隧道只能随他的连接使用）",
               "A connection can only go through your own SSH tunnel (one shared with you works "
               "only with its owner's connections)")));
      }
    }
  }
  if (!exists) return check_new_id(*core, ws_id, object_id);
  return {};
}

// Names must be unique among the connections of one environment, compared exactly, so "Main" and
// "main" can stand side by side. The id in except is the connection being saved, which would
// otherwise clash with itself. Connections with no read part or no text name can't clash.
Result<void> check_connection_name(const Workspace& ws, std::string_view env_id,
                                   std::string_view name, std::string_view except) {
  for (const auto& obj : ws.objects) {
    if (obj.type != "connection" || obj.id == except || obj.env_id != env_id || !obj.read) continue;
    const std::string* other = text_member_ptr(*obj.read, "name");
    if (!other || *other != name) continue;
    const EnvRec* env = find_env(ws.envs, env_id);
    // The message falls back to the id when the environment isn't in the list.
    const std::string env_name = env ? env->name : std::string(env_id);
    const std::string named(name);
    return fail(RpcError::make(
        ErrorCode::bad_request,
        tr(env_name + " 里已经有叫 " + named + " 的连接：换个名字",
           env_name + " already has a connection named " + named + ": choose another name")));
  }
  return {};
}

// When the stored record can't be read, a merge would start from blank values, and whatever the
// form leaves out would be lost without a word. Such a save passes only if it brings each listed
// field and secret itself. With the lists conn_save gives, a form without "port" fails with the
// stored record's fault.
Result<void> check_unreadable_save(bool stored_unreadable, const Json& form, const Json& secrets,
                                   std::initializer_list<std::string_view> required,
                                   std::initializer_list<std::string_view> secret_keys,
                                   std::string_view fault) {
  if (!stored_unreadable) return {};
  for (auto key : required) {
    // Only presence counts here; the value itself is left to the merge.
    if (form.find(key) == form.end()) return fail(invalid_data_error(fault));
  }
  for (auto key : secret_keys) {
    auto it = secrets.find(key);
    // A secret has to be sent as text. An empty string passes, while null or a missing key
    // doesn't.
    if (it == secrets.end() || !it->is_string()) return fail(invalid_data_error(fault));
  }
  return {};
}

// Creates or updates a connection: the target is checked, the stored record is loaded, the form is
// merged into it, and the name is checked on the merged result before anything is saved. Each
// workspace hold sits in its own block, so none is kept across a co_await.
Task<Result<Json>> conn_save(CorePtr core, Ctx ctx, ReadParams params) {
  // Static, so that the reference to the secrets below can bind to it without a copy and stay
  // valid across the suspensions.
  static const Json empty = Json::object();
  const ReadParams conn = params.object("conn");
  auto given_env = conn.need_text("envId");
  if (!given_env) co_return fail(std::move(given_env.error()));
  const std::string env_id = std::move(*given_env);
  // The form and the secrets are merged into the stored record as sent.
  const Json& form = *params.value("conn");
  const Json* given_secrets = params.value("secrets");
  const Json& secrets = given_secrets ? *given_secrets : empty;
  // A form without an id gets a fresh one here, and from then on a new connection takes the same
  // path as an existing one.
  const std::string id = conn.text("id").value_or(seal::new_id());
  const std::optional<std::string> tunnel_id = conn.text("tunnelId");
  if (auto ok = check_save_target(core, ctx, id, env_id, tunnel_id); !ok) {
    co_return fail(std::move(ok.error()));
  }

  // These stay at their defaults for a new connection, so the merge then works from the form and
  // the secrets alone.
  ConnBody body;
  ConnWrite write;
  bool unreadable = false;
  std::string fault;
  {
    auto ws = current_workspace(core->spaces, ctx);
    if (const WorkspaceObject* obj = find_object(ws->objects, id)) {
      if (obj->type != "connection") {
        co_return fail(
            RpcError::msg(ErrorCode::not_found, tr("没有这个连接", "Connection not found")));
      }
      if (obj->read) {
        // The two parts are read separately, and one that fails keeps its default while the other
        // is still used. If both fail, the fault of the write part replaces this one.
        if (auto b = read_conn_body(*obj->read)) {
          body = std::move(*b);
        } else {
          unreadable = true;
          fault = b.error().message;
        }
      }
      if (obj->write) {
        if (auto w = read_conn_write(*obj->write)) {
          write = std::move(*w);
        } else {
          unreadable = true;
          fault = w.error().message;
        }
      }
    }
  }
  // The prefix is 14 characters long, so "invalid data: bad port" becomes "bad port" before it is
  // passed to invalid_data_error.
  if (fault.starts_with("invalid data: ")) fault.erase(0, 14);
  if (auto ok = check_unreadable_save(unreadable, form, secrets, {"name", "host", "port"},
                                      {"readPassword", "writePassword", "esApiKey"}, fault);
      !ok) {
    co_return fail(std::move(ok.error()));
  }
  auto merged = merge_conn_form(form, secrets, std::move(body), std::move(write));
  if (!merged) co_return fail(std::move(merged.error()));
  {
    // A repeat the stored tree already holds (saved before repeats were
    // refused) doesn't stop other edits of that connection.
    auto ws = current_workspace(core->spaces, ctx);
    const WorkspaceObject* stored = find_object(ws->objects, id);
    const std::string* stored_name =
        stored && stored->read ? text_member_ptr(*stored->read, "name") : nullptr;
    // Both the environment and the name must be unchanged. A connection "db" edited in place skips
    // the check, but moving it to an environment that already has a "db" is refused.
    const bool kept =
        stored && stored->env_id == env_id && stored_name && *stored_name == merged->body.name;
    if (!kept) {
      if (auto ok = check_connection_name(*ws, env_id, merged->body.name, id); !ok)
        co_return fail(std::move(ok.error()));
    }
  }
  // Both conditions matter: a form that doesn't mention pinnedCert leaves the pin alone, and one
  // that sends a certificate doesn't clear it.
  const bool clears_pin = conn.sent("pinnedCert") && !merged->body.pinned_cert;
  auto saved =
      co_await save_edited_object(core, ctx, env_id, id, "connection", conn_body_json(merged->body),
                                  conn_write_json(merged->write));
  if (!saved) co_return fail(std::move(saved.error()));
  // Done only after the save went through, so a refused save leaves the pinned trust as it was.
  if (clears_pin) {
    if (auto d = delete_pin(*core->store, kCertPin, id); !d) co_return fail(std::move(d.error()));
  }
  // The refresh comes before the event and the lookup of the entry that is returned. A failure
  // from here on is reported although the connection is already saved.
  if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(std::move(r.error()));
  co_await core->hooks.publish(core, ctx, ConnectionsEdited{});
  co_return find_tree_entry(core, ctx, "connections", id);
}

Task<Result<void>> object_delete(CorePtr core, Ctx ctx, std::string id) {
  // Filled in under the hold and used after it ends, because the delete through the workspace kind
  // suspends.
  std::string ws_id;
  const WorkspaceKind* kind = nullptr;
  std::int64_t version = 0;
  {
    auto ws = current_workspace(core->spaces, ctx);
    const WorkspaceObject* obj = find_object(ws->objects, id);
    if (!obj) co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个对象", "Not found")));
    ws_id = ws->id;
    kind = &workspace_kind(*core, *ws);
    version = obj->version;
    // Each delete method removes only its own kind: a tunnel goes through
    // tunnel.delete, which first refuses one still in use.
    if (ctx.method == "conn.delete" && obj->type != "connection") {
      co_return fail(
          RpcError::msg(ErrorCode::not_found, tr("没有这个连接", "Connection not found")));
    }
    if (ctx.method == "mongo.pipelines.delete") {
      if (obj->type != "pipeline") {
        co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这个对象", "Not found")));
      }
      // A pipeline is judged by write access to it, not by ownership, which is why the owner check
      // below leaves pipelines out.
      if (usable_object_access(*ws, trusted_role(*core, *ws), *obj) != Access::write) {
        co_return fail(RpcError::msg(
            ErrorCode::forbidden,
            tr("你对这个连接没有写权限", "You don't have write access to this connection")));
      }
    }
    if (obj->type != "pipeline") {
      if (auto owner = require_object_owner(*ws, id); !owner) {
        co_return fail(std::move(owner.error()));
      }
    }
  }
  // Removed from a team's cloud copy first, at the version read here.
  auto removed = co_await kind->delete_object(core, ctx, id, version);
  // Leaving here keeps the local row unmarked, so the object isn't lost locally when the first
  // delete was refused.
  if (!removed) co_return fail(std::move(removed.error()));
  // The row is marked rather than removed, so check_new_id can still see which workspace used the
  // id. Both columns are needed, as another workspace may hold a row with the same id.
  auto r = core->store->exec("UPDATE objects SET deleted = 1 WHERE ws = ? AND id = ?",
                             {std::string_view(ws_id), std::string_view(id)});
  if (!r) co_return fail(std::move(r.error()));
  // Closing the pooled connection never fails.
  (void)conn_close(core, ctx, id);
  co_return Result<void>{};
}

}  // namespace rz
