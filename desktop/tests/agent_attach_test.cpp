// Attachments end to end: agent.send through the windowless host with
// files attached reaches the Messages API peer with the files' blocks in
// the request, and the stored message keeps their display records.
#include <gtest/gtest.h>

#include "agent/tests/support.h"
#include "base/json.h"
#include "base/text.h"
#include "core/tests/workbook_fixtures.h"
#include "desktop/tests/agent_proc.h"
#include "desktop/tests/host_process.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::Proc;

TEST(AgentAttachHeadless, AttachedFilesReachTheModelAndTheStoredMessage) {
  auto peer = rz::testing::start_messages_peer();
  if (!peer) RZ_MISSING_PEER(rz::testing::kMessagesPeerText);
  ASSERT_FALSE(peer->base.empty());
  const std::string base = peer->base;
  rz::testing::TempDir data("rz-agent-attach");
  Proc host(rz::testing::host_binary(), {"--headless", "--data-dir", data.path().string()});
  ASSERT_TRUE(host.child);
  int next = 1;
  auto call = [&](const std::string& method, Json params) {
    return host.call(next++, method, std::move(params));
  };
  call("app.locale", Json{{"lang", "en"}});
  std::string id =
      call("models.save", Json{{"model", {{"name", "Peer"}, {"baseUrl", base}, {"model", "echo"}}},
                               {"apiKey", "k"}})["result"]
          .value("id", "");
  ASSERT_FALSE(id.empty());
  Json model = Json{{"kind", "custom"}, {"id", id}};
  std::string tab = "ask:personal:files";

  std::string xlsx = rz::testing::make_xlsx(
      {{"Q1", "<row><c t=\"inlineStr\"><is><t>total</t></is></c><c><v>42</v></c></row>"}});
  std::string png = "\x89PNG\r\n\x1a\n1234";
  Json files = Json::array({Json{{"name", "notes.csv"},
                                 {"mime", "text/csv"},
                                 {"data", base64_encode("id,name\n7,Ann\n")}},
                            Json{{"name", "sales.xlsx"}, {"data", base64_encode(xlsx)}},
                            Json{{"name", "shot.png"},
                                 {"data", "data:image/png;base64," + base64_encode(png)},
                                 {"thumb", "data:image/png;base64,AAAA"}}});

  // A refused attachment stops the send before anything is stored or sent.
  Json too_many = Json::array();
  for (int i = 0; i < 11; ++i) too_many.push_back(files[0]);
  EXPECT_EQ(
      call("agent.send",
           Json{{"tabId", tab}, {"model", model}, {"attachments", too_many}})["error"]["message"],
      "At most 10 attachments per message");
  EXPECT_EQ(call("agent.history", Json{{"tabId", tab}})["result"], Json::array());

  Json sent = call("agent.send",
                   Json{{"tabId", tab}, {"text", " "}, {"model", model}, {"attachments", files}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  ASSERT_FALSE(host.until_done(sent["result"]["messageId"]).is_null());

  Proc seen("/usr/bin/curl", {"-s", base + "/_peer/requests"});
  auto reqs = parse_json(seen.line());
  ASSERT_TRUE(reqs && !reqs->empty());
  const Json& content = (*reqs)[0]["body"]["messages"].back()["content"];
  ASSERT_EQ(content.size(), 4u) << content.dump();
  EXPECT_EQ(content[0]["text"], "(see the attachments)");
  EXPECT_EQ(content[1]["text"], std::string("<attachment name=\"notes.csv\" kind=\"text/csv\" "
                                            "bytes=\"14\">\nid,name\n7,Ann\n\n</attachment>"));
  EXPECT_EQ(content[2]["text"],
            "<attachment name=\"sales.xlsx\" kind=\"spreadsheet\" bytes=\"" +
                std::to_string(xlsx.size()) +
                "\">\n## Sheet \"Q1\" (1 rows × 2 columns, as CSV)\ntotal,42\n\n\n</attachment>");
  EXPECT_EQ(content[3]["source"]["data"], base64_encode(png));

  Json history = call("agent.history", Json{{"tabId", tab}})["result"];
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history[0]["text"], "(see the attachments)");
  EXPECT_EQ(
      history[0]["attachments"].dump(),
      Json::array({Json{{"name", "notes.csv"}, {"kind", "text"}, {"size", 14}, {"thumb", nullptr}},
                   Json{{"name", "sales.xlsx"},
                        {"kind", "sheet"},
                        {"size", xlsx.size()},
                        {"thumb", nullptr}},
                   Json{{"name", "shot.png"},
                        {"kind", "image"},
                        {"size", png.size()},
                        {"thumb", "data:image/png;base64,AAAA"}}})
          .dump());
  // No copies: on this platform the send gives no uploads folder.
  EXPECT_FALSE(fs::exists(data.path() / "agent" / "ask_personal_files" / "uploads"));
}

}  // namespace
}  // namespace rz
