// Saving and deleting SSH tunnels.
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
#include "seal/random.h"

namespace rz {

namespace {

// The names of the connections that go through the tunnel, in object order;
// connections this computer can't open are not seen.
std::vector<std::string> users_of_tunnel(const Workspace& ws, std::string_view tunnel_id) {
  std::vector<std::string> names;
  for (const auto& obj : ws.objects) {
    if (obj.type != "connection" || !obj.read || !obj.read->is_object()) continue;
    auto t = obj.read->find("tunnelId");
    if (t == obj.read->end() || !t->is_string() || *t != tunnel_id) continue;
    auto n = obj.read->find("name");
    names.push_back(n != obj.read->end() && n->is_string() ? n->get<std::string>() : "");
  }
  return names;
}

}  // namespace

Task<Result<Json>> tunnel_save(CorePtr core, Ctx ctx, ReadParams params) {
  static const Json empty = Json::object();
  const ReadParams tunnel = params.object("tunnel");
  auto given_env = tunnel.need_text("envId");
  if (!given_env) co_return fail(std::move(given_env.error()));
  const std::string env_id = std::move(*given_env);
  // The form and the secrets are merged into the stored record as sent.
  const Json& form_object = *params.value("tunnel");
  const Json* given_secrets = params.value("secrets");
  const Json& secrets_object = given_secrets ? *given_secrets : empty;
  const std::string id = tunnel.text("id").value_or(seal::new_id());
  if (auto ok = check_save_target(core, ctx, id, env_id, std::nullopt); !ok) {
    co_return fail(std::move(ok.error()));
  }
  TunnelBody start;
  bool unreadable = false;
  std::string fault;
  {
    auto ws = current_workspace(core->spaces, ctx);
    if (const WorkspaceObject* obj = find_object(ws->objects, id)) {
      if (obj->type != "tunnel") {
        co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这条隧道", "Tunnel not found")));
      }
      if (obj->read) {
        if (auto b = read_tunnel_body(*obj->read)) {
          start = std::move(*b);
        } else {
          unreadable = true;
          fault = b.error().message;
        }
      }
    }
  }
  if (fault.starts_with("invalid data: ")) fault.erase(0, 14);
  if (auto ok =
          check_unreadable_save(unreadable, form_object, secrets_object, {"name", "host", "user"},
                                {"password", "privateKey", "passphrase"}, fault);
      !ok) {
    co_return fail(std::move(ok.error()));
  }
  auto body = merge_tunnel_form(form_object, secrets_object, std::move(start));
  if (!body) co_return fail(std::move(body.error()));
  auto saved = co_await save_edited_object(core, ctx, env_id, id, "tunnel", tunnel_body_json(*body),
                                           std::nullopt);
  if (!saved) co_return fail(std::move(saved.error()));
  if (tunnel.sent("hostKey") && !body->host_key) {
    if (auto d = delete_pin(*core->store, kSshPin, id); !d) co_return fail(std::move(d.error()));
  }
  if (auto r = co_await tree_refresh(core, ctx); !r) co_return fail(std::move(r.error()));
  co_return find_tree_entry(core, ctx, "tunnels", id);
}

Task<Result<void>> tunnel_delete(CorePtr core, Ctx ctx, std::string id) {
  std::vector<std::string> users;
  {
    auto ws = current_workspace(core->spaces, ctx);
    users = users_of_tunnel(*ws, id);
  }
  if (!users.empty()) {
    std::string names;
    for (const auto& n : users) names += (names.empty() ? "" : ", ") + n;
    if (users.size() == 1) {
      co_return fail(RpcError::make(
          ErrorCode::in_use,
          tr(names + " 还在用这条隧道：先把它改成直连或别的隧道，再删除",
             "Still used by " + names + ": switch it to Direct or another tunnel first")));
    }
    co_return fail(RpcError::make(
        ErrorCode::in_use,
        tr(names + " 还在用这条隧道：先把它们改成直连或别的隧道，再删除",
           "Still used by " + names + ": switch them to Direct or another tunnel first")));
  }
  // tunnel.delete may remove only a tunnel; object_delete checks the rest.
  {
    auto ws = current_workspace(core->spaces, ctx);
    const WorkspaceObject* obj = find_object(ws->objects, id);
    if (obj && obj->type != "tunnel") {
      co_return fail(RpcError::msg(ErrorCode::not_found, tr("没有这条隧道", "Tunnel not found")));
    }
  }
  if (auto r = co_await object_delete(core, ctx, id); !r) co_return fail(std::move(r.error()));
  co_return co_await tree_refresh(core, ctx);
}

}  // namespace rz
