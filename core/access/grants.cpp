// The stored grants, their view, and the grant methods of the front end.
#include "core/access/grants.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/access.h"
#include "core/access/approvals.h"
#include "core/access/site_get.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/kv.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"
#include "seal/random.h"

namespace rz {
namespace {

// Reads stored grants from mcp_grants as JSON, and lists, edits, stamps and revokes them.
// Single-grant reads go through one_grant, which turns a failed query, a missing row and a value
// that is no object into the same empty answer. The use stamp and the edit each load a grant, then
// write with one statement and check how many rows it changed, because the row can vanish in
// between. The list and the edit answer through grant_view; the edit and the revocation end by
// publishing an event for the workspace.
std::optional<Json> one_grant(const Core& core, std::string_view sql,
                              std::initializer_list<SqlParam> params) {
  auto rows = query_json_rows(*core.store, sql, params);
  if (!rows || rows->empty() || !(*rows)[0].is_object()) return std::nullopt;
  return (*rows)[0];
}

std::string text_or_empty(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// All or nothing: ["a", 7] gives an empty list, not ["a"], and so does a value that is no array.
std::vector<std::string> text_list(const Json& j) {
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const Json& e : j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

// One answer serves both an unknown id and a grant whose workspace can't be used here, so a caller
// can't tell the two apart.
RpcError no_such_app() {
  return RpcError::msg(ErrorCode::not_found, tr("没有这个应用", "No such app"));
}

// The event names the workspace and not the grant, so a listener has to read the grants again to
// see what changed.
void publish_grants_changed(const Core& core, const std::string& ws_id) {
  publish_event(*core.bus, "mcp.grants", Json{{"workspaceId", ws_id}}, std::nullopt);
}

}  // namespace

std::string grant_time_now() { return approval_time_text(std::chrono::system_clock::now()); }

std::optional<Json> load_mcp_grant(const Core& core, const std::string& id) {
  return one_grant(core, "SELECT data FROM mcp_grants WHERE id = ?", {id});
}

std::optional<Json> find_mcp_grant(const Core& core, const std::string& client_id,
                                   const std::string& ws_id) {
  return one_grant(core, "SELECT data FROM mcp_grants WHERE client_id = ? AND ws_id = ?",
                   {client_id, ws_id});
}

Json grant_view(const CorePtr& core, const Json& grant) {
  Json view = grant;
  view.erase("grantIds");
  // A missing id is looked up as an empty text, while the "id" put in the view repeats the stored
  // member, or null when there is none.
  std::string ws_id = text_or_empty(grant, "workspaceId");
  const std::string name = workspace_display_name(*workspace_snapshot(core->spaces, ws_id));
  view["workspace"] = Json{{"id", grant.value("workspaceId", Json(nullptr))}, {"name", name}};
  return view;
}

std::string app_name_from_client_id(std::string_view client_id) {
  if (client_id.size() >= 8 && client_id.starts_with("https://")) {
    std::string_view rest = client_id.substr(8);
    // With no further slash, find answers npos and substr keeps the whole rest. A port stays part
    // of the name.
    return std::string(rest.substr(0, rest.find('/')));
  }
  return std::string(client_id);
}

bool site_grant_ended(const Core& core, const std::optional<std::string>& site_grant_id) {
  // A token without a site grant id can't be on the list, so the store isn't read for it.
  if (!site_grant_id) return false;
  auto ended = kv_get<Json>(*core.store, kEndedGrantsKey);
  if (!ended || !ended->is_array()) return false;
  auto ids = text_list(*ended);
  return std::find(ids.begin(), ids.end(), *site_grant_id) != ids.end();
}

// Only builds the record; storing it is the caller's step. Null "envIds" stands for every
// environment, while a list limits the grant to the ids in it.
Json new_grant_record(const std::string& client_id, const std::string& client_name,
                      const std::string& ws_id, bool allowed, const Json& email) {
  Json g = Json::object();
  g["id"] = seal::new_id();
  g["clientId"] = client_id;
  g["clientName"] = client_name;
  g["workspaceId"] = ws_id;
  g["state"] = allowed ? "allowed" : "denied";
  g["envIds"] = nullptr;
  g["readOnly"] = false;
  g["autoApproveWrites"] = false;
  g["createdAt"] = grant_time_now();
  // This is a second reading of the clock, so it can differ slightly from "createdAt".
  g["decidedAt"] = grant_time_now();
  g["lastUsedAt"] = nullptr;
  g["grantIds"] = Json::array();
  g["email"] = email.is_string() ? email : Json(nullptr);
  return g;
}

// The record loaded here serves only to work out the new id list. The write decides again on the
// row as it is by then, so a grant denied or deleted in between is left alone.
bool record_grant_use(const Core& core, const std::string& grant_id,
                      const std::optional<std::string>& site_grant_id) {
  auto grant = load_mcp_grant(core, grant_id);
  if (!grant) return false;
  auto ids = text_list(grant->value("grantIds", Json(nullptr)));
  if (site_grant_id && std::find(ids.begin(), ids.end(), *site_grant_id) == ids.end()) {
    ids.push_back(*site_grant_id);
    // Ids are appended and the tail is cut, so with 16 held a new one becomes the 17th and is
    // dropped at once; the older ones stay.
    if (ids.size() > kMaxSiteGrantIds) ids.resize(kMaxSiteGrantIds);
  }
  Json list = Json::array();
  for (auto& id : ids) list.push_back(id);
  // Only the two members this use changes, only on a row that is still
  // there and still allowed.
  auto changed = core.store->exec(
      "UPDATE mcp_grants SET data = json_set(data, '$.lastUsedAt', ?, '$.grantIds', json(?)) "
      "WHERE id = ? AND json_extract(data, '$.state') = 'allowed'",
      {grant_time_now(), to_text(list), grant_id});
  // No changed row means the grant was deleted or is not "allowed", which the caller sees as
  // false, the same as a failed statement.
  return changed && *changed == 1;
}

Result<Json> list_mcp_grants(const CorePtr& core, const Ctx&,
                             std::optional<std::string> workspace_id) {
  auto rows = query_json_rows(*core->store, "SELECT data FROM mcp_grants ORDER BY rowid");
  if (!rows) return fail(rows.error());
  Json out = Json::array();
  for (const Json& g : *rows) {
    if (!g.is_object()) continue;
    std::string ws = text_or_empty(g, "workspaceId");
    if (workspace_id && ws != *workspace_id) continue;
    // Grants of workspaces that can't be used here are left out without an error, even when the
    // caller asked for exactly that workspace.
    if (!workspace_usable_here(core, ws)) continue;
    out.push_back(grant_view(core, g));
  }
  return out;
}

Result<Json> mcp_grants_update(const CorePtr& core, const Ctx&, const ReadParams& params) {
  auto given_id = params.need_text("id");
  if (!given_id) return fail(std::move(given_id.error()));
  const std::string id = std::move(*given_id);
  auto grant = load_mcp_grant(*core, id);
  if (!grant) return fail(no_such_app());
  const std::string ws_id = text_or_empty(*grant, "workspaceId");
  if (!workspace_usable_here(core, ws_id)) return fail(no_such_app());

  // Each change is a (path, JSON text) pair applied in one statement.
  std::vector<std::pair<std::string, std::string>> set;
  // Sent as null: every environment again.
  if (params.sent("envIds")) {
    Json value = nullptr;
    if (const Json* e = params.value("envIds")) {
      std::vector<std::string> known;
      // Only ids of environments the workspace has now are stored; others are dropped silently. If
      // none is left the list is empty, which is not the same as null.
      for (const auto& env : workspace_snapshot(core->spaces, ws_id)->envs) known.push_back(env.id);
      value = Json::array();
      for (const Json& item : *e) {
        if (item.is_string() &&
            std::find(known.begin(), known.end(), item.get<std::string>()) != known.end()) {
          value.push_back(item);
        }
      }
    }
    set.emplace_back("$.envIds", to_text(value));
  }
  for (const char* flag : {"readOnly", "autoApproveWrites"}) {
    // A flag that wasn't sent adds no pair, so its stored value stays.
    if (auto f = params.flag(flag))
      set.emplace_back(std::string("$.") + flag, *f ? "true" : "false");
  }
  // Sending a state always renews "decidedAt", even when the state is the one already stored.
  if (auto state = params.text("state")) {
    set.emplace_back("$.state", to_text(Json(*state)));
    set.emplace_back("$.decidedAt", to_text(Json(grant_time_now())));
  }
  if (!set.empty()) {
    std::string sql = "UPDATE mcp_grants SET data = json_set(data";
    std::vector<SqlParam> args;
    // Sending readOnly true and state "denied" makes three pairs: $.readOnly, $.state and
    // $.decidedAt. The paths are fixed texts from above, so no caller's text enters the SQL. Each
    // value is bound through json(?), because json_set would store plain bound text as a string
    // and true would become "true".
    for (auto& [path, value] : set) {
      sql += ", '" + path + "', json(?)";
      args.emplace_back(value);
    }
    sql += ") WHERE id = ?";
    // The id belongs to the last placeholder, so it must be added after the values.
    args.emplace_back(id);
    auto changed = core->store->exec(sql, std::span<const SqlParam>(args), {});
    if (!changed) return fail(changed.error());
    // Revoked meanwhile: the edit does not bring it back.
    if (*changed == 0) return fail(no_such_app());
    // Read again so that the answer shows the stored row, including what another writer changed
    // meanwhile.
    grant = load_mcp_grant(*core, id);
    if (!grant) return fail(no_such_app());
  }
  publish_grants_changed(*core, ws_id);
  return grant_view(core, *grant);
}

// The local row goes first and decides the result. Deleting the site's grants comes after it and
// is best effort: failures there are logged, and the revocation still succeeds.
Task<Result<void>> mcp_grants_revoke(CorePtr core, Ctx, std::string id) {
  auto grant = load_mcp_grant(*core, id);
  if (!grant) co_return fail(no_such_app());
  auto deleted = core->store->exec("DELETE FROM mcp_grants WHERE id = ?", {id});
  if (!deleted) co_return fail(deleted.error());
  // The application's writes nobody approved yet end with its grant.
  (void)cancel_token_approvals(*approval_registry_of(*core), "grant:" + id);
  // The ids come from the copy loaded before the delete, since the row is gone by now.
  auto site_ids = text_list(grant->value("grantIds", Json(nullptr)));
  if (!site_ids.empty()) {
    std::string token = signed_in_token(*core).value_or("");
    std::string base = site_base_url();
    while (!base.empty() && base.back() == '/') base.pop_back();
    for (const std::string& site_id : site_ids) {
      if (token.empty()) {
        spdlog::info("site grant {} not deleted: not signed in", site_id);
        continue;
      }
      // The callable owns its copies of the address and the token, as it runs on a blocking
      // thread. Requests go one after another, each with a limit of 30 seconds.
      auto send = [url = base + "/api/oauth/grants/" + url_encode(site_id), token] {
        return site_request("DELETE", url, token, std::chrono::seconds(30));
      };
      auto answer = co_await run_blocking(core->blocking, std::move(send));
      if (!answer) {
        spdlog::info("site grant {} not deleted: {}", site_id, answer.error());
      } else if (answer->status < 200 || answer->status > 299) {
        spdlog::info("site grant {} not deleted: {}", site_id, http_status_text(answer->status));
      }
    }
  }
  // Published only after the site requests, so slow ones delay the event although the row is
  // already deleted.
  publish_grants_changed(*core, text_or_empty(*grant, "workspaceId"));
  co_return Result<void>{};
}

}  // namespace rz
