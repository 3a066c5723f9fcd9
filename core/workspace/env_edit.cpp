// Creating, changing, deleting and ordering the environments of a
// workspace. A personal environment is written to the local store only and
// gets its own read and write keys when it is made; a team environment is
// written to the team's cloud copy first, as the workspace's kind does
// (workspace_kind.h).
#include <algorithm>
#include <limits>

#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/spaces.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "core/workspace/workspace.h"
#include "core/workspace/workspace_kind.h"
#include "seal/random.h"

namespace rz {
namespace {

// The values env_save accepts for `aiPolicy`; any other text is refused.
constexpr std::string_view kPolicies[] = {"full", "schema", "off"};

// Describes the environment alone, from the record and not from the tree, so both lists are empty.
// "write" is right because env_save gets here only past require_team_admin, and env_access gives
// write to a personal workspace and to an Admin.
Json env_answer(const EnvRec& env) {
  Json j = env_view_json(env);
  j["access"] = "write";
  j["tunnels"] = Json::array();
  j["connections"] = Json::array();
  return j;
}

}  // namespace

// Lays the form over the stored record, or over the defaults of a new one: a field the form leaves
// out keeps its value. The name is the exception and must be given each time.
Task<Result<Json>> env_save(CorePtr core, Ctx ctx, ReadParams params) {
  const Workspace ws = workspace_copy(core, ctx);
  if (auto admin = require_team_admin(ws); !admin) co_return fail(std::move(admin.error()));
  const ReadParams env = params.object("env");
  std::string name;
  if (auto n = env.text("name")) name = std::string(trim_space(*n));
  if (name.empty()) {
    co_return fail(RpcError::msg(ErrorCode::bad_request,
                                 tr("环境名不能为空", "The environment needs a name")));
  }
  const EnvRec* existing = nullptr;
  // An id that matches nothing leaves `existing` null, and the call goes on as a creation under a
  // newly made id.
  if (auto id = env.text("id")) existing = find_env(ws.envs, *id);
  for (const auto& other : ws.envs) {
    // Both pointers lead into ws.envs, so comparing addresses leaves out the environment being
    // edited. Names are compared exactly, after trimming: " Prod " clashes with "Prod".
    if (&other != existing && other.name == name) {
      co_return fail(
          RpcError::msg(ErrorCode::bad_request,
                        tr("已经有同名的环境", "An environment with this name already exists")));
    }
  }
  EnvRec rec;
  if (existing) {
    rec = *existing;
  } else {
    rec.id = seal::new_id();
    rec.ai_policy = "full";
    rec.order = 1;
    // A new environment goes to the end: orders 0, 1 and 4 give 5, and the first one in a
    // workspace gets 1. At the largest value it shares that order, since adding 1 would overflow.
    if (!ws.envs.empty()) {
      std::int64_t highest = ws.envs.front().order;
      for (const auto& e : ws.envs) highest = std::max(highest, e.order);
      rec.order = highest == std::numeric_limits<std::int64_t>::max() ? highest : highest + 1;
    }
  }
  rec.name = name;
  if (auto p = env.flag("protected")) rec.is_protected = *p;
  const std::optional<std::string> policy = env.text("aiPolicy");
  // A new protected environment starts at "schema" unless the form names a policy. Protecting an
  // existing one leaves its policy alone.
  if (!existing && rec.is_protected && !policy) rec.ai_policy = "schema";
  if (auto t = env.flag("requireTls")) rec.require_tls = *t;
  if (policy) {
    if (std::find(std::begin(kPolicies), std::end(kPolicies), *policy) == std::end(kPolicies)) {
      co_return fail(
          RpcError::msg(ErrorCode::bad_request, tr("未知的 AI 策略", "Unknown AI policy")));
    }
    rec.ai_policy = *policy;
  }
  // Only an order written as an integer within the signed range moves the
  // environment; any other number leaves it where it is.
  if (const Json* o = env.value("order"); o && o->is_number_integer()) {
    // The JSON library keeps parsed non-negative integers as unsigned, so 5 comes through here and
    // -3 through the other branch. A value above the signed maximum would change in the cast and
    // is skipped.
    if (o->is_number_unsigned()) {
      if (o->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        rec.order = static_cast<std::int64_t>(o->get<std::uint64_t>());
      }
    } else {
      rec.order = o->get<std::int64_t>();
    }
  }
  // A team's cloud copy first, against the version this change is based on.
  const WorkspaceKind& kind = workspace_kind(*core, ws);
  auto version = co_await kind.put_env(core, ctx, rec);
  if (!version) co_return fail(std::move(version.error()));
  // The version that came back has to be in the record before it is stored, because the next
  // change is made against it.
  rec.version = *version;
  // Keys come before the local row, so a failure here leaves no new row behind.
  if (auto keys = kind.keep_env_keys(*core, ws, rec.id); !keys) {
    co_return fail(std::move(keys.error()));
  }
  if (auto saved = save_env(*core->store, ws.id, rec); !saved) {
    co_return fail(std::move(saved.error()));
  }
  if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(std::move(r.error()));
  // Runs for a creation only, once the row is stored and the tree refreshed.
  if (!existing) co_await kind.env_added(core, ctx, rec.id);
  co_return env_answer(rec);
}

// The workspace kind deletes first, against the version this copy holds; if that fails, the local
// rows stay untouched. Locally nothing is erased: the environment and its objects are marked
// deleted.
Task<Result<void>> env_delete(CorePtr core, Ctx ctx, std::string id) {
  const Workspace ws = workspace_copy(core, ctx);
  if (auto admin = require_team_admin(ws); !admin) co_return fail(std::move(admin.error()));
  const EnvRec* env = find_env(ws.envs, id);
  if (!env) {
    co_return fail(
        RpcError::msg(ErrorCode::not_found, tr("没有这个环境", "Environment not found")));
  }
  auto removed = co_await workspace_kind(*core, ws).delete_env(core, ctx, id, env->version);
  if (!removed) co_return fail(std::move(removed.error()));
  for (const char* sql : {"UPDATE envs SET deleted = 1 WHERE ws = ? AND id = ?",
                          "UPDATE objects SET deleted = 1 WHERE ws = ? AND env_id = ?"}) {
    // Both statements take the workspace id and then the environment id, which lets one call serve
    // them.
    auto r = core->store->exec(sql, {std::string_view(ws.id), std::string_view(id)});
    if (!r) co_return fail(std::move(r.error()));
  }
  co_return co_await tree_refresh(core, ctx);
}

// The position in `ids` becomes the order. With a=0, b=1, c=2 and the list a, c, b, a is skipped,
// c is saved as 1 and b as 2. Unknown ids are passed over, though they still use up a position,
// and environments not listed keep their order.
Task<Result<void>> env_reorder(CorePtr core, Ctx ctx, std::vector<std::string> ids) {
  const Workspace ws = workspace_copy(core, ctx);
  if (auto admin = require_team_admin(ws); !admin) co_return fail(std::move(admin.error()));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const EnvRec* env = find_env(ws.envs, ids[i]);
    if (!env || env->order == static_cast<std::int64_t>(i)) continue;
    // Starts from the full record, so that everything but the order, the version included, goes to
    // put_env as it was.
    EnvRec rec = *env;
    rec.order = static_cast<std::int64_t>(i);
    auto version = co_await workspace_kind(*core, ws).put_env(core, ctx, rec);
    if (!version) co_return fail(std::move(version.error()));
    rec.version = *version;
    if (auto saved = save_env(*core->store, ws.id, rec); !saved) {
      co_return fail(std::move(saved.error()));
    }
  }
  co_return co_await tree_refresh(core, ctx);
}

}  // namespace rz
