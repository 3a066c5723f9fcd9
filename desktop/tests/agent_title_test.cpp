// Tab titles end to end: the windowless host answers tabs.title from the
// statement alone when no model is there, and from the scope's custom model
// (the scripted Messages API peer) once one is chosen, with the
// statement's values left out of what the model sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "agent/tests/support.h"
#include "base/json.h"
#include "desktop/tests/agent_proc.h"
#include "desktop/tests/host_process.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::host_binary;
using rz::testing::Proc;

TEST(AgentHeadless, TabTitlesFromTheStatementAndFromACustomModel) {
  rz::testing::TempDir data("rz-title");
  auto peer = rz::testing::start_messages_peer();
  if (!peer) RZ_MISSING_PEER(rz::testing::kMessagesPeerText);
  ASSERT_FALSE(peer->base.empty());
  fs::path host = host_binary();
  std::vector<std::string> args = {"--headless", "--data-dir", data.path().string()};
  {
    Proc p(host, args);
    ASSERT_TRUE(p.child);
    p.call(1, "app.locale", Json{{"lang", "en"}});
    EXPECT_EQ(p.call(2, "tabs.title", Json{{"stmt", "SELECT * FROM orders"}})["result"].dump(),
              R"({"title":"SELECT * FROM o…"})");
    EXPECT_EQ(p.call(3, "tabs.title",
                     Json{{"stmt", "  select\n  *\nfrom t  "}, {"context", 5}})["result"]["title"],
              "select * from t");
    Json missing = p.call(4, "tabs.title", Json::object());
    EXPECT_EQ(missing["error"]["code"], "bad_request");
    EXPECT_EQ(missing["error"]["message"], "missing stmt");
    EXPECT_EQ(p.finish(), 0);
  }

  const std::string base = peer->base;
  // The scope's choice is a custom model on the peer (its key left empty).
  std::string sql =
      "INSERT INTO custom_models (id, data) VALUES ('m1', '{\"id\":\"m1\",\"baseUrl\":\"" + base +
      "\",\"model\":\"echo\"}'); INSERT INTO kv (k, v) VALUES "
      "('agent_choice:personal', '{\"kind\":\"custom\",\"id\":\"m1\"}');";
  std::string cmd = "sqlite3 '" + (data.path() / "rozuzover.sqlite").string() + "' \"" +
                    std::regex_replace(sql, std::regex("\""), "\\\"") + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  {
    Proc p(host, args);
    Json got =
        p.call(1, "tabs.title",
               Json{{"stmt", "select * from users where email = 'a@b.c'"}, {"context", "crm"}});
    EXPECT_EQ(got["result"]["title"], "Hello from the p") << got.dump();
    EXPECT_EQ(p.finish(), 0);
  }
  Proc seen("/usr/bin/curl", {"-s", base + "/_peer/requests"});
  auto reqs = parse_json(seen.line());
  ASSERT_TRUE(reqs && reqs->size() == 1u);
  std::string sent = (*reqs)[0]["body"]["messages"][0]["content"];
  EXPECT_EQ(sent.rfind("Name this tab:\n\ncrm\nselect * from users where email = ", 0), 0u) << sent;
  EXPECT_EQ(sent.find("a@b.c"), std::string::npos);
}

}  // namespace
}  // namespace rz
