// The maker account and the workspace list through the windowless host, as
// a real process against the maker-site peer; the browser's step of the
// sign-in is an opener on PATH that follows the sign-in address.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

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

std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["id"].get<std::string>());
  return out;
}

TEST(AccountHeadless, SignsInListsSwitchesAndRenames) {
  if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
  maker_site_call("/_peer/reset", Json::object());
  maker_site_call("/_peer/signin", Json{{"mode", "normal"},
                                        {"token", "acct-h"},
                                        {"sub", "u-h"},
                                        {"user", {{"name", "Hu"}, {"email", "hu@example.com"}}}});
  maker_site_call("/_peer/workspaces", Json::parse(R"([
      {"id": "w1", "name": "Ops", "isAdmin": true, "roleId": "r1", "memberId": "m1",
       "role": "Admin", "canExport": true, "memberCount": 12},
      {"id": ""}, {"id": "personal"}, {"name": "no id"}])"));
  // The cloud holds w1's team document, with this account as its Admin.
  maker_site_call("/_peer_team/workspace", Json::parse(R"({
      "id": "w1", "version": 1, "workspace": {"name": "Ops"},
      "roles": [{"id": "r1", "name": "Admin", "builtin": true}],
      "members": [{"id": "m1", "userId": "u-h", "email": "hu@example.com", "roleId": "r1",
                   "status": "active"}],
      "envs": [], "objects": []})"));
  TempDir dir, bin;
  HostProcess host(headless_args(dir.path() / "data"),
                   {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SITE=" + maker_site().base(),
                    "ROZUZOVER_CLOUD=" + maker_site().base(), browser_on_path(bin)});

  // Signed out: only this computer's own workspace.
  Json before = result_of(host.call("ws.list"));
  EXPECT_EQ(ids_of(before), std::vector<std::string>{"personal"});

  Json state = result_of(host.call("account.signIn"));
  EXPECT_EQ(state["signedIn"], true);
  EXPECT_EQ(state["name"], "Hu");

  Json list = result_of(host.call("ws.list"));
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"personal:u-h", "w1"}));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["active"], true);
  EXPECT_EQ(list[1]["kind"], "team");
  EXPECT_EQ(list[1]["memberCount"], 12);
  // The cloud calls this account w1's Admin; nothing this computer verified
  // names its role yet.
  EXPECT_EQ(list[1]["role"], "\u2014");
  EXPECT_EQ(list[1]["isAdmin"], false);

  Json tree = result_of(host.call("ws.switch", Json{{"id", "w1"}}));
  EXPECT_TRUE(tree.contains("envs")) << to_text(tree);
  Json after = result_of(host.call("ws.list"));
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["active"], true);

  // So it renames no team on the cloud's word alone; a team it made itself,
  // whose roles it signed, it renames.
  Json refused = host.call("ws.rename", Json{{"name", "Ops 2"}});
  EXPECT_EQ(refused["error"]["code"], "forbidden") << to_text(refused);
  Json made = result_of(host.call("ws.createTeam", Json{{"name", "Crew"}}));
  const std::string crew = made["workspace"].value("id", "");
  Json renamed = result_of(host.call("ws.rename", Json{{"name", "  Ops 2\u3000"}}));
  EXPECT_EQ(renamed["name"], "Ops 2");
  auto patched = parse_json(maker_site_call("/_peer/state?key=patched"));
  ASSERT_TRUE(patched);
  EXPECT_EQ((*patched)["value"], (Json::array({{{"id", crew}, {"name", "Ops 2"}}})));

  Json blank = host.call("ws.rename", Json{{"name", " \t "}});
  EXPECT_EQ(blank["error"]["code"], "bad_request");
  Json other = host.call("ws.switch", Json{{"id", "personal:someone-else"}});
  EXPECT_TRUE(other.contains("error")) << to_text(other);

  // Back on the account's own workspace, renamed locally only.
  result_of(host.call("ws.switch", Json{{"id", "personal:u-h"}}));
  Json mine = result_of(host.call("ws.rename", Json{{"name", "Mine"}}));
  EXPECT_EQ(mine["name"], "Mine");
  Json synced = result_of(host.call("sync.now"));
  EXPECT_EQ(synced["changed"], false);
  EXPECT_EQ(synced["at"].get<std::string>().size(), 24u);
}

}  // namespace
}  // namespace rz
