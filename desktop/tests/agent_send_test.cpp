// Agent conversations end to end through the windowless host: custom
// models saved and tested against the scripted Messages API peer, a turn
// that calls a tool and is stored, the busy refusal, the conversation list,
// clearing, and the ids and paths that must never reach the file system;
// then questions answered from queries on the real servers of scripts/peers,
// through the Messages API and through the real Claude Code program, whose
// tools come from our own MCP server under the conversation's agent session.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "agent/tests/support.h"
#include "base/json.h"
#include "desktop/tests/agent_proc.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/eventually.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::host_binary;
using rz::testing::Proc;

// Starts the scripted peer and the host anew for each test, the host on a data directory of its
// own. `data` is declared first and so destroyed last: the directory outlives both process
// handles.
struct AgentSendHeadless : ::testing::Test {
  rz::testing::TempDir data{"rz-agent-send"};
  std::unique_ptr<Proc> peer, host;
  std::string base;
  // Request id for the next call. A test that talks to this host goes through call(), so that ids
  // run 1, 2, 3 and no two requests share one.
  int next = 1;

  // The peer comes first because its address, kept in `base`, is what save_model() writes into a
  // model record. Subclasses must check for a skip or a fatal failure after calling this, since
  // `host` may still be null then.
  void SetUp() override {
    auto started = rz::testing::start_messages_peer();
    if (!started) RZ_MISSING_PEER(rz::testing::kMessagesPeerText);
    ASSERT_FALSE(started->base.empty());
    peer = std::move(started->proc);
    base = started->base;
    host = std::make_unique<Proc>(
        host_binary(), std::vector<std::string>{"--headless", "--data-dir", data.path().string()});
    ASSERT_TRUE(host->child);
    // Many expectations compare whole English sentences, so the language is pinned before anything
    // else is asked.
    call("app.locale", Json{{"lang", "en"}});
  }
  // Returns the whole reply, not just its result, so a test can look at `result` or `error`
  // itself; a refusal is an ordinary return value here.
  Json call(const std::string& method, Json params) {
    return host->call(next++, method, std::move(params));
  }
  std::string ws() { return "personal"; }
  // Asks the peer over HTTP what it has received since the last reset. The reply is read as a
  // single line, and one that isn't JSON becomes an empty array, so a caller that needs a request
  // to be there has to assert on the size.
  Json requests() {
    Proc seen("/usr/bin/curl", {"-s", base + "/_peer/requests"});
    auto v = parse_json(seen.line());
    return v ? *v : Json::array();
  }
  // Forgets the requests recorded so far, so that requests() afterwards shows just what the next
  // step caused. finish() waits for curl to exit; without it the next step could race the reset.
  void reset_peer() {
    Proc r("/usr/bin/curl", {"-s", "-X", "POST", base + "/_peer/reset"});
    r.finish();
  }
  // The real Claude Code program, found by the sign-in refresh.
  void use_claude() {
    // The path is stored before the refresh, which has to find the program there. Callers make
    // sure claude_bin() isn't empty first.
    ASSERT_TRUE(call("prefs.set", Json{{"patch", {{"claudePath", agent::testing::claude_bin()}}}})
                    .contains("result"));
    Json st = call("claude.refresh", Json::object());
    ASSERT_EQ(st["result"]["installed"], true) << st.dump();
  }
  // The conversation once it holds `n` messages (the final one is stored
  // after the turn's last event).
  Json history(const std::string& tab, std::size_t n) {
    // Polls every 20 ms for at most 10 seconds and returns the last answer even if it is still too
    // short, which is why callers assert on the size again.
    Json h;
    rz::testing::eventually(
        [&] {
          h = call("agent.history", Json{{"tabId", tab}})["result"];
          return h.size() >= n;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    return h;
  }
  // Saves a custom model that points at the peer and returns its id, the value a test sends as
  // `{"kind": "custom", "id": ...}`. The model name also picks the peer's behaviour: "slow" keeps
  // a turn open, "status-401" answers with that status.
  std::string save_model(const std::string& model, const std::string& key) {
    Json saved = call(
        "models.save",
        Json{{"model", {{"name", "Peer"}, {"baseUrl", base}, {"model", model}}}, {"apiKey", key}});
    return saved["result"].value("id", "");
  }
};

// Follows one record through its life: refused addresses, a passing test, a test with values that
// aren't saved, a failing test of saved values, and deletion. The steps build on each other, so
// their order matters.
TEST_F(AgentSendHeadless, CustomModelsAreSavedTestedAndKeptToTheirAddress) {
  struct Bad {
    std::string url, message;
  };
  for (const Bad& b :
       {Bad{"ftp://x", "The base URL must start with http(s)://"},
        Bad{"httpx", "The base URL must start with http(s)://"},
        Bad{"http://192.0.2.7/v1",
            "An API key is only sent over https (plain http only to this computer)"}}) {
    // No apiKey is sent in these saves, yet the third address is still refused with the message
    // about keys: the address rule doesn't wait for a key to be present.
    Json r = call("models.save",
                  Json{{"model", {{"name", "M"}, {"baseUrl", b.url}, {"model", "echo"}}}});
    EXPECT_EQ(r["error"]["message"], b.message) << b.url;
  }
  std::string id = save_model("echo", "sk-saved");
  ASSERT_FALSE(id.empty());
  // Reset after the save, so the single request counted below can come from nothing but
  // models.test.
  reset_peer();
  Json ok = call("models.test", Json{{"id", id}});
  EXPECT_EQ(ok["result"]["ok"], true) << ok.dump();
  Json reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["x-api-key"], "sk-saved");

  // Another address: the saved key stays home and the record is untouched.
  reset_peer();
  // The baseUrl and model given here override the saved ones for this test alone. The host and
  // port are the same and just the path differs, which is already enough to count as another
  // address and hold the key back.
  Json other = call("models.test",
                    Json{{"id", id}, {"baseUrl", base + "/elsewhere"}, {"model", "status-404"}});
  EXPECT_EQ(other["result"]["ok"], false);
  for (const auto& r : requests()) EXPECT_FALSE(r["headers"].contains("x-api-key")) << r.dump();
  Json models = call("agent.models", Json::object())["result"];
  ASSERT_EQ(models["custom"].size(), 1u);
  // Still the outcome of the first, passing test: the failure against the other address must not
  // be written to the record.
  EXPECT_EQ(models["custom"][0]["tested"], true);
  EXPECT_EQ(models["custom"][0]["lastError"], nullptr);
  EXPECT_EQ(models["models"].size(), 5u);
  EXPECT_EQ(models["models"][4]["available"], true);

  // A failing test of the saved values is stored with its text.
  Json bad = call(
      "models.save",
      Json{{"model", {{"id", id}, {"name", "Peer"}, {"baseUrl", base}, {"model", "status-401"}}}});
  ASSERT_TRUE(bad.contains("result"));
  // With the id alone the saved values are tested, so this time the outcome belongs to the record.
  // The error text joins the HTTP status and the peer's own message, and agent.models must repeat
  // it word for word.
  Json failed = call("models.test", Json{{"id", id}});
  EXPECT_EQ(failed["result"]["error"], "HTTP 401: scripted status 401");
  models = call("agent.models", Json::object())["result"];
  EXPECT_EQ(models["custom"][0]["lastError"], "HTTP 401: scripted status 401");
  EXPECT_EQ(call("models.delete", Json{{"id", id}})["result"], Json::object());
  EXPECT_EQ(call("agent.models", Json::object())["result"]["custom"].size(), 0u);
}

TEST_F(AgentSendHeadless, AnAgentConversationCallsAToolIsStoredListedAndCleared) {
  std::string id = save_model("tool", "k");
  // The id is built as "ask:", the space, then the conversation. The middle part decides access:
  // the same request with "other-ws" in that place is refused as forbidden at the end of the test.
  std::string tab = "ask:" + ws() + ":c1";
  Json model = Json{{"kind", "custom"}, {"id", id}};
  // The padding around the question is deliberate: both the stored text and the title in the list
  // are expected without it.
  Json sent = call("agent.send",
                   Json{{"tabId", tab}, {"text", "  which connections?  "}, {"model", model}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  std::string message = sent["result"]["messageId"];
  EXPECT_EQ(sent["result"]["notice"], nullptr);
  Json done = host->until_done(message);
  ASSERT_FALSE(done.is_null());
  // Takes the event's own `ok` flag rather than its mere presence, so a list_connections call that
  // ended in failure doesn't pass.
  bool tool_ended = false;
  for (const auto& e : host->events)
    if (e["event"] == "agent" && e["payload"].value("type", "") == "tool_end" &&
        e["payload"].value("name", "") == "list_connections")
      tool_ended = e["payload"].value("ok", false);
  EXPECT_TRUE(tool_ended);

  // Two messages make a finished turn, the question and then the answer. The answer is stored
  // after the event until_done() waits for, hence the polling.
  Json stored = history(tab, 2);
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  EXPECT_EQ(stored[0]["text"], "which connections?");
  EXPECT_EQ(stored[1]["role"], "assistant");
  Json list = call("ask.list", Json::object())["result"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["title"], "which connections?");
  EXPECT_EQ(list[0]["model"], "Peer");
  EXPECT_EQ(list[0]["running"], false);
  EXPECT_EQ(call("ask.update", Json{{"id", tab}, {"title", "Conns"}})["result"], Json::object());
  // The search has to use the new title: "Con" occurs in "Conns" but not in "which connections?"
  // with that capital. A query holding a percent sign must give an empty list and not an error.
  EXPECT_EQ(call("ask.list", Json{{"q", "Con"}})["result"][0]["title"], "Conns");
  EXPECT_EQ(call("ask.list", Json{{"q", "100%"}})["result"].size(), 0u);

  // Clearing removes the conversation from both places, its messages and its row in the list.
  EXPECT_EQ(call("agent.clear", Json{{"tabId", tab}})["result"], Json::object());
  EXPECT_EQ(call("agent.history", Json{{"tabId", tab}})["result"], Json::array());
  EXPECT_EQ(call("ask.list", Json::object())["result"].size(), 0u);
  Json foreign =
      call("agent.send", Json{{"tabId", "ask:other-ws:c1"}, {"text", "hi"}, {"model", model}});
  EXPECT_EQ(foreign["error"]["code"], "forbidden");
}

// The "slow" model keeps the first turn open long enough for the second send to meet it. Sends to
// one tab are exclusive until the turn ends or is stopped.
TEST_F(AgentSendHeadless, ASecondSendWaitsForTheFirstTurnOrItsStop) {
  std::string id = save_model("slow", "k");
  std::string tab = "ask:" + ws() + ":busy";
  Json model = Json{{"kind", "custom"}, {"id", id}};
  Json first = call("agent.send", Json{{"tabId", tab}, {"text", "one"}, {"model", model}});
  ASSERT_TRUE(first.contains("result")) << first.dump();
  Json second = call("agent.send", Json{{"tabId", tab}, {"text", "two"}, {"model", model}});
  EXPECT_EQ(second["error"]["message"], "The Agent is still answering — stop it or wait");
  EXPECT_EQ(call("agent.stop", Json{{"tabId", tab}})["result"], Json::object());
  // Sent straight after the reply to agent.stop with no wait between, so the tab must be free by
  // the time that reply is given.
  Json third = call("agent.send", Json{{"tabId", tab}, {"text", "three"}, {"model", model}});
  ASSERT_TRUE(third.contains("result")) << third.dump();
  // The third turn has to end first; otherwise the refusals below could be the busy one instead of
  // those under test.
  host->until_done(third["result"]["messageId"]);
  EXPECT_EQ(call("agent.send",
                 Json{{"tabId", tab}, {"text", "   "}, {"model", model}})["error"]["message"],
            "Type a message");
  // "t1" isn't an "ask:" conversation, so it needs a connection, and the request names none in a
  // context.
  EXPECT_EQ(call("agent.send",
                 Json{{"tabId", "t1"}, {"text", "x"}, {"model", model}})["error"]["message"],
            "This tab has no connection yet");
}

TEST_F(AgentSendHeadless, TabIdsAndPathsNeverLeaveTheConversationFolder) {
  // Lays out the traps by hand: an ordinary file, a subfolder, a link named `store` to the
  // database, and `up`, a whole conversation folder that is really a link back to the data
  // directory.
  fs::create_directories(data.path() / "agent" / "t1" / "sub");
  { std::ofstream(data.path() / "agent" / "t1" / "out.csv") << "a,b\n"; }
  fs::create_symlink(data.path() / "rozuzover.sqlite", data.path() / "agent" / "t1" / "store");
  fs::create_directory_symlink(data.path(), data.path() / "agent" / "up");
  // Joined carelessly to the agent folder, "." would be the folder of all conversations and ".."
  // the data directory, where rozuzover.sqlite is a real file. Both methods must therefore refuse
  // the id before any path is built from it.
  for (const char* id : {"", ".", "..", "a/b", "..\\x"}) {
    EXPECT_EQ(call("agent.clear", Json{{"tabId", id}})["error"]["message"], "invalid tabId") << id;
    EXPECT_EQ(call("agent.file", Json{{"tabId", id},
                                      {"path", "rozuzover.sqlite"},
                                      {"action", "download"}})["error"]["code"],
              "bad_request")
        << id;
  }
  EXPECT_TRUE(fs::exists(data.path() / "rozuzover.sqlite"));
  struct Case {
    std::string tab, path, code;
  };
  // From agent/t1 the path "../../rozuzover.sqlite" climbs to the real database. Paths that leave
  // the folder, directly or by a link, and paths that name a folder give bad_request; a plain name
  // with nothing behind it gives not_found, as does a tab that has no folder.
  for (const Case& c :
       {Case{"t1", "../../rozuzover.sqlite", "bad_request"}, Case{"t1", "store", "bad_request"},
        Case{"t1", "sub", "bad_request"}, Case{"t1", "gone.txt", "not_found"},
        Case{"up", "rozuzover.sqlite", "bad_request"}, Case{"up", "vault.key", "bad_request"},
        Case{"never", "x", "not_found"}}) {
    Json r = call("agent.file", Json{{"tabId", c.tab}, {"path", c.path}, {"action", "download"}});
    EXPECT_EQ(r["error"]["code"], c.code) << c.tab << " " << c.path << " " << r.dump();
  }
  Json got = call("agent.file",
                  Json{{"tabId", "t1"}, {"path", "out.csv"}, {"action", "download"}})["result"];
  EXPECT_EQ(got["name"], "out.csv");
  EXPECT_EQ(got["mime"], "text/csv");
  // Base64 of the four bytes written above, `a,b` and a newline: three bytes make the first four
  // characters, the last byte makes two more and the padding.
  EXPECT_EQ(got["data"], "YSxiCg==");
  // The same file that could be downloaded is refused for `read`, which serves images for preview.
  EXPECT_EQ(
      call("agent.file",
           Json{{"tabId", "t1"}, {"path", "out.csv"}, {"action", "read"}})["error"]["message"],
      "not a previewable image");
  // `up` passes as an id, so the clear succeeds, but it must not follow the link: deleting through
  // it would empty the data directory. The database still being there shows that it didn't.
  EXPECT_EQ(call("agent.clear", Json{{"tabId", "up"}})["result"], Json::object());
  EXPECT_TRUE(fs::exists(data.path() / "rozuzover.sqlite"));
}

// Adds the real database servers and an environment to the base fixture. The process id in
// `suffix` keeps table and connection names of test runs going on at the same time apart.
struct AgentOnServers : AgentSendHeadless {
  rz::testing::Peers servers;
  std::string env_id, suffix = std::to_string(::getpid());
  int saved_count = 0;

  void SetUp() override {
    AgentSendHeadless::SetUp();
    // A skip or a fatal failure in the base SetUp() returns from that function alone, so it has to
    // be checked here before `host` is used.
    if (IsSkipped() || HasFatalFailure()) return;
    servers = rz::testing::require_peers();
    env_id = call("env.save", Json{{"env", {{"name", "Dev"}}}})["result"].value("id", "");
    ASSERT_FALSE(env_id.empty());
  }
  // The counter keeps names distinct when a test saves the same kind twice: with process id 4711
  // the four cases of the query test give postgres-4711-1, mysql-4711-2, postgres-4711-3 and
  // mysql-4711-4.
  std::string conn(const std::string& kind) {
    Json saved = call("conn.save", rz::testing::peer_conn_save(
                                       servers, kind, env_id,
                                       kind + "-" + suffix + "-" + std::to_string(++saved_count)));
    EXPECT_TRUE(saved.contains("result")) << saved.dump();
    return saved["result"].value("id", "");
  }
  // Like save_model(), but with the runner chosen: "direct" has the host speak to the Messages API
  // itself, "claude" puts the real program in between. Each call saves a new record.
  std::string model(const std::string& name, const std::string& runner) {
    Json saved = call(
        "models.save",
        Json{{"model",
              {{"name", "Peer " + runner}, {"baseUrl", base}, {"model", name}, {"runner", runner}}},
             {"apiKey", "sk-peer"}});
    return saved["result"].value("id", "");
  }
  // The text of the tool results the peer was sent.
  std::string tool_results_seen() {
    // A later request repeats the earlier messages of its conversation, so one result can turn up
    // several times. The text is good for searching, not for counting.
    std::string out;
    for (const auto& r : requests())
      for (const auto& m : r["body"].value("messages", Json::array()))
        if (m.value("role", "") == "user" && m["content"].is_array())
          for (const auto& b : m["content"])
            if (b.value("type", "") == "tool_result") out += b["content"].dump() + "\n";
    return out;
  }
};

// The statement the peer asks for runs on the tab's own connection; its rows
// go back to the model, whose answer is streamed and stored.
TEST_F(AgentOnServers, AQuestionIsAnsweredFromAQueryOnEachServer) {
  struct Case {
    std::string kind, runner;
  };
  bool claude_ready = false;
  // The direct cases come first, so they have already run when the Claude Code program turns out
  // not to be installed.
  for (const Case& c : {Case{"postgres", "direct"}, Case{"mysql", "direct"},
                        Case{"postgres", "claude"}, Case{"mysql", "claude"}}) {
    SCOPED_TRACE(c.kind + " through " + c.runner);
    if (c.runner == "claude" && !claude_ready) {
      if (agent::testing::claude_bin().empty())
        RZ_MISSING_PEER("the Claude Code program (npm @anthropic-ai/claude-code-linux-x64)");
      use_claude();
      claude_ready = true;
    }
    std::string conn_id = conn(c.kind);
    std::string tab = "tab-" + c.kind + "-" + c.runner;
    // The peer is shared by the four cases, and without the reset a 42 from an earlier one would
    // satisfy the search below.
    reset_peer();
    // The peer reads the CALL line as its script: the tool's name, then its input as JSON. The sum
    // is left for the server to work out, since 42 appears nowhere in the question and finding it
    // shows that the statement ran.
    const std::string question =
        "What is the answer?\nCALL query {\"statement\": \"SELECT 41 + 1 AS answer\"}";
    Json sent =
        call("agent.send", Json{{"tabId", tab},
                                {"text", question},
                                {"model", {{"kind", "custom"}, {"id", model("call", c.runner)}}},
                                {"context", {{"connId", conn_id}}}});
    ASSERT_TRUE(sent.contains("result")) << sent.dump();
    std::string message = sent["result"]["messageId"];
    Json done = host->until_done(message);
    ASSERT_EQ(done.value("type", ""), "done") << done.dump();
    // The answer arrives in pieces, so they are joined before the search; a word may be split
    // between two events.
    std::string streamed;
    bool queried = false;
    for (const auto& e : host->agent_events(message)) {
      if (e["type"] == "text") streamed += e.value("delta", "");
      if (e["type"] == "tool_end" && e["name"] == "query") {
        queried = e.value("ok", false);
        EXPECT_TRUE(queried) << e.dump();
      }
    }
    // Needed besides the check in the loop, which is never reached when no tool_end event for the
    // query comes at all.
    EXPECT_TRUE(queried);
    // What the model was given, as opposed to `streamed`, which is what the person was shown. The
    // value has to appear on both sides.
    std::string seen = tool_results_seen();
    EXPECT_NE(seen.find("42"), std::string::npos) << seen;
    EXPECT_NE(seen.find("answer"), std::string::npos) << seen;
    EXPECT_NE(streamed.find("Done. "), std::string::npos) << streamed;
    EXPECT_NE(streamed.find("42"), std::string::npos) << streamed;
    Json h = history(tab, 2);
    ASSERT_EQ(h.size(), 2u) << h.dump();
    EXPECT_EQ(h[0]["text"], question);
    EXPECT_EQ(h[1]["error"], nullptr);
    EXPECT_NE(h[1]["parts"].dump().find("Done. "), std::string::npos) << h[1].dump();
    EXPECT_EQ(call("agent.clear", Json{{"tabId", tab}})["result"], Json::object());
    EXPECT_EQ(call("agent.history", Json{{"tabId", tab}})["result"], Json::array());
  }
}

// A write the model proposes is a card for the person, never a run: the
// card is sent as its own event and stored with the answer, with the
// estimate of the rows it would touch, and the table is unchanged.
TEST_F(AgentOnServers, AProposedWriteIsACardAndNeverRuns) {
  if (agent::testing::claude_bin().empty())
    RZ_MISSING_PEER("the Claude Code program (npm @anthropic-ai/claude-code-linux-x64)");
  use_claude();
  std::string conn_id = conn("postgres");
  const std::string table = "agent_items_" + suffix;
  // Dropping first makes the setup repeatable if a table of that name was left behind. Row 1
  // starts with qty 5, the value looked for at the end.
  for (const std::string& stmt :
       {"DROP TABLE IF EXISTS " + table, "CREATE TABLE " + table + " (id int PRIMARY KEY, qty int)",
        "INSERT INTO " + table + " VALUES (1, 5), (2, 7)"}) {
    Json params{{"connId", conn_id}, {"stmt", stmt}};
    Json first = call("run", params);
    // A statement that needs confirming comes back with a token, and the same request is sent
    // again with it. The loop doesn't assume which statements ask.
    if (first.contains("error") && first["error"]["code"] == "needs_confirm") {
      params["confirm"] = Json{{"token", first["error"]["data"]["token"]}};
      first = call("run", params);
    }
    ASSERT_TRUE(first.contains("result")) << stmt << " " << first.dump();
  }
  const std::string update = "UPDATE " + table + " SET qty = 0 WHERE id = 1";
  for (const std::string runner : {"direct", "claude"}) {
    SCOPED_TRACE(runner);
    std::string tab = "tab-propose-" + runner;
    // dump() writes the arguments without line breaks, which keeps the CALL on one line of the
    // prompt.
    Json args{{"statement", update}, {"explanation", "Empties the first item."}};
    Json sent =
        call("agent.send", Json{{"tabId", tab},
                                {"text", "Empty item 1\nCALL propose_query " + args.dump()},
                                {"model", {{"kind", "custom"}, {"id", model("call", runner)}}},
                                {"context", {{"connId", conn_id}}}});
    ASSERT_TRUE(sent.contains("result")) << sent.dump();
    std::string message = sent["result"]["messageId"];
    ASSERT_EQ(host->until_done(message).value("type", ""), "done");
    Json card;
    for (const auto& e : host->agent_events(message))
      if (e["type"] == "proposal") card = e["part"];
    // Fails when no proposal event came, since `card` is still null then.
    ASSERT_TRUE(card.is_object());
    EXPECT_EQ(card["statement"], update);
    EXPECT_EQ(card["write"], true);
    // `id = 1` matches one of the two rows. The number is an estimate made without running the
    // update.
    EXPECT_EQ(card["estimate"], 1);
    EXPECT_EQ(card["connId"], conn_id);
    Json h = history(tab, 2);
    ASSERT_EQ(h.size(), 2u);
    bool stored = false;
    for (const auto& p : h[1]["parts"])
      stored = stored || (p["type"] == "proposal" && p["id"] == card["id"]);
    EXPECT_TRUE(stored) << h[1].dump();
    Json rows = call(
        "run", Json{{"connId", conn_id}, {"stmt", "SELECT qty FROM " + table + " WHERE id = 1"}});
    // One row with one cell. A 0 here would mean that the proposed update had been carried out.
    EXPECT_EQ(rows["result"]["results"][0]["rows"], Json::parse("[[5]]")) << rows.dump();
  }
}

// Files the turn leaves in its conversation's outputs folder are reported
// at its end and kept with the answer.
TEST_F(AgentSendHeadless, FilesLeftInTheOutputsFolderAreReportedWithTheAnswer) {
  // A slow turn leaves time to put the file in place between the reply to agent.send and the end
  // of the turn.
  std::string id = save_model("slow", "k");
  std::string tab = "ask:" + ws() + ":files";
  Json sent = call(
      "agent.send",
      Json{{"tabId", tab}, {"text", "make a report"}, {"model", {{"kind", "custom"}, {"id", id}}}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  std::string message = sent["result"]["messageId"];
  // The folder name is the tab id with its colons turned into underscores: "ask:personal:files"
  // becomes "ask_personal_files".
  fs::path outputs = data.path() / "agent" / ("ask_" + ws() + "_files") / "outputs";
  fs::create_directories(outputs);
  { std::ofstream(outputs / "report.csv") << "a,b\n1,2\n"; }
  ASSERT_EQ(host->until_done(message).value("type", ""), "done");
  // Waiting for the stored answer comes before searching the events, because a search right after
  // until_done() could be too early for the file event.
  Json stored = history(tab, 2);
  ASSERT_EQ(stored.size(), 2u);
  // The report follows the turn's last event, before the answer is stored.
  Json file;
  for (const auto& e : host->agent_events(message))
    if (e["type"] == "file") file = e["part"];
  EXPECT_EQ(file["path"], "outputs/report.csv") << file.dump();
  EXPECT_EQ(file["mime"], "text/csv");
  // Two lines of four bytes each, newlines included.
  EXPECT_EQ(file["size"], 8);
  EXPECT_EQ(stored[1]["parts"].back(), file) << stored[1].dump();
}

// No model chosen: the turn runs on the scope's Claude account, here the
// usual login of a home with no sign-in, through the real program; its
// refusal reaches the person as a sign-in message, and the row is labelled
// for the account.
TEST_F(AgentSendHeadless, WithoutAModelTheTurnRunsOnTheUsualLogin) {
  if (agent::testing::claude_bin().empty())
    RZ_MISSING_PEER("the Claude Code program (npm @anthropic-ai/claude-code-linux-x64)");
  use_claude();
  std::string tab = "ask:" + ws() + ":login";
  // The request carries no model at all, which is what sends the turn to the account.
  Json sent = call("agent.send", Json{{"tabId", tab}, {"text", "hello"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump();
  EXPECT_EQ(sent["result"]["notice"], nullptr);
  Json last = host->until_done(sent["result"]["messageId"]);
  EXPECT_EQ(last.value("type", ""), "error");
  EXPECT_EQ(last.value("message", ""),
            "Claude Code isn't signed in. Run `claude` in Terminal and type /login — or pick "
            "another model.");
  Json list = call("ask.list", Json::object())["result"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["model"], "Claude");
}

// An added account chosen in the model menu: the menu names it and why its
// models wait, and a conversation that moves to it from the usual login
// starts a new Claude session and says so.
TEST_F(AgentSendHeadless, AnAddedAccountIsTheOneTheMenuAndTheTurnUse) {
  if (agent::testing::claude_bin().empty())
    RZ_MISSING_PEER("the Claude Code program (npm @anthropic-ai/claude-code-linux-x64)");
  use_claude();
  Json added = call("accounts.add", Json{{"label", "Work"}})["result"];
  const std::string account = added.value("id", "");
  ASSERT_FALSE(account.empty()) << added.dump();
  // Used twice: as the saved preference that agent.models reports on, and as the explicit model of
  // the second message.
  Json choice{{"kind", "claude"}, {"name", "sonnet"}, {"account", account}};
  ASSERT_TRUE(call("prefs.set", Json{{"patch", {{"model", choice}}}}).contains("result"));
  Json models = call("agent.models", Json::object())["result"];
  EXPECT_EQ(models["claudeLabel"], "Work");
  EXPECT_EQ(models["account"], account);
  // The usual login counts as an account too, next to the added "Work".
  EXPECT_EQ(models["accounts"].size(), 2u);
  EXPECT_EQ(models["space"]["name"], "Personal");
  EXPECT_EQ(models["models"][0]["available"], false);
  EXPECT_EQ(models["models"][0]["reason"],
            "Work's Claude account isn't signed in — pick it in the model menu to sign in");

  std::string tab = "ask:" + ws() + ":moves";
  // The account "claude" is the usual login. Naming it here overrides the preference saved above,
  // so the conversation starts there and has something to move away from.
  Json first = call("agent.send",
                    Json{{"tabId", tab}, {"text", "hello"}, {"model", {{"account", "claude"}}}});
  ASSERT_TRUE(first.contains("result")) << first.dump();
  EXPECT_EQ(host->until_done(first["result"]["messageId"]).value("message", ""),
            "Claude Code isn't signed in. Run `claude` in Terminal and type /login — or pick "
            "another model.");
  ASSERT_EQ(history(tab, 2).size(), 2u);  // the turn has ended
  Json second = call("agent.send", Json{{"tabId", tab}, {"text", "again"}, {"model", choice}});
  ASSERT_TRUE(second.contains("result")) << second.dump();
  EXPECT_EQ(second["result"]["notice"],
            "Now on Work: a session never moves to another account, so this message starts a new "
            "Claude session");
  // The program ran in the account's own folder: its refusal is the account's.
  EXPECT_EQ(
      host->until_done(second["result"]["messageId"]).value("message", ""),
      "Work's Claude account isn't signed in — Sign in from the model menu or Settings → Models");
  // Two turns of two messages each, so index 2 is the second question. The notice is stored with
  // that message and not just returned by agent.send.
  Json h = history(tab, 4);
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[2]["notice"], second["result"]["notice"]);
}

}  // namespace
}  // namespace rz
