// Team administration through the windowless host, as a real process
// against the maker-site peer: a signed-in person makes a team workspace
// with a new site team, reviews and confirms its role policy, edits roles
// and settings, invites someone, and leaves again.
#include <gtest/gtest.h>

#include "base/json.h"
#include "desktop/tests/host_process.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

using testing::browser_on_path;
using testing::headless_args;
using testing::HostProcess;
using testing::maker_site;
using testing::maker_site_call;
using testing::result_of;
using testing::TempDir;

TEST(TeamAdminHeadless, CreatesReviewsEditsInvitesAndLeaves) {
  if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
  maker_site_call("/_peer/reset", Json::object());
  maker_site_call("/_peer/signin",
                  Json{{"mode", "normal"},
                       {"token", "acct-t"},
                       {"sub", "u-t"},
                       {"user", {{"name", "Tess"}, {"email", "tess@example.com"}}}});
  maker_site_call("/_peer_team/user", Json{{"sub", "u-t"}, {"email", "tess@example.com"}});
  TempDir dir, bin;
  HostProcess host(headless_args(dir.path() / "data"),
                   {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SITE=" + maker_site().base(),
                    "ROZUZOVER_CLOUD=" + maker_site().base(), browser_on_path(bin)});

  // Signed out, a team cannot be made.
  Json early = host.call("ws.createTeam", Json{{"name", "Crew"}});
  EXPECT_EQ(early["error"]["code"], "signed_out") << to_text(early);
  result_of(host.call("account.signIn"));

  Json created = result_of(host.call("ws.createTeam", Json{{"name", " Crew "}, {"newTeam", true}}));
  ASSERT_TRUE(created["recoveryCode"].is_string()) << to_text(created);
  EXPECT_EQ(created["recoveryCode"].get<std::string>().size(), 32u);
  EXPECT_EQ(created["workspace"]["name"], "Crew");
  const std::string ws_id = created["workspace"]["id"];

  // The first policy waits for the Admin's review; a stale digest is
  // refused, the reviewed one confirmed.
  Json review = result_of(host.call("team.policy"));
  if (review["state"] == "review") {
    Json stale = host.call("team.policyConfirm", Json{{"digest", std::string(64, 'a')}});
    EXPECT_EQ(stale["error"]["code"], "conflict") << to_text(stale);
    Json ok = result_of(host.call("team.policyConfirm", Json{{"digest", review["digest"]}}));
    EXPECT_EQ(ok["state"], "ok");
  }
  EXPECT_EQ(result_of(host.call("team.policy"))["state"], "ok");

  Json role = result_of(host.call("team.roles.save", Json{{"role", {{"name", "Dev"}}}}));
  ASSERT_TRUE(role.is_object()) << to_text(role);
  EXPECT_EQ(role["name"], "Dev");
  Json roles = result_of(host.call("team.roles"));
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(roles[0]["builtin"], true);
  Json builtin = host.call("team.roles.save", Json{{"role", {{"id", "admin"}, {"name", "Boss"}}}});
  EXPECT_EQ(builtin["error"]["code"], "forbidden");

  Json settings = result_of(host.call("team.settings.save", Json{{"settings", {{"audit", true}}}}));
  EXPECT_EQ(settings["audit"], true);
  EXPECT_EQ(settings["maxRows"], 10000);

  Json invited = result_of(
      host.call("team.invite", Json{{"email", "Sam@Example.com"}, {"roleId", role["id"]}}));
  EXPECT_EQ(invited["email"], "sam@example.com");
  Json members = result_of(host.call("team.members"));
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0]["isMe"], true);

  // Made with a new site team, the workspace is linked once only.
  Json again = host.call("team.link", Json{{"newTeam", "Other"}});
  EXPECT_EQ(again["error"]["code"], "already_linked") << to_text(again);

  result_of(host.call("team.leave"));
  Json list = result_of(host.call("ws.list"));
  for (const auto& w : list) EXPECT_NE(w["id"], ws_id);
  Json personal = host.call("team.leave");
  EXPECT_EQ(personal["error"]["code"], "bad_request");
}

}  // namespace
}  // namespace rz
