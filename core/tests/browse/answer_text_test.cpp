// A `run` answer whose rows ride as the engine's text is, byte for byte,
// the answer the tree of the same result gives, on every engine with rows.
#include <gtest/gtest.h>

#include <regex>

#include "core/browse/run.h"
#include "core/mcp/core_host.h"
#include "core/mcp/rpc.h"
#include "core/records/app_state.h"
#include "core/tests/core_fixture.h"
#include "engines/tests/peers.h"

namespace rz {
namespace {

using testing::CoreFixture;

struct Case {
  const char* kind;
  const char* peer;  // prefix of the peer's settings
  const char* stmt;  // a large answer with every kind of cell the engine gives
};

const Case kCases[] = {
    {"postgres", "RZ_PG",
     "SELECT i, -i::bigint * 4503599627370497, (i / 7.0)::numeric(20,6), i * 0.1::float8, "
     "'NaN'::float8, 'Infinity'::float8, 'é \"q\" \\ ' || chr(1) || chr(10) || i, "
     "decode(lpad(to_hex(i), 8, '0'), 'hex'), ('{\"a\":' || i || ',\"b\":[true,null]}')::jsonb, "
     "ARRAY[i, NULL, 3], i % 2 = 0, NULL::text, '2024-02-29 12:34:56.789+02'::timestamptz, "
     "'1 day 02:03:04'::interval, md5(i::text)::uuid, 18446744073709551615::numeric "
     "FROM generate_series(1, 2000) AS i"},
    {"mysql", "RZ_MYSQL",
     "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 2000) "
     "SELECT i, -i * 9007199254740993, i / 7, i * 0.1e0, CONCAT('é \"q\" \\\\ ', CHAR(1), "
     "CHAR(10), i), UNHEX(LPAD(HEX(i), 8, '0')), JSON_OBJECT('a', i, 'b', JSON_ARRAY(true, NULL)), "
     "i % 2 = 0, NULL, TIMESTAMP('2024-02-29 12:34:56.789'), DATE('2024-02-29'), "
     "CAST(18446744073709551615 AS UNSIGNED), X'FF00' FROM s"},
    {"redis", "RZ_REDIS", "HGETALL rz:answer-text"},
};

class AnswerText : public CoreFixture, public ::testing::WithParamInterface<Case> {
 protected:
  std::string save_connection(const Case& c) {
    const auto peers = rz::testing::require_peers();
    const std::string p = c.peer;
    auto env = call("env.save", Json{{"env", {{"name", "Dev"}}}});
    EXPECT_TRUE(env) << env.error().message;
    Json form{{"envId", (*env)["id"]},
              {"name", c.kind},
              {"kind", c.kind},
              {"host", "127.0.0.1"},
              {"port", std::stoi(peers.at(p + "_PORT"))},
              {"readUser", peers.at(p + "_USER")},
              {"writeUser", peers.at(p + "_USER")}};
    if (peers.contains(p + "_DATABASE")) form["database"] = peers.at(p + "_DATABASE");
    Json secrets{{"readPassword", peers.at(p + "_PASSWORD")},
                 {"writePassword", peers.at(p + "_PASSWORD")}};
    auto saved = call("conn.save", Json{{"conn", form}, {"secrets", secrets}});
    EXPECT_TRUE(saved) << saved.error().message;
    return saved ? (*saved)["id"].get<std::string>() : "";
  }

  Json run(const std::string& conn, const std::string& stmt, bool rows_as_text) {
    RunRequest r;
    r.conn_id = conn;
    r.stmt = stmt;
    r.rows_as_text = rows_as_text;
    r.auto_limit = false;
    auto answer = block(run_for_caller(core, Ctx{}, request_origin(Ctx{}, std::nullopt), r));
    EXPECT_TRUE(answer) << answer.error().code << ": " << answer.error().message;
    return answer ? *answer : Json();
  }
};

// What differs from one run to the next: the times and the history entry.
std::string without_times(std::string text) {
  static const std::regex times(R"re("(elapsedMs|historyId)":("[^"]*"|\d+|null))re");
  return std::regex_replace(text, times, "\"$1\":0");
}

TEST_P(AnswerText, RowsAsTextGiveTheBytesOfTheTree) {
  const Case& c = GetParam();
  const std::string conn = save_connection(c);
  ASSERT_FALSE(conn.empty());
  if (std::string(c.kind) == "redis") {
    std::string fill = "HSET rz:answer-text";
    for (int i = 0; i < 2000; ++i) fill += " f" + std::to_string(i) + " vé" + std::to_string(i);
    Json params{{"connId", conn}, {"stmt", fill}};
    auto first = call("run", params);
    if (!first) {
      ASSERT_EQ(first.error().code, "needs_confirm") << first.error().message;
      params["confirm"] = Json{{"token", (*first.error().data)["token"]}};
      ASSERT_TRUE(call("run", params));
    }
  }
  const Json tree = run(conn, c.stmt, false);
  const Json text = run(conn, c.stmt, true);
  ASSERT_TRUE(text.contains("results"));
  ASSERT_FALSE(text["results"].empty());
  // The path under test was taken: the rows were large enough to go as text.
  EXPECT_TRUE(is_text_value(text["results"][0]));
  EXPECT_FALSE(is_text_value(tree["results"][0]));
  EXPECT_EQ(without_times(to_text(text)), without_times(to_text(tree)));
  EXPECT_GT(tree["results"][0]["rows"].size(), 1000u);
  // The row count that outside clients' summaries take from the text.
  EXPECT_EQ(text_value_array_size(text["results"][0], "rows"), tree["results"][0]["rows"].size());
}

// A person's small answer rides as text as well, with the bytes of its tree.
class SmallAnswerText : public AnswerText {};

TEST_P(SmallAnswerText, OfAPersonsRunGivesTheBytesOfTheTree) {
  const Case& c = GetParam();
  const std::string conn = save_connection(c);
  ASSERT_FALSE(conn.empty());
  const std::string stmt = "SELECT 1 AS a, 'é \"q\" \\\\ x' AS b, NULL AS c, 2.5 AS d";
  const Json tree = run(conn, stmt, false);
  const Json text = run(conn, stmt, true);
  ASSERT_FALSE(text["results"].empty());
  EXPECT_TRUE(is_text_value(text["results"][0]));
  EXPECT_EQ(without_times(to_text(text)), without_times(to_text(tree)));
  EXPECT_EQ(tree["results"][0]["rows"].size(), 1u);
  EXPECT_EQ(text_value_array_size(text["results"][0], "rows"), 1u);
}

// An outside client's raw query: its rows ride as text from the engine to
// the tool's answer, which is byte for byte the answer of the tree, with
// the row count of its summary read from the text.
class RawQueryText : public AnswerText {};

TEST_P(RawQueryText, OfAnOutsideClientGivesTheBytesOfTheTree) {
  const Case& c = GetParam();
  const std::string conn = save_connection(c);
  ASSERT_FALSE(conn.empty());
  auto made = call("mcp.tokens.create", Json{{"name", "client"}});
  ASSERT_TRUE(made) << made.error().message;
  auto host = make_core_mcp_host(core, false);
  auto principal = block(host->authorize(std::string((*made)["token"]),
                                         RequestAddress{"/mcp", "http://127.0.0.1:1", 1}));
  ASSERT_TRUE(principal.has_value());
  auto answer = block(host->call_tool(
      *principal, "query",
      Json{{"connection", conn}, {"statement", c.stmt}, {"raw", true}, {"limit", 5000}}));
  ASSERT_TRUE(answer) << answer.error().message;
  ASSERT_TRUE(is_text_value((*answer)["results"][0]));
  Json tree = *answer;
  expand_text_values(tree);
  EXPECT_EQ(tree["results"][0]["rows"].size(), 2000u);
  EXPECT_TRUE(tree["summary"].get<std::string>().starts_with("2000 行 · ")) << tree["summary"];
  EXPECT_EQ(to_text(mcp_tool_result(*answer, false)), to_text(mcp_tool_result(tree, false)));
}

INSTANTIATE_TEST_SUITE_P(Engines, AnswerText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.kind); });
INSTANTIATE_TEST_SUITE_P(Sql, SmallAnswerText, ::testing::Values(kCases[0], kCases[1]),
                         [](const auto& info) { return std::string(info.param.kind); });
INSTANTIATE_TEST_SUITE_P(Postgres, RawQueryText, ::testing::Values(kCases[0]),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace rz
