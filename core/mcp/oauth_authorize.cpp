// The authorization of signed access tokens: verification, the account and
// workspace the token is for, and the application's grant or consent.
#include "core/mcp/oauth_authorize.h"

#include "base/lang.h"
#include "base/text.h"
#include "core/access/access.h"
#include "core/access/consent.h"
#include "core/access/grants.h"
#include "core/access/site_get.h"
#include "core/access/token_verify.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"

namespace rz {
namespace {

using Outcome = std::expected<McpPrincipal, AuthRefusal>;

// The token itself verified, but its bearer may not come in here: status 403, with no OAuth error
// code. Used for a wrong account, an unknown team, and a grant that is denied, unanswered or gone.
AuthRefusal forbidden(std::string message) {
  return AuthRefusal{403, std::move(message), std::nullopt, false};
}

// Status 401 with the OAuth code "invalid_token", for a token that passed verification but can't
// be used any more: its site grant has ended or it names no application.
AuthRefusal invalid_token(std::string message) {
  return AuthRefusal{401, std::move(message), "invalid_token", true};
}

// Text of nothing but spaces counts as missing, so it never becomes an application's name or
// install label.
bool blank(std::string_view s) { return trim_space(s).empty(); }

// The name stored with the grant wins; one without a "clientName" falls back to the name derived
// from the client id.
std::string grant_name(const Json& grant, const std::string& client_id) {
  if (auto n = text_member(grant, "clientName")) return *n;
  return app_name_from_client_id(client_id);
}

// The name the site knows the application by, when the token names a
// site grant and the account is signed in; the host of the client id else.
Task<std::string> new_app_name(CorePtr core, std::optional<std::string> site_grant,
                               std::string client_id) {
  auto fallback = app_name_from_client_id(client_id);
  auto token = signed_in_token(*core);
  if (!site_grant || !token) co_return fallback;
  // Trailing slashes go first, so that the path appended below doesn't start with a double slash.
  std::string base = site_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The lambda owns copies of the URL and the token, so the blocking call depends on nothing in
  // this coroutine's frame.
  auto ask = [url = base + "/api/oauth/grants?product=rozuzover", bearer = *token] {
    return site_request("GET", url, bearer, std::chrono::seconds(5));
  };
  auto answer = co_await run_blocking(core->blocking, std::move(ask));
  // The name is only for display: no answer, a status outside 200 to 299 or a body that isn't JSON
  // gives the fallback and never stops the authorization.
  if (!answer || answer->status < 200 || answer->status > 299) co_return fallback;
  auto listing = parse_json(answer->body);
  if (!listing) co_return fallback;
  co_return app_name_from_site_grants(*listing, *site_grant).value_or(fallback);
}

}  // namespace

std::optional<std::string> app_name_from_site_grants(const Json& listing,
                                                     const std::string& site_grant_id) {
  const Json* list = nullptr;
  if (listing.is_object()) {
    if (auto it = listing.find("grants"); it != listing.end() && it->is_array()) list = &*it;
  }
  // The bare array is tried only when there is no "grants" array; with neither form there is no
  // name to find.
  if (!list && listing.is_array()) list = &listing;
  if (!list) return std::nullopt;
  for (const Json& entry : *list) {
    // An entry without an "id" gives an empty optional, which never equals the wanted id. The
    // first matching entry decides: if its app or name is unusable the search ends there.
    if (!entry.is_object() || text_member(entry, "id") != site_grant_id) continue;
    auto app = entry.find("app");
    if (app == entry.end() || !app->is_object()) return std::nullopt;
    auto name = text_member(*app, "name");
    if (!name || blank(*name)) return std::nullopt;
    auto install = text_member(entry, "install");
    // An app "Notes" with install "Laptop" becomes "Notes (Laptop)"; a blank install leaves just
    // "Notes".
    if (install && !blank(*install)) return *name + " (" + *install + ")";
    return name;
  }
  return std::nullopt;
}

// Each check returns its refusal at once, and the claims are read only after the verdict is valid.
// The cheap local checks come first; the site request and the wait for a person are reached only
// by an application without a grant for this workspace.
Task<Outcome> authorize_oauth_token(CorePtr core, RequestAddress request, McpAddress address,
                                    std::string token) {
  // The space stays unset unless the address is a personal or a team one; a team address passes
  // its own segment as the space the token must be for.
  TokenAddress where{request.path, request.base_url, request.port, std::nullopt};
  if (address.kind == McpAddress::Kind::personal) where.space = "personal";
  if (address.kind == McpAddress::Kind::team) where.space = address.segment;
  TokenVerdict verdict = co_await verify_token_with_keys(core, *core->jwks, token, where);
  if (verdict.kind != TokenVerdict::Kind::valid) {
    const TokenRefusal& r = verdict.refusal;
    co_return std::unexpected(AuthRefusal{r.status, r.message, r.error, true});
  }
  const Json& claims = verdict.claims;
  const std::string scope = text_member(claims, "scope").value_or("");

  auto account = load_account_record(*core);
  // A record with an empty user id counts as signed out. Otherwise a token with an empty "sub"
  // would match it in the comparison below.
  if (!account || account->user_id.empty()) {
    co_return std::unexpected(
        forbidden(tr("Rozuzover 在这台电脑上没有登录 Rivazeru 账号",
                     "Rozuzover isn't signed in to a Rivazeru account on this computer")));
  }
  if (text_member(claims, "sub") != account->user_id) {
    co_return std::unexpected(
        forbidden(tr("这个令牌属于另一个 Rivazeru 账号",
                     "This token is for another Rivazeru account than the one signed in to "
                     "Rozuzover")));
  }
  auto ws_id = address_workspace(core, address);
  if (!ws_id) {
    co_return std::unexpected(
        forbidden(tr("这台电脑上没有这个团队", "This team isn't on this computer's Rozuzover")));
  }
  const auto site_grant = text_member(claims, "grant_id");
  // Checked before the local grant is looked up, so an allowed grant stored here can't revive a
  // connection that was ended on the site.
  if (site_grant_ended(*core, site_grant)) {
    co_return std::unexpected(invalid_token("This connection was disconnected on " +
                                            std::string(kMakerDomain) + ": connect the app again"));
  }
  const std::string client_id = text_member(claims, "client_id").value_or("");
  if (client_id.empty()) co_return std::unexpected(invalid_token("The token names no app"));

  const std::string ws_name = workspace_display_name(*workspace_snapshot(core->spaces, *ws_id));

  std::string grant_id;
  if (auto grant = find_mcp_grant(*core, client_id, *ws_id)) {
    const std::string name = grant_name(*grant, client_id);
    // Any state but "allowed", a missing one included, is refused without raising a new consent
    // request.
    if (text_member(*grant, "state") != "allowed") {
      co_return std::unexpected(
          forbidden(tr("在这台电脑上拒绝过「" + name + "」使用 " + ws_name +
                           "：要允许，到 Rozuzover → 设置 → MCP",
                       name + " was denied " + ws_name +
                           " on this computer: allow it in Rozuzover → Settings → MCP")));
    }
    grant_id = text_member(*grant, "id").value_or("");
  } else {
    std::string name = co_await new_app_name(core, site_grant, client_id);
    ConsentWaiter waiter = raise_consent(core, *consents_of(*core), client_id, name, *ws_id);
    auto wait = consents_of(*core)->answer_wait;
    ConsentAnswer answer = co_await wait_for_consent(waiter, wait);
    // Nothing is granted on a timeout. The next connection starts over at find_mcp_grant and
    // passes without a wait if an allowed grant has been stored by then.
    if (answer == ConsentAnswer::timed_out) {
      co_return std::unexpected(
          forbidden(tr("在等你在这台电脑的 Rozuzover 里允许「" + name + "」使用 " + ws_name +
                           "：允许后再连接一次",
                       "Waiting for you to allow " + name + " to use " + ws_name +
                           " in Rozuzover on this computer — allow it there, then connect again")));
    }
    if (answer == ConsentAnswer::refused) {
      co_return std::unexpected(
          forbidden(tr("在这台电脑上没有允许「" + name + "」使用 " + ws_name,
                       name + " wasn't allowed to use " + ws_name + " on this computer")));
    }
    // The answer carries no grant id, so the grant is read back; it may have been removed between
    // the answer and this lookup.
    auto stored = find_mcp_grant(*core, client_id, *ws_id);
    auto id = stored ? text_member(*stored, "id") : std::nullopt;
    if (!id) co_return std::unexpected(forbidden("The grant went away"));
    grant_id = *id;
  }

  // A targeted update of a row that is still there and still allowed: a
  // grant revoked or denied meanwhile stays so.
  (void)record_grant_use(*core, grant_id, site_grant);

  McpPrincipal principal;
  principal.id = "grant:" + grant_id;
  auto current = load_mcp_grant(*core, grant_id);
  principal.name = current ? grant_name(*current, client_id) : app_name_from_client_id(client_id);
  principal.scope = scope;
  principal.kind = CallerKind::mcp;
  co_return principal;
}

}  // namespace rz
