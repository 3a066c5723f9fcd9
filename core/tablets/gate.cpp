/*
 * Answers the POST /rpc calls of a paired tablet: whatever belongs to the computer is refused, and
 * the rest is dispatched and its result fitted for the tablet. The order of the steps matters: the
 * request is parsed, refusals are decided, a share's signature is checked, and only then is the
 * tablet's workspace set and the method run. A malformed request gets a 4xx status, while a
 * refused or failed method gets status 200 with an "error" member. The refusal rules combine the
 * method table with a few tests on parameters, and can also be asked without running a call.
 */
#include "core/tablets/gate.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <map>
#include <utility>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/approvals.h"
#include "core/access/tablet_decisions.h"
#include "core/runtime/core.h"
#include "core/runtime/dispatcher.h"
#include "core/runtime/method_table.h"
#include "core/workspace/records.h"
#include "core/workspace/scope.h"
#include "engines/redact.h"

namespace rz {

namespace {

using R = LocalOnlyReason;

// Preferences a tablet may not change, in the order they are tested.
constexpr std::pair<std::string_view, LocalOnlyReason> kComputerOnlyPrefs[] = {
    {"claudePath", R::claude_cli},
    {"mcpPort", R::mcp_server},
    {"mcpEnabled", R::mcp_server},
    {"agentShell", R::computer},
};

// Strict: 1 and the text "true" do not count as true.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// A file of the agent's conversation, named the way the front end names
// one: a relative path that never climbs out of its folder.
bool conversation_relative(const Json* path) {
  if (!path || !path->is_string()) return false;
  const std::string& text = path->get_ref<const std::string&>();
  // A NUL would end the path early in system calls, so the path opened would not be the one
  // checked. A backslash divides folders on Windows but is part of a name elsewhere, where the
  // test for ".." parts would miss it.
  if (text.empty() || text.find('\0') != std::string::npos || text.find('\\') != std::string::npos)
    return false;
  const std::filesystem::path p(text);
  // On Windows neither "C:x" nor "/x" is absolute, so root name and root directory are tested as
  // well.
  if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    // Only a whole part counts: "a..b" passes, while "a/../b" is refused even though it ends up
    // inside the folder.
    if (part == "..") return false;
  }
  return true;
}

std::string gate_json(const Json& v) { return to_text(v); }

// For requests that never reach a method; the HTTP status itself says what was wrong.
GateResponse early_error(std::uint16_t status, std::string_view code, std::string message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = std::move(message);
  return GateResponse{status, gate_json(Json{{"error", std::move(err)}})};
}

// Status 200, because the request was well formed and only the method was refused or failed.
GateResponse error_answer(const RpcError& e) {
  return GateResponse{200, gate_json(Json{{"error", e.to_json()}})};
}

// History statements as a tablet sees them: every value replaced, so a
// password or a key written into a statement stays on the computer.
void redact_history(const CorePtr& core, const Ctx& ctx, Json& rows) {
  if (!rows.is_array()) return;
  // One lookup for each connection id, however many rows name it. A failed lookup is kept as none,
  // so a connection that no longer resolves is not tried again for each row.
  std::map<std::string, std::optional<EngineKind>> kinds;
  for (auto& row : rows) {
    if (!row.is_object()) continue;
    auto stmt = row.find("statement");
    if (stmt == row.end() || !stmt->is_string()) continue;
    std::optional<EngineKind> kind;
    if (auto conn = row.find("connId"); conn != row.end() && conn->is_string()) {
      const std::string id = conn->get<std::string>();
      auto known = kinds.find(id);
      if (known == kinds.end()) {
        std::optional<EngineKind> found;
        if (auto resolved = resolve_connection(core, ctx, id)) {
          if (auto k = engine_kind_of(resolved->body.kind)) found = *k;
        }
        known = kinds.emplace(id, found).first;
      }
      kind = known->second;
    }
    // Without a known engine the statement is still redacted, by the Postgres rules, and never
    // passed on as it is. `text` points into *stmt, which is safe to assign because the new value
    // is complete by then.
    const std::string& text = stmt->get_ref<const std::string&>();
    *stmt = kind ? redact_statement(*kind, text) : redact_sql(sql::Dialect::Postgres, text);
  }
}

}  // namespace

// The machine-readable reason in an error's data. There is no default case, so a compiler that
// warns about unhandled enumerators points here when a reason is added; a value outside the enum
// reads as "computer".
std::string_view local_only_key(LocalOnlyReason reason) {
  switch (reason) {
    case R::device:
      return "device";
    case R::pairing:
      return "pairing";
    case R::tokens:
      return "tokens";
    case R::keys:
      return "keys";
    case R::mcp_server:
      return "mcp_server";
    case R::claude_cli:
      return "claude_cli";
    case R::computer:
      return "computer";
    case R::unsigned_answer:
      return "unsigned";
  }
  return "computer";
}

// The sentences carry no full stop, because local_only_error adds a hint in brackets and the stop
// after them.
std::string local_only_text(LocalOnlyReason reason) {
  switch (reason) {
    case R::device:
      return tr("这件事由平板自己处理", "The tablet does this itself");
    case R::pairing:
      return tr("配对、移除设备、加入或离开团队只能在电脑上做",
                "Pairing or removing devices, and joining or leaving a team, is only done on the "
                "computer");
    case R::tokens:
      return tr("MCP token 只能在电脑上创建和吊销",
                "MCP tokens are only created and revoked on the computer");
    case R::keys:
      return tr("恢复码和团队密钥只能在电脑上查看和使用",
                "Recovery codes and team keys are only shown and used on the computer");
    case R::mcp_server:
      return tr("MCP 服务的设置只能在电脑上改",
                "The MCP server's settings are only changed on the computer");
    case R::claude_cli:
      return tr("Claude Code 的路径和登录只能在电脑上改",
                "Claude Code's path and sign-in are only changed on the computer");
    case R::computer:
      return tr("这会在电脑上打开程序或写文件，只能在电脑上做",
                "This opens programs or writes files on the computer, so it's only done there");
    case R::unsigned_answer:
      return tr("从平板回复审批要带设备签名", "Answers from a tablet must be signed");
  }
  return {};
}

// The message is for people; the method and the reason key go into the data, so a client can act
// on them without reading the text.
RpcError local_only_error(std::string_view method, LocalOnlyReason reason) {
  const std::string text = local_only_text(reason);
  std::string message =
      tr(text + "（在电脑上的 Rozuzover 里操作）", text + " (use Rozuzover on the computer).");
  Json data = Json::object();
  data["method"] = method;
  data["reason"] = local_only_key(reason);
  return RpcError::with_data(RpcError::make(ErrorCode::local_only, std::move(message)),
                             std::move(data));
}

namespace {

// None lets the call go on. A method missing from the table is refused, so a new one stays closed
// to tablets until it has an entry. A method that needs a signed decision passes here, as
// tablet_gate checks the signature itself.
std::optional<LocalOnlyReason> refusal_of(const MethodEntry* entry, std::string_view method,
                                          const Json& params) {
  if (!entry) return R::computer;
  if (entry->tablet.use == TabletAccess::Use::local_only) return entry->tablet.reason;
  if (method == "prefs.set") {
    const Json* patch = member(params, "patch");
    if (patch && patch->is_object()) {
      for (const auto& [key, reason] : kComputerOnlyPrefs) {
        // One such key refuses the whole patch, even when its value is null, and the first match
        // in table order gives the reason: a patch with mcpPort and claudePath reports claude_cli.
        if (patch->contains(key)) return reason;
      }
    }
  } else if (method == "agent.file") {
    const Json* action = member(params, "action");
    // Only these two actions pass; a missing or unknown one is refused, whatever the path.
    const bool reads =
        action && action->is_string() && (*action == "download" || *action == "read");
    if (!reads || !conversation_relative(member(params, "path"))) return R::computer;
  } else if (method == "export" || method == "team.audit.export") {
    // Without inline as the boolean true, the export counts as something done on the computer.
    if (!is_true(member(params, "inline"))) return R::computer;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LocalOnlyReason> tablet_refusal(std::string_view method, const Json& params) {
  return refusal_of(find_method(method), method, params);
}

// Fits the results of the methods named here and hands any other back untouched. It runs after the
// method, so it changes what the tablet sees and nothing that is stored.
Json adjust_tablet_result(const CorePtr& core, const Ctx& ctx, std::string_view method,
                          Json result) {
  if (method == "app.state") {
    if (result.is_object()) result["remote"] = true;
  } else if (method == "team.members" || method == "team.invites") {
    if (result.is_array()) {
      for (auto& e : result) {
        // Pairing is done on the computer, so the code is removed; erasing an absent key does
        // nothing.
        if (e.is_object()) e.erase("pairingCode");
      }
    }
  } else if (method == "history.list") {
    redact_history(core, ctx, result);
  }
  return result;
}

// The one form of a share that signed and sent parameters are compared in. {"all": "read",
// "members": {"u1": "write", "u2": "none"}} gives {"all": "read", "members": {"u1": "write"}}.
// Both members are always there: an absent or unknown "all" becomes null, and absent "members" an
// empty object.
Json expected_share_extra(const Json& params) {
  auto grant = [](const Json* v) -> std::optional<std::string> {
    if (v && v->is_string() && (*v == "read" || *v == "write")) return v->get<std::string>();
    return std::nullopt;
  };
  Json extra = Json::object();
  auto all = grant(member(params, "all"));
  extra["all"] = all ? Json(*all) : Json(nullptr);
  Json members = Json::object();
  if (const Json* m = member(params, "members"); m && m->is_object()) {
    for (const auto& [id, access] : m->items()) {
      if (auto g = grant(&access)) members[id] = *g;
    }
  }
  extra["members"] = std::move(members);
  return extra;
}

// The person sees one text for every cause; the reason in the data tells them apart.
RpcError share_signature_error(std::string_view reason) {
  return RpcError::with_data(
      RpcError::msg(ErrorCode::bad_signature,
                    tr("这台平板的签名没有通过校验，没有共享",
                       "The tablet's signature didn't verify: nothing was shared")),
      Json{{"reason", reason}});
}

// None means the share may go on. It must run before dispatch and on the same params that dispatch
// gets, since the signature speaks for exactly those.
std::optional<RpcError> check_tablet_share(const CorePtr& core, const Ctx& ctx,
                                           const Json& params) {
  const Json* id = member(params, "id");
  if (!id || !id->is_string()) return missing_param("id");
  const Json* token = member(params, "signature");
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty()) {
    return RpcError::msg(ErrorCode::signature_required,
                         tr("从平板共享连接需要这台平板的设备签名",
                            "Sharing a connection from a tablet must be signed by its device key"));
  }
  // Without a caller there is no device to check the signature against.
  if (!ctx.caller) return share_signature_error("unknown_screen");
  auto decision =
      approval_verifier(*core).verify(ctx, ctx.caller->screen_id, token->get<std::string>(),
                                      kShareDecisionKind, id->get<std::string>());
  if (!decision) return share_signature_error(decision.error());
  const Json& record = decision->record;
  auto answer = record.find("decision");
  // A well signed "deny" is still no permission to share.
  if (answer == record.end() || *answer != "allow") return share_signature_error("wrong_decision");
  auto extra = record.find("extra");
  // Ties the signature to who gets what: one given for "read" must not carry a call that asks for
  // "write".
  if (extra == record.end() || !same_json_value(*extra, expected_share_extra(params))) {
    return share_signature_error("wrong_extra");
  }
  return std::nullopt;
}

Task<GateResponse> tablet_gate(CorePtr core, Ctx ctx, std::string http_method, std::string path,
                               std::string body) {
  // Cuts the query off: "/rpc?x=1" becomes "/rpc". With no "?" the whole path is kept.
  const std::string route = path.substr(0, path.find('?'));
  if (route != "/rpc") co_return early_error(404, "not_found", "no route " + route);
  if (to_ascii_lower(http_method) != "post") co_return early_error(405, "bad_request", "POST /rpc");
  std::vector<std::string> repeated;
  JsonParseFailure failure;
  // A parsed object holds one value for each name, so names repeated inside params are noted here
  // and handed to dispatch through ctx.
  auto parsed = parse_json_noting_repeats(body, {"params"}, repeated, failure, 128);
  if (!parsed) {
    co_return early_error(400, "bad_request", "the body must be JSON {method, params}");
  }
  const Json* name = member(*parsed, "method");
  if (!name || !name->is_string()) co_return early_error(400, "bad_request", "missing method");
  std::string method = name->get<std::string>();
  Json params = Json::object();
  if (const Json* p = member(*parsed, "params")) params = *p;

  std::string screen_id, screen_name;
  // The name and id are only for the log line of a refusal.
  if (ctx.caller) {
    screen_id = ctx.caller->screen_id;
    screen_name = text_member_or(ctx.caller->record, "name");
  }
  // Looked up once, so the refusal, the signature test and dispatch all judge by the same entry.
  const MethodEntry* entry = find_method(method);
  if (auto refusal = refusal_of(entry, method, params)) {
    spdlog::info("remote {} ({}): {} refused, local only", screen_name, screen_id, method);
    co_return error_answer(local_only_error(method, *refusal));
  }
  // The one decision a tablet signs before a call is a share's.
  if (entry && entry->tablet.use == TabletAccess::Use::signed_decision) {
    if (auto refused = check_tablet_share(core, ctx, params)) co_return error_answer(*refused);
  }
  ctx.repeated_params = std::move(repeated);
  // The tablet's own active workspace, as the call entry resolves it.
  std::optional<std::string> screen;
  if (ctx.caller) screen = ctx.caller->screen_id;
  // Must be set before dispatch and before the result is adjusted, because redacting the history
  // resolves connections through this ctx.
  ctx.workspace_scope = screen_workspace(core, screen);
  // params is moved from here, so every check that reads it has to come earlier.
  auto result = co_await dispatch(core, ctx, entry, method, std::move(params));
  if (!result) co_return error_answer(result.error());
  Json adjusted = adjust_tablet_result(core, ctx, method, std::move(*result));
  co_return GateResponse{200, gate_json(Json{{"result", std::move(adjusted)}})};
}

}  // namespace rz
