// The in-app agent's proposal and widget tools end to end: the windowless
// program on the real PostgreSQL and MariaDB of scripts/peers, its agent
// turns answered by the scripted Messages API peer, which calls the tools
// the prompt names. A proposed write never runs; a widget carries the
// server's own numbers and the model gets back only a summary and preview.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "agent/tests/support.h"
#include "base/json.h"
#include "desktop/tests/agent_proc.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/peer_conn.h"
#include "engines/tests/peers.h"
#include "tests/support/missing_peer.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::Peers;
using rz::testing::Proc;
using rz::testing::result_of;
using rz::testing::TempDir;

// Reads a result cell as a number whether it arrives as JSON text or as a JSON number, as decimals
// and counts may do either: "11.50" and 11.5 both give 11.5. Text that doesn't start with a number
// makes std::stod throw.
double number_of(const Json& cell) {
  return cell.is_string() ? std::stod(cell.get<std::string>()) : cell.get<double>();
}

// Gives each test both database servers, the scripted peer and a host with one environment and one
// model. A test calls fixture() for a table, turn() to have the peer call tools, then parts_of()
// for what the person sees and tool_results() for what the model got back.
class AgentToolsHeadless : public ::testing::Test {
 public:
  void SetUp() override {
    peers = rz::testing::require_peers();
    auto started = rz::testing::start_messages_peer();
    if (!started) RZ_MISSING_PEER(rz::testing::kMessagesPeerText);
    ASSERT_FALSE(started->base.empty());
    peer = std::move(started->proc);
    base = started->base;
    // Built here and not with the other members, because its arguments need the directory. The
    // environment and the model saved next supply the ids that conn() and turn() put into their
    // requests.
    host.emplace(headless_args(dir.path() / "data"));
    host->call("app.locale", Json{{"lang", "en"}});
    env_id = result_of(host->call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
    Json saved = host->call(
        "models.save",
        Json{{"model", {{"name", "Peer"}, {"baseUrl", base}, {"model", "call"}}}, {"apiKey", "k"}});
    model_id = result_of(saved)["id"];
    suffix = std::to_string(::getpid());
  }

  // The name has no counter, so it is the same each time a kind is saved; the tests here save each
  // kind once. The widget test expects this very name in the widget's source.
  std::string conn(const std::string& kind) {
    return result_of(host->call(
        "conn.save", rz::testing::peer_conn_save(peers, kind, env_id, kind + "-" + suffix)))["id"];
  }

  // A write of the person, confirmed when the program asks.
  void write(const std::string& conn_id, const std::string& stmt) {
    Json params{{"connId", conn_id}, {"stmt", stmt}};
    Json first = host->call("run", params);
    // The refusal carries a token that stands for the person's consent; the same statement is sent
    // again with it. Statements that don't ask go through the first time.
    if (first.contains("error") && first["error"]["code"] == "needs_confirm") {
      params["confirm"] = Json{{"token", first["error"]["data"]["token"]}};
      first = host->call("run", params);
    }
    ASSERT_TRUE(first.contains("result")) << stmt << ": " << to_text(first);
  }

  // Goes through `run`, the person's own path, and not through the agent, so it shows what is
  // really in the table after a turn.
  std::int64_t count(const std::string& conn_id, const std::string& table) {
    Json r = result_of(
        host->call("run", Json{{"connId", conn_id}, {"stmt", "SELECT COUNT(*) FROM " + table}}));
    return static_cast<std::int64_t>(number_of(r["results"][0]["rows"][0][0]));
  }

  // A sales table of three rows on a fresh connection of `kind`.
  std::pair<std::string, std::string> fixture(const std::string& kind) {
    std::string id = conn(kind);
    std::string table = "agent_tools_" + suffix;
    write(id, "DROP TABLE IF EXISTS " + table);
    write(id, "CREATE TABLE " + table +
                  " (id integer PRIMARY KEY, region varchar(20), amount numeric(10,2))");
    // The values decide the numbers expected later: ids 2 and 3 match `id >= 2`, two rows are
    // north, and the totals are 10.50 + 1.00 = 11.5 for north and 4.25 for south.
    write(id, "INSERT INTO " + table +
                  " VALUES (1, 'north', 10.50), (2, 'south', 4.25), (3, 'north', 1.00)");
    return {id, table};
  }

  // One turn of the editor tab on `conn_id`, the prompt's CALL lines made by
  // the peer; the `agent` events of the turn, in order.
  std::vector<Json> turn(const std::string& conn_id, const std::string& prompt) {
    const std::string tab = "editor-" + conn_id;
    Json sent = host->call("agent.send", Json{{"tabId", tab},
                                              {"text", prompt},
                                              {"model", {{"kind", "custom"}, {"id", model_id}}},
                                              {"context", {{"connId", conn_id}}}});
    EXPECT_TRUE(sent.contains("result")) << to_text(sent);
    const std::string message = sent["result"].value("messageId", "");
    std::vector<Json> out;
    // Keeps agent events of this tab and reports true on `done`, which ends the turn. Events of
    // other tabs and other kinds are passed over.
    auto take = [&](const Json& e) {
      if (e.value("event", "") != "agent" || e["payload"].value("tabId", "") != tab) return false;
      out.push_back(e["payload"]);
      return e["payload"].value("type", "") == "done";
    };
    // Events that came in while agent.send waited for its reply are already queued, so they are
    // looked at before new lines are read. The exchange empties the queue, which keeps them from
    // being counted again by a later turn.
    for (const auto& e : std::exchange(host->events, {}))
      if (take(e)) return out;
    while (auto line = host->next_line()) {
      if (line->contains("event") && take(*line)) return out;
    }
    // Reached when next_line() gives nothing more before `done`. The events gathered so far are
    // still returned, so the caller's own checks show how far the turn got.
    ADD_FAILURE() << "the turn of " << message << " did not end";
    return out;
  }

  // The tool results the peer was sent, as text, in the order of the calls.
  std::vector<std::string> tool_results() {
    // Reads the last request alone: it carries the whole conversation so far, so each result is
    // met once and in the order of the calls. No request at all gives an empty list.
    Proc seen("/usr/bin/curl", {"-s", base + "/_peer/requests"});
    auto reqs = parse_json(seen.line());
    std::vector<std::string> out;
    if (!reqs || !reqs->is_array() || reqs->empty()) return out;
    for (const auto& m : reqs->back()["body"]["messages"]) {
      if (m["role"] != "user" || !m["content"].is_array()) continue;
      for (const auto& b : m["content"]) {
        if (b.value("type", "") != "tool_result") continue;
        // Content may be plain text or a list of blocks; a list is kept as its JSON text. A result
        // marked as an error gets the prefix "error: ".
        std::string text =
            b["content"].is_string() ? b["content"].get<std::string>() : b["content"].dump();
        out.push_back((b.value("is_error", false) ? "error: " : "") + text);
      }
    }
    return out;
  }

  static std::vector<Json> parts_of(const std::vector<Json>& events, const std::string& type) {
    std::vector<Json> out;
    for (const auto& e : events)
      if (e.value("type", "") == type) out.push_back(e["part"]);
    return out;
  }

  // `host` is declared after the peer and the directory and so is destroyed before them.
  Peers peers;
  TempDir dir;
  std::unique_ptr<Proc> peer;
  std::optional<HostProcess> host;
  std::string base, env_id, model_id, suffix;
};

// Two proposals in one turn, a write and a read, show side by side what depends on the
// classification. The spaces around the DELETE must be gone from the card.
TEST_F(AgentToolsHeadless, ProposalsCarryTheClassificationAndEstimateAndNeverRun) {
  for (const std::string kind : {"postgres", "mysql"}) {
    SCOPED_TRACE(kind);
    auto [id, table] = fixture(kind);
    auto events = turn(id, "CALL propose_query {\"statement\": \"  DELETE FROM " + table +
                               " WHERE id >= 2 \", \"explanation\": \"Drop the last two\"}\n"
                               "CALL propose_query {\"statement\": \"SELECT id FROM " +
                               table + "\"}");
    auto cards = parts_of(events, "proposal");
    ASSERT_EQ(cards.size(), 2u);
    EXPECT_EQ(cards[0]["statement"], "DELETE FROM " + table + " WHERE id >= 2");
    EXPECT_EQ(cards[0]["explanation"], "Drop the last two");
    EXPECT_EQ(cards[0]["write"], true);
    EXPECT_EQ(cards[0]["estimate"], 2);
    EXPECT_EQ(cards[0]["kind"], kind);
    EXPECT_EQ(cards[0]["connId"], id);
    EXPECT_EQ(cards[0]["envName"], "Dev");
    EXPECT_EQ(cards[0]["protected"], false);
    EXPECT_EQ(cards[1]["write"], false);
    // A read has no estimate, and an explanation the model left out becomes an empty string, not
    // null.
    EXPECT_EQ(cards[1]["estimate"], nullptr);
    EXPECT_EQ(cards[1]["explanation"], "");
    EXPECT_NE(cards[0]["id"], cards[1]["id"]);

    auto results = tool_results();
    ASSERT_EQ(results.size(), 2u);
    auto first = parse_json(results[0]);
    ASSERT_TRUE(first) << results[0];
    // The summary is what the model is told: a write names its estimated rows, here ids 2 and 3,
    // while the read gets a plain confirmation.
    EXPECT_EQ((*first)["summary"], "Write · ~2 rows");
    EXPECT_EQ((*first)["estimate"], 2);
    EXPECT_EQ((*first)["message"],
              "The statement is now in a proposal card; the user decides whether to run it.");
    EXPECT_EQ((*parse_json(results[1]))["summary"], "Added as a proposal");
    // All three rows are still there, so making the estimate of 2 didn't delete anything either.
    EXPECT_EQ(count(id, table), 3);
  }
}

// "Schema only": the person still sees the estimate on the card, the model
// neither the number nor any data.
TEST_F(AgentToolsHeadless, UnderSchemaOnlyTheModelGetsNoEstimateAndNoData) {
  auto [id, table] = fixture("postgres");
  // Saving with an existing id changes the environment the connection already belongs to. It comes
  // after fixture(), so the table is built under the earlier policy.
  result_of(host->call("env.save",
                       Json{{"env", {{"id", env_id}, {"name", "Dev"}, {"aiPolicy", "schema"}}}}));
  auto events = turn(id, "CALL propose_query {\"statement\": \"UPDATE " + table +
                             " SET amount = 0 WHERE region = 'north'\"}\n"
                             "CALL visualize {\"type\": \"table\", \"title\": \"All\", "
                             "\"statement\": \"SELECT * FROM " +
                             table + "\"}");
  auto cards = parts_of(events, "proposal");
  ASSERT_EQ(cards.size(), 1u);
  // Rows 1 and 3 are north. The card shows the number to the person, while the result sent to the
  // model has null and "~? rows" in its place.
  EXPECT_EQ(cards[0]["estimate"], 2);
  EXPECT_TRUE(parts_of(events, "widget").empty());
  auto results = tool_results();
  ASSERT_EQ(results.size(), 2u);
  auto first = parse_json(results[0]);
  ASSERT_TRUE(first) << results[0];
  EXPECT_EQ((*first)["summary"], "Write · ~? rows");
  EXPECT_EQ((*first)["estimate"], nullptr);
  EXPECT_NE(results[1].find("is Schema only"), std::string::npos) << results[1];
  // "north" is a value in the table and isn't part of the visualize call, so finding it in that
  // result would mean that data had reached the model.
  EXPECT_EQ(results[1].find("north"), std::string::npos) << results[1];
}

TEST_F(AgentToolsHeadless, AWidgetDrawsTheServersNumbersAndRefusesWrites) {
  for (const std::string kind : {"postgres", "mysql"}) {
    SCOPED_TRACE(kind);
    auto [id, table] = fixture(kind);
    const std::string stmt =
        "SELECT region, SUM(amount) AS total FROM " + table + " GROUP BY region ORDER BY region";
    // Three calls in one turn: a good chart whose column is written in capitals, a DELETE posing
    // as a table, and a chart with a misspelt column. Just the first may produce a widget, and the
    // failures must not stop the others.
    auto events =
        turn(id,
             "CALL visualize {\"type\": \"bar\", \"title\": \"By region\", \"x\": \"REGION\", "
             "\"statement\": \"" +
                 stmt +
                 "\"}\n"
                 "CALL visualize {\"type\": \"table\", \"title\": \"Gone\", \"statement\": "
                 "\"DELETE FROM " +
                 table +
                 "\"}\n"
                 "CALL visualize {\"type\": \"bar\", \"title\": \"Typo\", \"x\": \"regoin\", "
                 "\"statement\": \"" +
                 stmt + "\"}");
    auto widgets = parts_of(events, "widget");
    ASSERT_EQ(widgets.size(), 1u);
    const Json& w = widgets[0];
    EXPECT_EQ(w["widget"]["type"], "bar");
    // "REGION" is matched without regard to case and replaced by the column's real name. `y`
    // wasn't given at all and is filled in with the remaining column.
    EXPECT_EQ(w["widget"]["x"], "region");
    EXPECT_EQ(w["widget"]["y"], (Json{"total"}));
    EXPECT_EQ(w["data"]["columns"], (Json{"region", "total"}));
    ASSERT_EQ(w["data"]["rows"].size(), 2u);
    // ORDER BY region fixes the order, north before south, so the cells can be checked by
    // position.
    EXPECT_EQ(w["data"]["rows"][0][0], "north");
    EXPECT_DOUBLE_EQ(number_of(w["data"]["rows"][0][1]), 11.5);
    EXPECT_DOUBLE_EQ(number_of(w["data"]["rows"][1][1]), 4.25);
    EXPECT_EQ(w["source"]["connId"], id);
    EXPECT_EQ(w["source"]["connName"], kind + "-" + suffix);
    EXPECT_EQ(w["source"]["statement"], stmt);

    auto results = tool_results();
    ASSERT_EQ(results.size(), 3u);
    auto answer = parse_json(results[0]);
    ASSERT_TRUE(answer) << results[0];
    EXPECT_EQ((*answer)["summary"], "bar · 2 rows");
    EXPECT_EQ((*answer)["rows"], 2);
    // With just two rows the preview equals the widget's data.
    EXPECT_EQ((*answer)["preview"], w["data"]["rows"]);
    // The refusal of the DELETE tells the model which tool to use instead, and the one for the
    // misspelt column lists the names that exist, so the model can correct itself.
    EXPECT_NE(results[1].find("hand the statement to the user with propose_query"),
              std::string::npos)
        << results[1];
    EXPECT_NE(results[2].find("no column `regoin` in the result; columns: region, total"),
              std::string::npos)
        << results[2];
    EXPECT_EQ(count(id, table), 3);
  }
}

}  // namespace
}  // namespace rz
