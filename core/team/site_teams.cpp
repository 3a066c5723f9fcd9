// Teams on the maker's site, and linking a team workspace to one.
#include "core/team/site_teams.h"

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/team/admin.h"
#include "core/team/cloud.h"
#include "core/team/team.h"
#include "core/workspace/edit.h"
#include "core/workspace/scope.h"
#include "seal/random.h"

namespace rz {
namespace {

RpcError no_team_id() {
  return RpcError::msg(ErrorCode::internal,
                       tr("Rivazeru 网站没有返回团队 id", "The Rivazeru site returned no team id"));
}

}  // namespace

// Each run of characters other than ASCII letters and digits becomes one "-", dropped at the start
// and end. "Käse & Brot" gives "k-se-brot" before the random part; a name written wholly in
// Chinese characters leaves nothing and takes "team".
std::string make_team_slug(std::string_view name) {
  const std::string lower = unicode_lower(name);
  std::string base;
  std::size_t pos = 0;
  while (pos < lower.size()) {
    const Utf8Step step = decode_utf8(lower, pos);
    // A step of length 0 still moves on by one byte, or the loop would never end.
    const std::size_t len = step.length == 0 ? 1 : step.length;
    // The range is checked before the cast: a code point such as 0x161 cut to a char would read as
    // "a".
    const bool alnum =
        step.valid && step.code_point < 0x80 && is_ascii_alnum(static_cast<char>(step.code_point));
    if (alnum) {
      base += static_cast<char>(step.code_point);
    } else if (!base.empty() && base.back() != '-') {
      base += '-';
    }
    pos += len;
  }
  // Cut before the trim, since the cut can leave a "-" as the 22nd character. The base is plain
  // ASCII here, so cutting by bytes splits no character.
  if (base.size() > 22) base.resize(22);
  while (!base.empty() && base.back() == '-') base.pop_back();
  if (base.size() < 2) base = "team";
  // Three random bytes make the six digits, so another call for the same name almost surely gives
  // another slug. The longest result is 22 + 1 + 6 = 29 characters.
  return base + "-" + hex_lower(seal::random_bytes(3));
}

Task<Result<Json>> create_site_team(CorePtr core, std::string name) {
  const std::string trimmed(trim_space(name));
  if (trimmed.empty()) {
    co_return fail(
        RpcError::msg(ErrorCode::bad_request, tr("请给团队起个名字", "Give the team a name")));
  }
  std::optional<std::string> slug;
  for (int attempt = 1;; ++attempt) {
    Json body = Json::object();
    body["name"] = trimmed;
    if (slug) body["slug"] = *slug;
    auto made = co_await site_team_request(core, "POST", "/api/teams", std::move(body));
    if (made) {
      if (auto session = co_await ensure_cloud_session(core); !session)
        co_return fail(std::move(session.error()));
      if (made->is_object() && made->contains("team")) co_return (*made)["team"];
      // An answer without a team is still a success, with null; team_link looks for the id itself
      // and reports when there is none.
      co_return Json(nullptr);
    }
    const bool retry =
        made.error().is(ErrorCode::slug_taken) || made.error().is(ErrorCode::bad_slug);
    // Other errors end the loop at once. A slug refused on attempt 4 is returned as the site's
    // error, so make_team_slug runs at most three times.
    if (!retry || attempt >= 4) co_return fail(std::move(made.error()));
    slug = make_team_slug(trimmed);
  }
}

bool site_role_can_manage(const Json& role) {
  return role == Json("owner") || role == Json("admin");
}

Task<Result<Json>> link_site_team(CorePtr core, std::string team_id) {
  auto team = co_await site_team_request(core, "GET", "/api/teams/" + url_encode(team_id));
  if (!team) co_return fail(std::move(team.error()));
  // Stays null unless the answer has a "me" object with a role, so an answer without one is
  // refused below.
  Json role;
  if (team->is_object()) {
    auto me = team->find("me");
    if (me != team->end() && me->is_object()) role = me->value("role", Json(nullptr));
  }
  if (!site_role_can_manage(role)) {
    co_return fail(
        RpcError::msg(ErrorCode::forbidden,
                      tr("只有这个团队的 Owner 或 Admin 能把 Rozuzover 工作区放进团队",
                         "Only the team's owners and admins can put a Rozuzover workspace in it")));
  }
  if (auto session = co_await ensure_cloud_session(core); !session)
    co_return fail(std::move(session.error()));
  co_return std::move(*team);
}

Result<void> require_workspace_admin(const Workspace& ws) {
  if (ws.team && ws.me.is_admin) return {};
  return fail(RpcError::msg(ErrorCode::forbidden,
                            tr("只有 Admin 可以做这件事", "Only Admins can do this")));
}

Task<Result<Json>> team_link(CorePtr core, Ctx ctx, std::optional<std::string> team_id,
                             std::optional<std::string> new_team) {
  {
    // A personal workspace is told so, not that its Admin is none.
    const Workspace before = workspace_copy(core, ctx);
    if (!before.team) co_return fail(personal_has_no_team());
    if (auto admin = require_workspace_admin(before); !admin)
      co_return fail(std::move(admin.error()));
  }
  // The sync may bring a link made on another computer, which is why the record is copied again
  // below. A failed sync doesn't stop the linking.
  auto first = co_await sync_team(core, ctx, false);
  (void)first;  // the link is checked on what this computer holds
  const Workspace ws = workspace_copy(core, ctx);
  if (!ws.team) co_return fail(personal_has_no_team());
  if (ws.team_id) {
    co_return fail(RpcError::msg(ErrorCode::already_linked,
                                 tr("这个工作区已经在 Rivazeru 网站的一个团队里了",
                                    "This workspace is already in a team on the Rivazeru site")));
  }
  std::string chosen;
  if (team_id) {
    chosen = *team_id;
  } else if (new_team) {
    auto made = co_await create_site_team(core, *new_team);
    if (!made) co_return fail(std::move(made.error()));
    const std::string* id = text_member_ptr(*made, "id");
    if (!id) co_return fail(no_team_id());
    chosen = *id;
  } else {
    co_return fail(RpcError::msg(ErrorCode::bad_request,
                                 tr("选一个团队，或者新建一个", "Pick a team, or make a new one")));
  }
  // A team just made goes through the same check as an existing one; the answer also supplies the
  // name kept below.
  auto site_team = co_await link_site_team(core, chosen);
  if (!site_team) co_return fail(std::move(site_team.error()));
  Json body = Json::object();
  body["teamId"] = chosen;
  // Sent before the cached record is edited, so a refusal by the cloud leaves the workspace
  // unlinked here.
  auto posted =
      co_await account_cloud(core)->call("POST", workspace_path(ws.id) + "/team", std::move(body));
  if (!posted) co_return fail(std::move(posted.error()));
  std::optional<std::string> team_name;
  if (site_team->is_object()) {
    auto t = site_team->find("team");
    if (t != site_team->end() && t->is_object()) {
      if (const std::string* n = text_member_ptr(*t, "name")) team_name = *n;
    }
  }
  auto cached = cached_workspace(core->spaces, ws.id);
  if (cached) {
    cached->edit([&](Workspace& w) {
      w.team_id = chosen;
      w.team_name = team_name;
    });
  }
  // `true` makes the sync skip the incremental fetch and ask for the whole document. Its result is
  // dropped because the cloud has already accepted the link.
  auto second = co_await sync_team(core, ctx, true);
  (void)second;
  emit_event(*core, ctx, "workspace", workspace_kind_view(workspace_copy(core, ctx)));
  Json answer = Json::object();
  answer["teamId"] = chosen;
  answer["teamName"] = team_name ? Json(*team_name) : Json(nullptr);
  answer["manageUrl"] = site_team_page_url(chosen);
  co_return answer;
}

}  // namespace rz
