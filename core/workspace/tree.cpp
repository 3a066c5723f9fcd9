// The workspace tree the side panel draws, and its refresh after a change.
//
// The tree carries no secret: passwords, private keys, passphrases and API
// keys stay in the back end and flags stand in their place.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/events.h"
#include "core/runtime/spaces.h"
#include "core/workspace/edit.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pins.h"
#include "core/workspace/pool.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"
#include "core/workspace/workspace_kind.h"

namespace rz {
namespace {

Json owner_json(const Workspace& ws, const WorkspaceObject& obj) {
  if (!ws.team || !obj.meta || !obj.meta->owner) return nullptr;
  auto name = member_display_name(ws.members, *obj.meta->owner);
  return Json{{"id", *obj.meta->owner}, {"name", name ? Json(*name) : Json(nullptr)}};
}

void append_sharing(Json& entry, const Workspace& ws, const TrustedRole& role,
                    const WorkspaceObject& obj) {
  if (!ws.team) {
    entry["mine"] = true;
    entry["owner"] = nullptr;
    entry["share"] = nullptr;
    entry["sharedWithMe"] = nullptr;
    entry["access"] = "write";
    return;
  }
  const bool mine = owns_object(ws, obj);
  const Access level = object_access(ws, obj);
  entry["mine"] = mine;
  entry["owner"] = owner_json(ws, obj);
  if (mine && obj.type == "connection") {
    Json all = obj.meta && obj.meta->share_all ? Json(*obj.meta->share_all) : Json(nullptr);
    std::size_t people = obj.meta && obj.meta->shares.is_object() ? obj.meta->shares.size() : 0;
    entry["share"] = Json{{"all", std::move(all)}, {"people", people}};
  } else {
    entry["share"] = nullptr;
  }
  entry["sharedWithMe"] = mine ? Json(nullptr) : Json(access_text(level));
  entry["access"] = access_text(use_access(ws, role, obj));
  entry["transferredFrom"] =
      obj.meta && obj.meta->transfer_from ? Json(*obj.meta->transfer_from) : Json(nullptr);
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

Json tunnel_entry(const Core& core, const WorkspaceObject& obj) {
  TunnelBody body;
  if (auto read = read_tunnel_body(*obj.read)) body = std::move(*read);
  Json e = Json::object();
  e["id"] = obj.id;
  e["envId"] = obj.env_id;
  e["name"] = body.name;
  e["host"] = body.host;
  e["port"] = body.port;
  e["user"] = body.user;
  e["auth"] = body.auth;
  e["hasSecret"] = non_empty(body.password) || non_empty(body.private_key);
  auto host_key = body.host_key ? body.host_key : load_pin(*core.store, kSshPin, obj.id);
  e["hostKey"] = host_key ? Json(*host_key) : Json(nullptr);
  return e;
}

Json conn_entry(const Core& core, const WorkspaceObject& obj) {
  ConnBody body;
  body.tls.clear();  // a part that doesn't read shows empty texts
  if (auto read = read_conn_body(*obj.read)) body = std::move(*read);
  std::optional<ConnWrite> write;
  if (obj.write) {
    if (auto w = read_conn_write(*obj.write)) write = std::move(*w);
  }
  Json e = Json::object();
  e["id"] = obj.id;
  e["envId"] = obj.env_id;
  e["name"] = body.name;
  e["kind"] = body.kind;
  e["host"] = body.host;
  e["port"] = body.port;
  e["database"] = body.database ? Json(*body.database) : Json(nullptr);
  e["tunnelId"] = body.tunnel_id ? Json(*body.tunnel_id) : Json(nullptr);
  e["tls"] = body.tls;
  Json options = body.options.is_null() ? Json::object() : body.options;
  if (options.is_object()) {
    options.erase("apiKey");
    options.erase("password");
  }
  e["options"] = std::move(options);
  e["readUser"] = !body.soft_read_only && body.read_user ? Json(*body.read_user) : Json(nullptr);
  std::optional<std::string> write_user =
      write && write->write_user ? write->write_user : body.write_user;
  e["writeUser"] = write_user ? Json(*write_user) : Json(nullptr);
  e["hasReadPassword"] = !body.soft_read_only && non_empty(body.read_password);
  e["hasWritePassword"] = write && non_empty(write->write_password);
  e["softReadOnly"] = body.soft_read_only;
  auto pinned = body.pinned_cert ? body.pinned_cert : load_pin(*core.store, kCertPin, obj.id);
  e["pinnedCert"] = pinned ? Json(*pinned) : Json(nullptr);
  e["hasEsApiKey"] = non_empty(body.es_api_key);
  return e;
}

void sort_by_name(Json& entries) {
  auto name = [](const Json& e) -> std::string {
    auto it = e.find("name");
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<Json> list(entries.begin(), entries.end());
  std::stable_sort(list.begin(), list.end(),
                   [&name](const Json& a, const Json& b) { return name(a) < name(b); });
  entries = Json(std::move(list));
}

Json build_tree(const Core& core, const Workspace& ws) {
  const TrustedRole role = trusted_role(core, ws);
  Json envs = Json::array();
  for (const auto& env : ws.envs) {
    const Access level = env_access(ws, env.id);
    if (level == Access::none) continue;
    Json tunnels = Json::array(), conns = Json::array(), pending = Json::array(),
         changed = Json::array();
    for (const auto& obj : ws.objects) {
      if (obj.env_id != env.id) continue;
      if (ws.team && obj.type != "pipeline" && object_access(ws, obj) == Access::none) continue;
      if (obj.sealed_in) {
        // Sealed somewhere else than here: shown by id alone, never by
        // what its closed parts say it is.
        Json entry = Json::object();
        entry["id"] = obj.id;
        entry["type"] = obj.type;
        entry["envId"] = obj.env_id;
        entry["sealedIn"] = *obj.sealed_in;
        entry["owner"] = owner_json(ws, obj);
        changed.push_back(std::move(entry));
        continue;
      }
      if (!obj.read) {
        if (ws.team && obj.type == "connection") {
          // The owner and "sharedWithMe" of append_sharing, made alone.
          Json shared =
              owns_object(ws, obj) ? Json(nullptr) : Json(access_text(object_access(ws, obj)));
          Json entry = Json::object();
          entry["id"] = obj.id;
          entry["envId"] = obj.env_id;
          entry["owner"] = owner_json(ws, obj);
          entry["share"] = std::move(shared);
          pending.push_back(std::move(entry));
        }
        continue;
      }
      if (obj.type == "tunnel") {
        Json e = tunnel_entry(core, obj);
        append_sharing(e, ws, role, obj);
        tunnels.push_back(std::move(e));
      } else if (obj.type == "connection") {
        Json e = conn_entry(core, obj);
        append_sharing(e, ws, role, obj);
        conns.push_back(std::move(e));
      }
    }
    sort_by_name(tunnels);
    sort_by_name(conns);
    Json e = env_view_json(env);
    e["access"] = level == Access::write ? "write" : "read";
    e["tunnels"] = std::move(tunnels);
    e["connections"] = std::move(conns);
    e["pending"] = std::move(pending);
    e["changed"] = std::move(changed);
    envs.push_back(std::move(e));
  }
  Json tree = Json::object();
  tree["workspace"] = workspace_kind_view(ws);
  tree["envs"] = std::move(envs);
  return tree;
}

std::string part_text(const std::optional<Json>& part) {
  return part ? to_text(*part) : std::string("null");
}

// The readable part without what never decides how it is opened: its name
// and who changed it last.
std::string body_text(const std::optional<Json>& body) {
  if (!body) return "null";
  if (!body->is_object()) return to_text(*body);
  Json copy = *body;
  copy.erase("name");
  copy.erase("updatedBy");
  return to_text(copy);
}

std::string_view access_debug_name(Access a) {
  switch (a) {
    case Access::read:
      return "Read";
    case Access::write:
      return "Write";
    case Access::none:
      break;
  }
  return "None";
}

}  // namespace

namespace {

// A connection's fingerprint: its parts, how its environment has it opened
// and the tunnel it goes through.
std::string connection_print(const Workspace& ws, const WorkspaceObject& obj) {
  std::string env_part;
  if (const EnvRec* env = find_env(ws.envs, obj.env_id)) {
    Access level = lower_access(object_access(ws, obj), env_access(ws, obj.env_id));
    env_part = std::string(env->require_tls ? "true" : "false") + "|" +
               std::string(access_debug_name(level));
  }
  std::string tunnel_part;
  if (obj.read && obj.read->is_object()) {
    auto it = obj.read->find("tunnelId");
    if (it != obj.read->end() && it->is_string()) {
      const WorkspaceObject* tunnel = find_object(ws.objects, it->get<std::string>());
      if (tunnel && tunnel->type == "tunnel") tunnel_part = body_text(tunnel->read);
    }
  }
  return body_text(obj.read) + "|" + part_text(obj.write) + "|" + env_part + "|" + tunnel_part;
}

// The fingerprint of a tunnel or connection; none for anything else.
std::optional<std::string> object_print(const Workspace& ws, const WorkspaceObject& obj) {
  if (obj.type == "tunnel") return body_text(obj.read);
  if (obj.type == "connection") return connection_print(ws, obj);
  return std::nullopt;
}

// The tunnel a connection goes through, when its readable part names one.
std::optional<std::string> tunnel_of(const WorkspaceObject& obj) {
  if (obj.type != "connection" || !obj.read || !obj.read->is_object()) return std::nullopt;
  auto it = obj.read->find("tunnelId");
  if (it == obj.read->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::map<std::string, std::string> tree_objects(const Workspace& ws) {
  std::map<std::string, std::string> out;
  for (const auto& obj : ws.objects) {
    if (obj.type == "tunnel") out[obj.id] = body_text(obj.read);
  }
  for (const auto& obj : ws.objects) {
    if (obj.type == "connection") out[obj.id] = connection_print(ws, obj);
  }
  return out;
}

Result<Json> tree_get(const CorePtr& core, const Ctx& ctx) {
  auto ws = current_workspace(core->spaces, ctx);
  return build_tree(*core, *ws);
}

Json find_tree_entry(const CorePtr& core, const Ctx& ctx, std::string_view list,
                     std::string_view id) {
  auto tree = tree_get(core, ctx);
  if (!tree) return nullptr;
  for (const auto& env : (*tree)["envs"]) {
    auto it = env.find(list);
    if (it == env.end()) continue;
    for (const auto& e : *it) {
      if (e.value("id", std::string()) == id) return e;
    }
  }
  return nullptr;
}

namespace {

// The refresh after the reload: `fresh` replaces the cached record, whose
// fingerprints were `before`; the pooled connections and tunnels whose
// fingerprint changed or vanished close, and "tree" goes out.
void swap_in(const CorePtr& core, const Ctx& ctx, WorkspaceHandle& handle, Workspace fresh,
             const std::map<std::string, std::string>& before) {
  workspace_kind(*core, fresh).hold_policy(*core, fresh);
  const auto after = tree_objects(fresh);
  handle.replace(std::move(fresh));
  for (const auto& [object_id, print] : before) {
    auto now = after.find(object_id);
    if (now != after.end() && now->second == print) continue;
    close_pooled_connection(*core, object_id);
    close_tunnel(*core, object_id);
  }
  emit_event(*core, ctx, "tree", build_tree(*core, *handle.snapshot()));
}

}  // namespace

Task<Result<void>> tree_refresh(CorePtr core, Ctx ctx, std::optional<Workspace> record) {
  const std::string id = current_workspace_id(core->spaces, ctx);
  // One refresh of a workspace at a time: an older load must never replace
  // a newer one in the cache.
  auto turn = co_await core->tree_refresh_turn(id);
  auto fresh = record && record->id == id ? load_workspace_rows(*core, std::move(*record))
                                          : load_workspace(*core, id);
  if (!fresh) co_return fail(std::move(fresh.error()));
  auto handle = workspace_handle(core->spaces, id);
  const std::map<std::string, std::string> before = tree_objects(*handle->snapshot());
  swap_in(core, ctx, *handle, std::move(*fresh), before);
  co_return Result<void>{};
}

namespace {

// What every fingerprint reads besides the objects themselves: who this
// member is, the roles and members, and the environments; compared field
// by field, every field the workspace's document and its environments'
// rows hold.
auto me_fields(const Me& m) {
  return std::tie(m.member_id, m.role_id, m.email, m.user_id, m.is_admin);
}
auto role_fields(const RoleRec& r) {
  return std::tie(r.id, r.name, r.access, r.version, r.builtin, r.export_right);
}
auto device_fields(const DeviceRec& d) {
  return std::tie(d.id, d.public_key, d.label, d.attest, d.attest_epoch);
}
auto env_fields(const EnvRec& e) {
  return std::tie(e.id, e.name, e.is_protected, e.require_tls, e.ai_policy, e.order, e.version);
}
template <typename T, typename Fields>
bool same_list(const std::vector<T>& a, const std::vector<T>& b, Fields fields) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [&](const T& x, const T& y) { return fields(x) == fields(y); });
}
bool same_member(const MemberRec& a, const MemberRec& b) {
  return std::tie(a.id, a.user_id, a.email, a.name, a.role_id, a.status, a.last_seen_at,
                  a.pairing) == std::tie(b.id, b.user_id, b.email, b.name, b.role_id, b.status,
                                         b.last_seen_at, b.pairing) &&
         same_list(a.devices, b.devices, device_fields);
}
bool same_record(const Workspace& a, const Workspace& b) {
  return std::tie(a.name, a.settings, a.member_count, a.team_id, a.team_name) ==
             std::tie(b.name, b.settings, b.member_count, b.team_id, b.team_name) &&
         me_fields(a.me) == me_fields(b.me) && same_list(a.roles, b.roles, role_fields) &&
         std::equal(a.members.begin(), a.members.end(), b.members.begin(), b.members.end(),
                    same_member) &&
         same_list(a.envs, b.envs, env_fields);
}

// The fingerprints of the named objects and, with `through`, of the
// connections that go through one of them. A connection's fingerprint
// reads its tunnel's only while that is a tunnel: the caller asks for them
// when a named object is one before or after the change.
std::map<std::string, std::string> prints_of(const Workspace& ws, const std::set<std::string>& ids,
                                             bool through) {
  std::map<std::string, std::string> out;
  for (const auto& obj : ws.objects) {
    if (!ids.contains(obj.id)) {
      if (!through) continue;
      const auto tunnel = tunnel_of(obj);
      if (!tunnel || !ids.contains(*tunnel)) continue;
    }
    if (auto print = object_print(ws, obj)) out[obj.id] = std::move(*print);
  }
  return out;
}

// The places of the named objects, in order.
std::vector<std::size_t> places_of(const std::vector<WorkspaceObject>& objects,
                                   const std::set<std::string>& ids) {
  std::vector<std::size_t> out;
  // A sync names a few objects of a long list: each id is held against the
  // few by its length and last character before its text is compared.
  constexpr std::size_t kFew = 8;
  if (ids.size() > kFew) {
    for (std::size_t i = 0; i < objects.size(); ++i)
      if (ids.contains(objects[i].id)) out.push_back(i);
    return out;
  }
  const std::vector<std::string_view> few(ids.begin(), ids.end());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const std::string& id = objects[i].id;
    for (std::string_view n : few) {
      if (n.size() == id.size() && (n.empty() || n.back() == id.back()) && n == id) {
        out.push_back(i);
        break;
      }
    }
  }
  return out;
}

// `prints_of` without `through` when the named objects stand only at
// these places (in order).
std::map<std::string, std::string> prints_at(const Workspace& ws,
                                             const std::vector<std::size_t>& places,
                                             const std::set<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (const std::size_t i : places) {
    const WorkspaceObject& obj = ws.objects[i];
    if (!ids.contains(obj.id)) continue;
    if (auto print = object_print(ws, obj)) out[obj.id] = std::move(*print);
  }
  return out;
}

}  // namespace

Task<Result<void>> tree_refresh_objects(CorePtr core, Ctx ctx, std::vector<std::string> ids,
                                        std::optional<Workspace> record) {
  const std::string id = current_workspace_id(core->spaces, ctx);
  auto turn = co_await core->tree_refresh_turn(id);
  auto handle = workspace_handle(core->spaces, id);
  // The row (unless the caller holds it as just written) and environments
  // are read again; of the objects only the named ones, and the rest stay
  // as the cache holds them.
  auto fresh = record && record->id == id ? Result<Workspace>(std::move(*record))
                                          : load_workspace_record(*core, id);
  if (!fresh) co_return fail(std::move(fresh.error()));
  if (auto envs = load_workspace_envs(*core, *fresh); !envs)
    co_return fail(std::move(envs.error()));
  std::vector<std::pair<std::string, std::optional<WorkspaceObject>>> rows;
  rows.reserve(ids.size());
  for (const auto& object_id : ids) {
    auto row = load_workspace_object(*core, *fresh, object_id);
    if (!row) co_return fail(std::move(row.error()));
    rows.emplace_back(object_id, std::move(*row));
  }
  workspace_kind(*core, *fresh).hold_policy(*core, *fresh);
  const std::set<std::string> named(ids.begin(), ids.end());
  const bool tunnel_rows = std::any_of(rows.begin(), rows.end(), [](const auto& r) {
    return r.second && r.second->type == "tunnel";
  });

  std::map<std::string, std::string> before, after;
  // The other objects stay as they are: the version in place is changed
  // itself unless somebody holds it.
  handle->edit_unshared([&](Workspace& ws) {
    // A changed role, member or environment may change how any connection
    // opens: then every fingerprint is compared, else the named ones.
    const bool record_same = same_record(ws, *fresh);
    std::vector<std::size_t> places = places_of(ws.objects, named);
    const bool through = tunnel_rows || std::any_of(places.begin(), places.end(), [&](auto i) {
                           return ws.objects[i].type == "tunnel";
                         });
    if (record_same && !through && named.size() == rows.size() &&
        std::all_of(rows.begin(), rows.end(), [](const auto& r) { return r.second.has_value(); })) {
      // Only the named objects' own fingerprints can change, and each row
      // takes the first place of its id or goes last: the places found
      // once stand for every walk over the objects.
      before = prints_at(ws, places, named);
      fresh->objects = std::move(ws.objects);
      ws = std::move(*fresh);
      for (auto& [object_id, row] : rows) {
        auto at = std::find_if(places.begin(), places.end(),
                               [&](std::size_t i) { return ws.objects[i].id == object_id; });
        if (at != places.end()) {
          ws.objects[*at] = std::move(*row);
        } else {
          places.push_back(ws.objects.size());
          ws.objects.push_back(std::move(*row));
        }
      }
      after = prints_at(ws, places, named);
      return;
    }
    before = record_same ? prints_of(ws, named, through) : tree_objects(ws);
    fresh->objects = std::move(ws.objects);
    ws = std::move(*fresh);
    for (auto& [object_id, row] : rows) {
      auto at = std::find_if(ws.objects.begin(), ws.objects.end(),
                             [&](const WorkspaceObject& o) { return o.id == object_id; });
      if (!row) {
        if (at != ws.objects.end()) ws.objects.erase(at);
      } else if (at != ws.objects.end()) {
        *at = std::move(*row);
      } else {
        ws.objects.push_back(std::move(*row));
      }
    }
    after = record_same ? prints_of(ws, named, through) : tree_objects(ws);
  });
  for (const auto& [object_id, print] : before) {
    auto now = after.find(object_id);
    if (now != after.end() && now->second == print) continue;
    close_pooled_connection(*core, object_id);
    close_tunnel(*core, object_id);
  }
  emit_event(*core, ctx, "tree", build_tree(*core, *handle->snapshot()));
  co_return Result<void>{};
}

}  // namespace rz
