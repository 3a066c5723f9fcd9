// The team's audit log through the windowless host, as a real process
// against the maker-site peer: listed with a filter, exported to a path and
// inline, and refused for a share in the personal workspace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "desktop/tests/host_process.h"
#include "seal/base64.h"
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

TEST(AuditHeadless, ListsAndExportsTheTeamsAuditLog) {
  if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
  maker_site_call("/_peer/reset", Json::object());
  maker_site_call("/_peer/signin", Json{{"mode", "normal"},
                                        {"token", "acct-h"},
                                        {"sub", "u-h"},
                                        {"user", {{"name", "Hu"}, {"email", "hu@example.com"}}}});
  TempDir dir, bin;
  HostProcess host(headless_args(dir.path() / "data"),
                   {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SITE=" + maker_site().base(),
                    "ROZUZOVER_CLOUD=" + maker_site().base(), browser_on_path(bin)});
  host.call("app.locale", Json{{"lang", "en"}});

  // The personal workspace: an empty log and no share.
  Json empty = result_of(host.call("team.audit"));
  EXPECT_EQ(to_text(empty), R"({"records":[],"more":false})");

  ASSERT_EQ(result_of(host.call("account.signIn"))["signedIn"], true);
  // A team this computer made, so that it is its Admin.
  Json made = result_of(host.call("ws.createTeam", Json{{"name", "Ops"}}));
  const std::string ws = made["workspace"].value("id", "");
  ASSERT_FALSE(ws.empty()) << to_text(made);
  // Records sealed with a team key this computer never received.
  Json records = Json::parse(R"({"records": [
      {"id": "r1", "at": "2026-12-01T10:00:01+00:00", "memberEmail": "hu@example.com",
       "envId": "e1", "envName": "Prod", "connName": "orders", "source": "mcp",
       "result": "rejected", "reason": null, "rows": null, "kind": "write",
       "stmtSealed": "AQ", "teamEpoch": 7},
      {"id": "r2", "at": "2026-12-01T10:00:02+00:00", "memberEmail": "hu@example.com",
       "envId": "e1", "envName": "Prod", "connName": "=cmd|x", "source": "ui",
       "result": "ok", "reason": null, "rows": 4, "kind": "read",
       "stmtSealed": "AQ", "teamEpoch": 7}]})");
  records["id"] = ws;
  maker_site_call("/_peer_team/audit", records);

  Json listed = result_of(host.call("team.audit", Json{{"filter", {{"source", "mcp"}}}}));
  ASSERT_EQ(listed["records"].size(), 1u) << to_text(listed);
  EXPECT_EQ(listed["records"][0]["id"], "r1");
  EXPECT_EQ(listed["records"][0]["statement"],
            "(this device doesn't hold that team key — can't decrypt)");

  const auto path = dir.path() / "audit.csv";
  Json exported = result_of(host.call("team.audit.export", Json{{"path", path.string()}}));
  EXPECT_EQ(exported["rows"], 2);
  EXPECT_EQ(exported["truncated"], false);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The connection name a spreadsheet would run as a formula is disarmed.
  EXPECT_NE(text.str().find(",'=cmd|x,"), std::string::npos) << text.str();

  Json inline_file = result_of(host.call("team.audit.export", Json{{"inline", true}}));
  EXPECT_EQ(inline_file["rows"], 2);
  auto bytes = seal::decode_base64_std(inline_file["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), text.str());

  Json missing = host.call("conn.shareInfo", Json{{"id", "c-none"}});
  EXPECT_EQ(missing["error"]["code"], "not_found") << to_text(missing);
}

}  // namespace
}  // namespace rz
