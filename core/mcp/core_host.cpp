/*
 * Decides who the bearer of an MCP request is and what that caller may do. `authorize` settles
 * agent tokens, personal tokens and requests without a token through `authorize_request`, and
 * passes the rest to `authorize_oauth_token`. The principal that comes out is an identity only:
 * `call_tool` has `authorize_mcp_session` turn it into a `ToolCaller`, with its workspace and
 * permissions, before a tool runs. The `agent_only` flag, fixed when a host is made, selects the
 * kind of token it accepts.
 */
#include "core/mcp/core_host.h"

#include "base/lang.h"
#include "base/text.h"
#include "base/tool_names.h"
#include "core/access/access.h"
#include "core/access/grants.h"
#include "core/account/account.h"
#include "core/mcp/addresses.h"
#include "core/mcp/catalogue.h"
#include "core/mcp/lifecycle.h"
#include "core/mcp/mcp.h"
#include "core/mcp/oauth_authorize.h"
#include "core/mcp/tokens.h"
#include "core/mcp/tool_call.h"
#include "core/runtime/core.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"

namespace rz {

AuthRefusal mcp_unauthorized(bool advertise_metadata) {
  return AuthRefusal{401, "Unauthorized: missing or invalid Rozuzover token", std::nullopt,
                     advertise_metadata};
}

namespace {

// Carries neither an OAuth error code nor the metadata hint: it answers an unknown address, a
// token used at the wrong address and a core that is gone.
AuthRefusal forbidden_refusal(std::string message) {
  return AuthRefusal{403, std::move(message), std::nullopt, false};
}

AuthRefusal invalid_token_refusal(std::string message, bool advertise) {
  return AuthRefusal{401, std::move(message), "invalid_token", advertise};
}

// Keeps "no list" apart from "empty list": a missing or non-array member gives nothing, `[]` gives
// an empty vector. Elements that are not strings are dropped, so `["a", 3]` gives one entry and
// `[3]` an empty vector, not nothing.
std::optional<std::vector<std::string>> string_list(const Json& record, std::string_view key) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool is_team_workspace(const CorePtr& core, const std::string& id) {
  return workspace_snapshot(core->spaces, id)->team;
}

// Gives nothing for a null record or one without a string id, which callers treat as an unknown
// token.
std::optional<McpPrincipal> token_principal(std::shared_ptr<const Json> stored) {
  if (!stored) return std::nullopt;
  const Json& record = *stored;
  if (!record.contains("id") || !record["id"].is_string()) return std::nullopt;
  McpPrincipal p;
  p.id = record["id"].get<std::string>();
  p.name = text_member_or(record, "name", "MCP");
  p.kind = CallerKind::mcp;
  // Moved last. `record` refers to the object, not to the pointer, so the reads above need
  // `stored` to own it until here.
  p.record = std::move(stored);
  return p;
}

using AuthOutcome = std::expected<McpPrincipal, AuthRefusal>;

// The decision on the program's own tokens and on requests without one;
// none for a signed access token on the personal or a team address, which
// authorize_oauth_token decides.
std::optional<AuthOutcome> authorize_request(const CorePtr& core, bool agent_only, McpHost& host,
                                             McpTokenCache& tokens,
                                             const std::optional<std::string>& token,
                                             const RequestAddress& request) {
  // This branch decides each request itself, so `authorize` never gets to the OAuth step on an
  // agent-only host. A wrong path, a missing token and an expired session all get the same 401.
  if (agent_only) {
    if (request.path == "/mcp" && token) {
      if (auto p = host.authenticate(*token)) return *p;
    }
    return std::unexpected(mcp_unauthorized(false));
  }
  auto address = parse_mcp_address(request.path);
  if (!address) return std::unexpected(forbidden_refusal("not found"));
  // Only personal and team addresses lead to the OAuth check at the end, so the plain address does
  // not advertise metadata.
  const bool advertise = address->kind != McpAddress::Kind::plain;
  // A team address that resolves to no workspace here is a 404 only with an account record present
  // and no token of the program's own. Otherwise the ordinary checks below answer; without a
  // token, that is a 401 with metadata.
  if (address->kind == McpAddress::Kind::team && !address_workspace(core, *address)) {
    // The first four characters, `tlm_`, are common to the personal and the agent prefix, so both
    // kinds skip the 404.
    bool own_kind = token && token->starts_with(kPersonalTokenPrefix.substr(0, 4));
    if (!own_kind && load_account_record(*core)) {
      return std::unexpected(AuthRefusal{404,
                                         tr("这台电脑的 Rozuzover 里没有这个团队",
                                            "This team isn't in Rozuzover on this computer"),
                                         std::nullopt, false});
    }
  }
  if (!token) return std::unexpected(mcp_unauthorized(advertise));
  if (token->size() >= 8 && token->starts_with(kPersonalTokenPrefix)) {
    auto record = lookup_mcp_token(*core, *token, &tokens, core->blocking);
    // Passed as a copy, because the record is read again below. A principal also proves that
    // `record` is not null.
    auto principal = token_principal(record);
    if (!principal) {
      return std::unexpected(
          invalid_token_refusal("Unauthorized: missing or invalid Rozuzover token", advertise));
    }
    const std::string ws = text_member_or(*record, "workspaceId");
    // A record without a kind counts as `mcp`; only `cli` is treated differently below.
    const std::string kind = text_member_or(*record, "kind", "mcp");
    const bool personal = is_personal_id(ws);
    const auto foreign = forbidden_refusal(
        tr("这个 token 不是这个地址的：在 设置 → MCP 里看每个工作区的地址",
           "This token isn't for this address: see each workspace's address in Settings → MCP"));
    // A lambda, so that the snapshot is read only when this refusal is due. The address in the
    // message is that of the token's own workspace, not of the one requested, on the host the
    // client used.
    auto team_token_refusal = [&] {
      const auto version = workspace_snapshot(core->spaces, ws);
      const std::string segment = team_address_segment(*version);
      const std::string name = workspace_display_name(*version);
      std::string url = request.base_url + "/mcp/t/" + segment;
      const std::string site(kSiteDomain);
      return forbidden_refusal(
          tr("团队不再用个人 token：在 Claude Code 里连接 " + url + "（这个地址通过 " + site +
                 " 为 " + name + " 授权），再到 设置 → MCP 吊销这个 token",
             "Teams no longer use personal tokens: connect to " + url +
                 " (this address is "
                 "authorized for " +
                 name + " through " + site + "), then revoke this token in Settings → MCP"));
    };
    // Off the team addresses, a token of a personal workspace passes on the plain and the personal
    // address alike. A team's token is refused on both, with a message that depends on its kind.
    if (address->kind != McpAddress::Kind::team) {
      if (personal) return *principal;
      if (kind == "cli") return std::unexpected(foreign);
      return std::unexpected(team_token_refusal());
    }
    if (personal) return std::unexpected(foreign);
    if (kind != "cli") return std::unexpected(team_token_refusal());
    // On a team address only a `cli` token of that same team passes. An address that resolved to
    // no workspace compares unequal to any id, so it ends in the refusal below.
    if (address_workspace(core, *address) == ws) return *principal;
    return std::unexpected(foreign);
  }
  if (address->kind == McpAddress::Kind::plain) {
    return std::unexpected(
        invalid_token_refusal("Unauthorized: missing or invalid Rozuzover token", false));
  }
  // A signed access token of an outside application (an agent-session
  // token presented here ends there too, and is refused).
  return std::nullopt;
}

// Holds the core weakly because the core's record holds the servers and they are given this host:
// a strong pointer would close an ownership cycle.
class CoreMcpHost : public McpHost {
 public:
  CoreMcpHost(std::weak_ptr<Core> core, bool agent_only)
      : core_(std::move(core)), agent_only_(agent_only) {}

  // The shell check comes first here and in `offers_tool`. Change the two together, since
  // `McpHost` promises that they agree.
  std::vector<ToolDef> list_tools(const McpPrincipal& principal) override {
    if (shell_session(principal)) return {bash_tool_schema()};
    return mcp_tool_catalogue(principal.kind == CallerKind::agent);
  }

  // The catalogue's own rule, read from the tool's row instead of a list
  // made with every tool's schema.
  bool offers_tool(const McpPrincipal& principal, std::string_view name) override {
    if (shell_session(principal)) return name == tool_name::bash;
    return mcp_tool_in_catalogue(name, principal.kind == CallerKind::agent);
  }

  Task<Result<Json>> call_tool(McpPrincipal principal, std::string name, Json args,
                               std::shared_ptr<GiveUpAnswer> give_up,
                               std::shared_ptr<AfterAnswer> after_answer) override {
    // The strong pointer lives in the coroutine's frame, so the core stays alive until the call
    // has finished.
    auto core = core_.lock();
    if (!core) co_return fail(RpcError::msg(ErrorCode::unavailable, "Rozuzover is shutting down"));
    // The caller is rebuilt at each call, so an agent session dropped or a grant revoked after
    // `authorize` is refused here.
    auto caller = authorize_mcp_session(core, principal);
    if (!caller) co_return fail(caller.error());
    // Named first: g++ 12 mis-destroys a braced temporary made inside a
    // co_await as a coroutine's argument.
    Ctx ctx = Ctx::background();
    ctx.give_up = std::move(give_up);
    ctx.after_answer = std::move(after_answer);
    co_return co_await call_mcp_tool(core, std::move(ctx), std::move(*caller), std::move(name),
                                     std::move(args));
  }

  // Checks the token alone, not the address it came to; on the public host that is the work of
  // `authorize_request`.
  std::optional<McpPrincipal> authenticate(const std::string& token) override {
    auto core = core_.lock();
    if (!core || token.size() < 8) return std::nullopt;
    if (!agent_only_) {
      if (!token.starts_with(kPersonalTokenPrefix)) return std::nullopt;
      return token_principal(lookup_mcp_token(*core, token, &tokens_, core->blocking));
    }
    if (!token.starts_with(kAgentTokenPrefix)) return std::nullopt;
    auto caller = find_agent_session(*core, token);
    if (!caller) return std::nullopt;
    McpPrincipal p;
    // The session token itself serves as the id, because `authorize_mcp_session` and
    // `shell_session` look the session up by it.
    p.id = token;
    p.name = "Agent";
    p.tab = caller->tab;
    p.kind = CallerKind::agent;
    return p;
  }

  Task<std::expected<McpPrincipal, AuthRefusal>> authorize(std::optional<std::string> token,
                                                           RequestAddress request) override {
    auto core = core_.lock();
    if (!core) co_return std::unexpected(forbidden_refusal("Rozuzover is shutting down"));
    if (auto decided = authorize_request(core, agent_only_, *this, tokens_, token, request)) {
      co_return std::move(*decided);
    }
    // Both dereferences rely on `authorize_request`: it leaves a request undecided only after the
    // path has parsed and a token was present.
    McpAddress address = *parse_mcp_address(request.path);
    std::string bearer = *token;
    co_return co_await authorize_oauth_token(core, std::move(request), std::move(address),
                                             std::move(bearer));
  }

  std::optional<Json> protected_resource(const RequestAddress& request) override {
    auto core = core_.lock();
    if (!core || agent_only_) return std::nullopt;
    return protected_resource_document(core, request.base_url, request.path);
  }

 private:
  // An in-app agent session that runs through Claude Code is offered the
  // sandboxed shell alone.
  bool shell_session(const McpPrincipal& principal) const {
    if (principal.kind != CallerKind::agent) return false;
    auto core = core_.lock();
    return core && is_shell_session(*core, principal.id);
  }

  std::weak_ptr<Core> core_;
  bool agent_only_;
  // One cache per host. Each start of the public server makes a new host, so it begins empty.
  McpTokenCache tokens_;
};

}  // namespace

// Tells three identities apart: an agent session by its kind, an outside application by the
// `grant:` prefix of its id, and otherwise a stored token. An agent gets the caller registered
// with its session; the other two are built from their records.
Result<ToolCaller> authorize_mcp_session(const CorePtr& core, const McpPrincipal& principal) {
  if (principal.kind == CallerKind::agent) {
    if (auto caller = find_agent_session(*core, principal.id)) return *caller;
    return fail(RpcError::msg(ErrorCode::forbidden, "agent session expired"));
  }
  if (principal.id.starts_with("grant:")) {
    // `grant:` is six characters long, so `grant:ab12` gives `ab12`.
    const std::string grant_id = principal.id.substr(6);
    // One answer for a missing grant, a grant not in the state `allowed` and a workspace not
    // usable here.
    auto revoked = RpcError::msg(
        ErrorCode::forbidden,
        tr("这个应用在这台电脑上的授权已撤销", "This app's access on this computer was revoked"));
    auto found = load_mcp_grant(*core, grant_id);
    if (!found || text_member_or(*found, "state") != "allowed") return fail(revoked);
    const Json& grant = *found;
    const std::string ws = text_member_or(grant, "workspaceId");
    if (!workspace_usable_here(core, ws)) return fail(revoked);
    bool write_scope = false;
    if (principal.scope) {
      std::string_view scope = *principal.scope;
      std::size_t i = 0;
      // Compares whole words between whitespace. In `read rozuzover:write` the first word ends at
      // 4 and the second spans 5 to 20 and matches; `rozuzover:writer` would not. Trailing spaces
      // only yield an empty word.
      while (i < scope.size()) {
        while (i < scope.size() && is_ascii_space(scope[i])) ++i;
        std::size_t j = i;
        while (j < scope.size() && !is_ascii_space(scope[j])) ++j;
        if (scope.substr(i, j - i) == "rozuzover:write") write_scope = true;
        i = j;
      }
    }
    ToolCaller c;
    c.workspace = ws;
    c.name = text_member_or(grant, "clientName", "MCP");
    c.env_ids = string_list(grant, "envIds");
    c.grant_id = grant_id;
    c.token_id = principal.id;
    c.shared_only = is_team_workspace(core, ws);
    // Either side alone makes the caller read-only: a scope that is absent or lacks the write
    // word, or the grant's own flag.
    c.read_only = !write_scope || member_true(grant, "readOnly");
    c.auto_approve_writes = member_true(grant, "autoApproveWrites");
    c.mcp = true;
    return c;
  }
  // Declared outside the `if` because `record` may point into it until the function returns.
  std::optional<Json> loaded;
  if (!principal.record) loaded = load_mcp_token(*core, principal.id);
  // A record carried by the principal is used as it stands; the store is read only for a principal
  // without one.
  const Json* record = principal.record ? principal.record.get() : loaded ? &*loaded : nullptr;
  if (!record) return fail(RpcError::msg(ErrorCode::forbidden, "token revoked"));
  const std::string ws = text_member_or(*record, "workspaceId");
  // Asked again here because the signed-in account may have changed since the request was
  // accepted.
  if (!workspace_usable_here(core, ws)) {
    return fail(RpcError::msg(ErrorCode::forbidden,
                              tr("这个 token 的工作区不在这台电脑当前登录的账号下",
                                 "This token's workspace isn't one of the account signed in to "
                                 "Rozuzover here")));
  }
  const bool team = is_team_workspace(core, ws);
  // The same rule as in `authorize_request`, where only `cli` tokens reach a team. A missing kind
  // reads as empty here and is refused too.
  if (team && text_member_or(*record, "kind") != "cli") {
    return fail(RpcError::msg(ErrorCode::forbidden,
                              tr("团队不再用个人 token：在 设置 → MCP 里用这个团队的 OAuth 地址",
                                 "Teams no longer use personal tokens: use this team's OAuth "
                                 "address from Settings → MCP")));
  }
  ToolCaller c;
  c.workspace = ws;
  c.name = text_member_or(*record, "name", "MCP");
  c.env_ids = string_list(*record, "envIds");
  c.token_id = principal.id;
  c.shared_only = team;
  // A stored token has no scope to weigh, so its flag alone decides, unlike a grant.
  c.read_only = member_true(*record, "readOnly");
  c.auto_approve_writes = member_true(*record, "autoApproveWrites");
  c.mcp = true;
  return c;
}

std::shared_ptr<McpHost> make_core_mcp_host(const CorePtr& core, bool agent_only) {
  return std::make_shared<CoreMcpHost>(core, agent_only);
}

}  // namespace rz
