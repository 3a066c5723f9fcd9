// conn.test and tunnel.test: trying the settings of a form, saved or not,
// and answering with a result record rather than an error when the server
// can't be reached, so that the form can show what went wrong.
//
// A form may change where a saved record points. The saved secrets belong
// to the saved server and account only: when the form names another host,
// port, user, engine or tunnel, the test uses just the secrets the form
// itself carries, so that a saved password or key is never handed to a
// server the person merely typed in.
#include <chrono>

#include "base/lang.h"
#include "core/runtime/core.h"
#include "core/runtime/env_rows.h"
#include "core/workspace/conn_errors.h"
#include "core/workspace/object_access.h"
#include "core/workspace/pool.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "core/workspace/tunnel_pool.h"
#include "core/workspace/workspace.h"
#include "engines/ops.h"

namespace rz {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ms_since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Json failed(const RpcError& e) {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = e.to_json();
  return out;
}

bool full_testing(const CorePtr& core, const Ctx& ctx) {
  auto ws = current_workspace(core->spaces, ctx);
  return !ws->team || ws->me.is_admin;
}

// The form with "test" as its name when it has none.
Json test_form(const Json& given) {
  Json form = given.is_object() ? given : Json::object();
  auto name = form.find("name");
  if (name == form.end() || !name->is_string() || name->get<std::string>().empty()) {
    form["name"] = "test";
  }
  return form;
}

bool same_place(const ConnBody& a, const ConnBody& b) {
  return a.kind == b.kind && a.host == b.host && a.port == b.port && a.tunnel_id == b.tunnel_id &&
         a.read_user == b.read_user && a.write_user == b.write_user;
}
bool same_place(const TunnelBody& a, const TunnelBody& b) {
  return a.host == b.host && a.port == b.port && a.user == b.user;
}

void forget_secrets(ConnBody& body, ConnWrite& write) {
  body.read_password.reset();
  body.es_api_key.reset();
  body.has_write_password = false;
  write.write_password.reset();
}
void forget_secrets(TunnelBody& body) {
  body.password.reset();
  body.private_key.reset();
  body.passphrase.reset();
}

Task<Json> member_conn_test(CorePtr core, Ctx ctx, std::string id, bool write) {
  const auto start = Clock::now();
  close_pooled_connection(*core, id);
  auto opened = co_await open_pooled(core, ctx, id, write);
  if (!opened) co_return failed(opened.error());
  Json out = Json::object();
  out["ok"] = true;
  out["info"] = pool_info_json(*opened->engine, opened->tunnel_name, write);
  out["latencyMs"] = ms_since(start);
  co_return out;
}

// A member handed on as sent: its value, or null where it reads as absent.
Json sent_or_null(const ReadParams& params, std::string_view key) {
  const Json* v = params.value(key);
  return v ? *v : Json();
}

}  // namespace

Task<Result<Json>> conn_test(CorePtr core, Ctx ctx, ReadParams params) {
  const Json conn = sent_or_null(params, "conn");
  const Json secrets = sent_or_null(params, "secrets");
  const bool write = params.text("slot") == "write";
  const ReadParams form_view = params.object("conn");
  const auto id = form_view.text("id");

  if (!full_testing(core, ctx)) {
    if (!id) {
      co_return fail(
          RpcError::msg(ErrorCode::forbidden,
                        tr("只有 Admin 可以测试新连接", "Only Admins can test new connections")));
    }
    co_return co_await member_conn_test(core, ctx, *id, write);
  }

  ResolvedConnection start;
  {
    auto ws = current_workspace(core->spaces, ctx);
    if (auto env_id = form_view.text("envId")) {
      if (const EnvRec* env = find_env(ws->envs, *env_id)) start.env = *env;
    }
  }
  std::optional<ResolvedConnection> saved;
  if (id) {
    if (auto r = resolve_connection(core, ctx, *id)) saved = std::move(*r);
  }
  ConnBody body = saved ? saved->body : ConnBody{};
  ConnWrite write_part = saved && saved->write ? *saved->write : ConnWrite{};
  const Json form = test_form(conn);
  auto merged = merge_conn_form(form, secrets, body, write_part);
  if (!merged) co_return fail(std::move(merged.error()));
  if (saved && !same_place(merged->body, saved->body)) {
    forget_secrets(body, write_part);
    merged = merge_conn_form(form, secrets, std::move(body), std::move(write_part));
    if (!merged) co_return fail(std::move(merged.error()));
  }

  Account account;
  if (write) {
    account.user = merged->write.write_user;
    account.password = merged->write.write_password;
  } else {
    account.user = merged->body.read_user;
    account.password = merged->body.read_password;
  }
  std::optional<std::string> pin_id = id;
  if (form.contains("pinnedCert") && !merged->body.pinned_cert) pin_id.reset();

  std::optional<std::string> tunnel_name;
  if (merged->body.tunnel_id) {
    if (auto t = resolve_tunnel(core, ctx, *merged->body.tunnel_id)) tunnel_name = t->name;
  }
  const std::string body_host = merged->body.host;
  const std::uint16_t body_port = merged->body.port;
  start.body = std::move(merged->body);
  start.write = std::move(merged->write);

  const auto clock = Clock::now();
  std::optional<std::string> no_database;
  auto plan = co_await open_tunnel_for_pool(core, ctx, std::move(start), std::move(account),
                                            std::move(pin_id), std::move(no_database));
  if (!plan) co_return failed(plan.error());
  const TlsCause tls_cause = plan->tls_cause;
  const auto [host, port] = shown_address(*plan, body_host, body_port);
  auto engine = co_await connect(std::move(plan->spec), core->blocking);
  if (!engine) {
    co_return failed(name_address(connect_error(std::move(engine.error()), tls_cause), host, port));
  }
  Json out = Json::object();
  out["ok"] = true;
  out["info"] = pool_info_json(**engine, tunnel_name, write);
  out["latencyMs"] = ms_since(clock);
  co_return out;
}

namespace {

// The settings a tunnel test opens its session with.
Result<tunnel::SshSettings> tunnel_test_settings(const CorePtr& core, const Ctx& ctx,
                                                 const Json& given, const Json& secrets,
                                                 const std::optional<std::string>& id) {
  if (!full_testing(core, ctx)) {
    if (!id) {
      return fail(RpcError::msg(ErrorCode::forbidden, tr("只有 Admin 可以测试新隧道",
                                                         "Only Admins can test new tunnels")));
    }
    auto body = resolve_tunnel(core, ctx, *id);
    if (!body) return fail(std::move(body.error()));
    return ssh_settings(*core->store, id, *body);
  }
  std::optional<TunnelBody> saved;
  if (id) {
    if (auto r = resolve_tunnel(core, ctx, *id)) saved = std::move(*r);
  }
  TunnelBody body = saved.value_or(TunnelBody{});
  const Json form = test_form(given);
  auto merged = merge_tunnel_form(form, secrets, body);
  if (!merged) return fail(std::move(merged.error()));
  if (saved && !same_place(*merged, *saved)) {
    forget_secrets(body);
    merged = merge_tunnel_form(form, secrets, std::move(body));
    if (!merged) return fail(std::move(merged.error()));
  }
  // A form that forgets the trusted key makes the test a first contact.
  std::optional<std::string> pin_id = id;
  if (form.contains("hostKey") && !merged->host_key) pin_id.reset();
  return ssh_settings(*core->store, pin_id, *merged);
}

}  // namespace

Task<Result<Json>> tunnel_test(CorePtr core, Ctx ctx, ReadParams params) {
  const Json given = sent_or_null(params, "tunnel");
  const Json secrets = sent_or_null(params, "secrets");
  const auto id = params.object("tunnel").text("id");
  auto settings = tunnel_test_settings(core, ctx, given, secrets, id);
  if (!settings) co_return fail(std::move(settings.error()));

  const auto clock = Clock::now();
  auto session = co_await tunnel::test_ssh_session(std::move(*settings));
  if (!session) co_return failed(tunnel_error_to_rpc(session.error(), id.value_or("")));
  co_await (*session)->close();
  Json out = Json::object();
  out["ok"] = true;
  out["hostKey"] = (*session)->accepted_host_key();
  out["latencyMs"] = ms_since(clock);
  co_return out;
}

}  // namespace rz
