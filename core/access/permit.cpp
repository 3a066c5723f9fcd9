// The access permit of a call on a connection, and the session rules.
#include "core/access/permit.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "base/lang.h"
#include "core/access/ai_policy.h"
#include "core/runtime/core.h"

namespace rz {
namespace {

// Decides what a caller may do with a connection and packs the answer into an AccessPermit.
// access_permit works out two levels, the member's own and the one left after the session's
// limits, then resolves the connection and refuses in an order that depends on the door asked.
// Resolutions go through a small cache shared by all threads, and this counter records how often a
// permit was asked for, refusals included. resolve_connection_in turns a typed id or name into an
// id under the same session rules. with_permit then attaches a permit to a call's context, and
// call_permit reads it back for that connection id only.
std::atomic<std::uint64_t> answered{0};

// What a connection resolves to on one version of a workspace never
// changes (a version is never written to), so the last few are kept by
// that version and the connection's id: the runs made on one version read
// a connection's parts once. A place whose version has gone is emptied at
// the next look, and is never taken for a version made since.
class KeptResolutions {
 public:
  std::shared_ptr<const ResolvedConnection> find(const WorkspaceSnapshot& ws,
                                                 std::string_view conn_id) {
    std::lock_guard lock(mutex_);
    for (Place& p : places_) {
      if (!p.conn) continue;
      // Emptying the place also lets go of the resolved connection it held, which would otherwise
      // stay until overwritten.
      if (p.ws.expired()) {
        p = Place{};
        continue;
      }
      // Neither pointer ordering before the other means both share one control block, so they are
      // the same version. The weak pointer keeps that block from being reused, so a newer version
      // at the same address can't match.
      if (!p.ws.owner_before(ws) && !ws.owner_before(p.ws) && p.conn_id == conn_id) return p.conn;
    }
    return nullptr;
  }

  void keep(const WorkspaceSnapshot& ws, std::string_view conn_id,
            std::shared_ptr<const ResolvedConnection> conn) {
    std::lock_guard lock(mutex_);
    // Places are filled in a ring: the ninth kept resolution overwrites the first. Two threads
    // that both miss may keep the same pair twice, which only costs a place.
    places_[next_++ % places_.size()] = Place{ws, std::string(conn_id), std::move(conn)};
  }

 private:
  struct Place {
    // Weak, so the cache never keeps an old version of the workspace alive.
    std::weak_ptr<const Workspace> ws;
    std::string conn_id;
    std::shared_ptr<const ResolvedConnection> conn;
  };
  // Guards both places_ and next_.
  std::mutex mutex_;
  std::array<Place, 8> places_;
  std::size_t next_ = 0;
};

Result<ResolvedConnection> resolved_on(const WorkspaceSnapshot& ws, std::string_view conn_id) {
  static KeptResolutions kept;
  // The held connection is copied into the result, so the caller may move out of it without
  // touching the cached one.
  if (auto held = kept.find(ws, conn_id)) return *held;
  auto resolved = resolve_connection(*ws, conn_id);
  // Only successes are kept; a failed resolution is worked out again on each ask. The resolving
  // itself runs outside the cache's lock.
  if (resolved) kept.keep(ws, conn_id, std::make_shared<const ResolvedConnection>(*resolved));
  return resolved;
}

// No list means no limit, while an empty list allows no environment at all.
bool in_env_list(const ToolCaller& caller, std::string_view env_id) {
  return !caller.env_ids ||
         std::find(caller.env_ids->begin(), caller.env_ids->end(), env_id) != caller.env_ids->end();
}

PermitRefusal missing_connection() {
  return {RpcError::make(ErrorCode::not_found, tr("没有这个连接", "Connection not found"))};
}

PermitRefusal no_connection_access(bool by_rule) {
  return {RpcError::make(ErrorCode::forbidden,
                         tr("你没有这个连接的访问权限", "You have no access to this connection")),
          by_rule};
}

PermitRefusal unseen_connection() {
  return {
      RpcError::make(ErrorCode::forbidden, tr("你看不到这个连接", "You can't see this connection")),
      true};
}

// The steps of the tool door: who may see the connection at all, then what
// it resolves to, then whether the caller's level covers the need.
std::optional<PermitRefusal> tool_refusal(const ToolCaller& caller, std::string_view conn_id,
                                          const WorkspaceObject* obj, Access level, Access need,
                                          const Result<ResolvedConnection>& resolved) {
  // Checked first, so a pinned session gets the same answer for any other id, whether or not that
  // connection exists.
  if (caller.pinned_connection && *caller.pinned_connection != conn_id) {
    return PermitRefusal{RpcError::make(
        ErrorCode::forbidden, tr("这个 Agent 会话只能访问当前标签页的连接",
                                 "This Agent session can only use the current tab's connection"))};
  }
  if (level == Access::none) {
    // Callers other than the front end hear "not found" even when the connection exists, so the
    // answer doesn't reveal it. The front end is told that access is lacking.
    if (caller.kind() != CallerKind::ui) return missing_connection();
    if (obj) return no_connection_access(false);
  }
  if (!resolved) return PermitRefusal{resolved.error()};
  // Relies on Access being declared in rising order: a level of write covers a need of read.
  if (level >= need) return std::nullopt;
  if (level == Access::none) {
    return PermitRefusal{
        RpcError::make(ErrorCode::forbidden,
                       tr("你没有这个环境的访问权限", "You have no access to this environment"))};
  }
  // The names come from the resolved connection, which is one reason the failed resolution has to
  // be answered earlier.
  const std::string& env = resolved->env.name;
  const std::string& conn = resolved->body.name;
  return PermitRefusal{RpcError::make(
      ErrorCode::read_only,
      tr("你在 " + env + " 只有只读权限（" + conn + " 的共享或你的角色）",
         "You have read-only access in " + env + " (" + conn + "'s share or your role)"))};
}

// Derives from CallScope so that a context can carry it as its permit; call_permit finds it again
// with a dynamic cast.
struct PermitScope : CallScope {
  std::shared_ptr<const AccessPermit> permit;
};

}  // namespace

bool is_shared_in_team(const Workspace& ws, const WorkspaceObject& obj) {
  if (!ws.team) return false;
  // A pipeline is judged by what it hangs under: the walk follows parents until it reaches an
  // object that isn't a pipeline. A pipeline without a parent, or with one that can't be found,
  // isn't shared.
  const WorkspaceObject* o = &obj;
  // Bounded by the number of objects, so a cycle of pipelines ends.
  for (std::size_t hops = 0; o->type == "pipeline"; ++hops) {
    if (hops > ws.objects.size() || !o->meta || !o->meta->parent) return false;
    o = find_object(ws.objects, *o->meta->parent);
    if (!o) return false;
  }
  if (!owns_object(ws, *o)) return true;
  if (!o->meta) return false;
  // "none" is the one share level that shares nothing.
  if (o->meta->share_all && *o->meta->share_all != "none") return true;
  // Both shapes of `shares` count, an object or an array, as long as it isn't empty; any other
  // type shares nothing. A share_all of "none" also ends up here, so single shares still count
  // beside it.
  return o->meta->shares.is_object() ? !o->meta->shares.empty()
                                     : o->meta->shares.is_array() && !o->meta->shares.empty();
}

// Every condition must hold. An empty caller.workspace means the session isn't tied to one
// workspace.
bool session_can_use_connection(const ToolCaller& caller, const Workspace& ws,
                                const TrustedRole& role, const WorkspaceObject& obj) {
  if (!caller.workspace.empty() && caller.workspace != ws.id) return false;
  if (obj.type != "connection") return false;
  if (caller.shared_only && !is_shared_in_team(ws, obj)) return false;
  if (use_access(ws, role, obj) == Access::none) return false;
  if (caller.kind() != CallerKind::ui) {
    // An environment that can't be found refuses these callers just as the policy "off" does.
    const EnvRec* env = find_env(ws.envs, obj.env_id);
    if (!env || env->ai_policy == "off") return false;
  }
  if (!in_env_list(caller, obj.env_id)) return false;
  if (caller.pinned_connection) return *caller.pinned_connection == obj.id;
  return true;
}

// Can only lower a level. In a read-only session write becomes read, while read and none stay as
// they are; outside the listed environments everything becomes none.
Access cap_env_access(const ToolCaller& caller, std::string_view env_id, Access level) {
  if (!in_env_list(caller, env_id)) return Access::none;
  if (caller.read_only && level == Access::write) return Access::read;
  return level;
}

Access connection_access_in(const Workspace& ws, const TrustedRole& role, const ToolCaller& caller,
                            const WorkspaceObject& obj) {
  if (!session_can_use_connection(caller, ws, role, obj)) return Access::none;
  return cap_env_access(caller, obj.env_id, use_access(ws, role, obj));
}

// The level for an environment as a whole: the caller's environment list and read-only limit
// apply, but no connection's shares or pinning.
Access env_access_in(const Workspace& ws, const ToolCaller& caller, std::string_view env_id) {
  return cap_env_access(caller, env_id, env_access(ws, env_id));
}

Result<std::string> resolve_connection_in(const Workspace& ws, const TrustedRole& role,
                                          const ToolCaller& caller, const std::string& text) {
  // An exact id wins over any name. An id this session can't use falls through to the name search,
  // so it normally ends in the same "not found" as an unknown text.
  if (const WorkspaceObject* obj = find_object(ws.objects, text)) {
    if (session_can_use_connection(caller, ws, role, *obj)) return text;
  }
  std::optional<std::string_view> env_part;
  std::string_view name_part = text;
  // Split at the first slash: "prod/a/b" looks for the connection "a/b" in the environment "prod".
  // A name that itself contains a slash therefore needs its environment in front, or the id.
  if (auto slash = text.find('/'); slash != std::string::npos) {
    env_part = std::string_view(text).substr(0, slash);
    name_part = std::string_view(text).substr(slash + 1);
  }
  std::vector<std::string> matches;
  for (const auto& obj : ws.objects) {
    if (obj.type != "connection") continue;
    const std::string* name = obj.read ? text_member_ptr(*obj.read, "name") : nullptr;
    if ((name ? std::string_view(*name) : std::string_view()) != name_part) continue;
    if (env_part) {
      const EnvRec* env = find_env(ws.envs, obj.env_id);
      if ((env ? std::string_view(env->name) : std::string_view()) != *env_part) continue;
    }
    // Filtered before counting, so a namesake the session can't use neither makes the name
    // ambiguous nor has its id listed.
    if (session_can_use_connection(caller, ws, role, obj)) matches.push_back(obj.id);
  }
  if (matches.size() == 1) return matches.front();
  if (matches.empty()) {
    return fail(RpcError::make(ErrorCode::not_found,
                               tr("没有叫 " + text + " 的连接（用 list_connections 看可用的）",
                                  "No connection named " + text + " (see list_connections)")));
  }
  // Names repeat within one environment in trees saved before such saves
  // were refused; there environment/name can't tell them apart either, so
  // the answer lists the ids that do.
  const std::string name(name_part);
  std::string ids;
  Json id_list = Json::array();
  for (const auto& id : matches) {
    ids += (ids.empty() ? "" : ", ") + id;
    id_list.push_back(id);
  }
  // Someone who already wrote environment/name is pointed to the ids only, since repeating that
  // form wouldn't help. The ids go into the message as text and into the error's data as a list.
  RpcError several =
      env_part ? RpcError::make(ErrorCode::bad_request,
                                tr(std::string(*env_part) + " 里有多个叫 " + name +
                                       " 的连接，请用它们的 id：" + ids,
                                   "Several connections in " + std::string(*env_part) +
                                       " are named " + name + ": use one of their ids: " + ids))
               : RpcError::make(
                     ErrorCode::bad_request,
                     tr("有多个叫 " + name + " 的连接，请写成 环境/连接名，或用它们的 id：" + ids,
                        "Several connections are named " + name +
                            ": write environment/name, or use one of their ids: " + ids));
  return fail(RpcError::with_data(std::move(several), Json{{"ids", std::move(id_list)}}));
}

PermitAnswer access_permit(const WorkspaceSnapshot& ws, const TrustedRole& role,
                           const ToolCaller& caller, std::string_view conn_id, PermitAsk ask) {
  answered.fetch_add(1, std::memory_order_relaxed);
  const WorkspaceObject* obj = find_object(ws->objects, conn_id);
  const bool connection = obj && obj->type == "connection";
  // `member` ignores the session's limits and `level` includes them. For a member with write
  // access in a read-only session they are write and read.
  const Access member = connection ? use_access(*ws, role, *obj) : Access::none;
  const Access level = obj ? connection_access_in(*ws, role, caller, *obj) : Access::none;
  // The view door refuses before anything is opened, the other two once
  // they know what the connection resolves to.
  if (ask.door == PermitDoor::view || ask.door == PermitDoor::pipelines) {
    // These refusals come before resolved_on, so a caller without access never learns about a
    // resolution error.
    if (!connection) return std::unexpected(missing_connection());
    if (member == Access::none) {
      return std::unexpected(ask.door == PermitDoor::view ? no_connection_access(true)
                                                          : unseen_connection());
    }
  }
  auto resolved = resolved_on(ws, conn_id);
  // Only this door compares `level` with the need asked for. Through the others a permit can carry
  // an access of none when the session's limits exclude the connection, so its user must look at
  // `access` as well.
  if (ask.door == PermitDoor::tool) {
    if (auto refused = tool_refusal(caller, conn_id, obj, level, ask.need, resolved))
      return std::unexpected(std::move(*refused));
  } else if (!resolved) {
    return std::unexpected(PermitRefusal{std::move(resolved.error())});
  } else if (member == Access::none) {
    return std::unexpected(no_connection_access(true));
  }
  AccessPermit permit;
  permit.ws = ws;
  permit.conn_id = std::string(conn_id);
  permit.conn = std::move(*resolved);
  // A kind that engine_kind_of doesn't know leaves `engine` at its default.
  if (auto kind = engine_kind_of(permit.conn.body.kind)) permit.engine = *kind;
  permit.access = level;
  permit.member_access = member;
  permit.rules = caller.kind() == CallerKind::ui ? Caller::person : Caller::agent;
  // Any statement reads data, whatever it goes on to do.
  permit.data_refusal = ai_policy_refusal(caller.kind(), permit.conn.env, true);
  // At least one row: a setting of 0 becomes 1, and 500 stays 500.
  permit.row_cap = std::max<std::uint64_t>(ws->settings.max_rows, 1);
  return permit;
}

PermitAnswer access_permit(const CorePtr& core, const Ctx& ctx, const ToolCaller& caller,
                           std::string_view conn_id, PermitAsk ask) {
  // The snapshot and the role come from the same answer, so the permit is judged and stamped on
  // one version even if the workspace changes meanwhile.
  auto ws = current_workspace(core->spaces, ctx);
  return access_permit(ws.snapshot(), trusted_role(*core, *ws), caller, conn_id, ask);
}

// Keeps only the error of a refusal; the by-rule mark is lost here, so code that needs it must
// read the PermitAnswer itself.
Result<AccessPermit> permit_or_answer(PermitAnswer answer) {
  if (!answer) return fail(std::move(answer.error().answer));
  return std::move(*answer);
}

std::shared_ptr<const ResolvedConnection> permitted_connection(
    const std::shared_ptr<const AccessPermit>& permit) {
  if (!permit) return nullptr;
  // The aliasing constructor points at the permit's own connection and shares the permit's
  // ownership: nothing is copied, and the permit lives as long as the result.
  return std::shared_ptr<const ResolvedConnection>(permit, &permit->conn);
}

std::uint64_t permits_answered() { return answered.load(std::memory_order_relaxed); }

// Works on its own copy of the context, and replaces a permit that copy already carried.
Ctx with_permit(Ctx ctx, std::shared_ptr<const AccessPermit> permit) {
  auto scope = std::make_shared<PermitScope>();
  scope->permit = std::move(permit);
  ctx.permit = std::move(scope);
  return ctx;
}

// Answers null for any other connection id, so a permit can't be applied to a connection it wasn't
// given for. The pointer is borrowed: it is valid only while the context, or another owner, holds
// the permit.
const AccessPermit* call_permit(const Ctx& ctx, std::string_view conn_id) {
  const auto* scope = dynamic_cast<const PermitScope*>(ctx.permit.get());
  if (!scope || !scope->permit || scope->permit->conn_id != conn_id) return nullptr;
  return scope->permit.get();
}

}  // namespace rz
