// The shared row accessors: tabs, environments, MCP grants, the audit
// outbox, deletes, the active-workspace repair, JSON row lists, secrets and
// the timestamp text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "core/access/grant_rows.h"
#include "core/runtime/audit_outbox.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/json_rows.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/tab_rows.h"
#include "core/runtime/timestamps.h"
#include "core/tests/store_fixture.h"
#include "core/workspace/tables.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

// Tests call an accessor on the fixture's store_ and then check the table itself through row(), so
// a wrong write can't be hidden by a matching wrong read.
class RowAccessors : public testing::StoreFixture {
 protected:
  // Columns of the first row joined with '|'; NULL shows as "NULL".
  std::optional<std::string> row(std::string_view sql,
                                 std::initializer_list<SqlParam> params = {}) {
    std::optional<std::string> out;
    // The callback returns success for later rows instead of an error, so exec still finishes
    // cleanly and only the first row is kept.
    auto ran = store_->exec(sql, params, [&](const SqlRow& r) -> Result<void> {
      if (out) return {};
      std::string line;
      for (int i = 0; i < r.column_count(); ++i) {
        if (i) line += '|';
        // The integer reading is tried first and text is the fallback, so 5 and '5' print alike,
        // as do a null column and the text 'NULL'.
        if (auto n = r.integer(i))
          line += std::to_string(*n);
        else
          line += r.text(i).value_or("NULL");
      }
      out = line;
      return {};
    });
    // This check is non-fatal because a helper that returns a value can't use ASSERT. After a
    // failed statement the caller normally gets nullopt, as it does when no row matches.
    EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().debug());
    return out;
  }
};

using std::chrono::system_clock;

TEST(TimestampText, WritesUtcWithThreeTruncatedDecimals) {
  using namespace std::chrono;
  // A fixed calendar day plus durations keeps the expected texts independent of the machine's time
  // zone.
  const auto march4 = sys_days{2026y / March / 4};
  struct Case {
    system_clock::time_point t;
    const char* want;
  };
  const Case cases[] = {
      {march4 + 6h + 5min + 7s + 89ms, "2026-03-04T06:05:07.089Z"},
      {march4 + 6h + 5min + 7s + 89ms + 999us, "2026-03-04T06:05:07.089Z"},
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      // Before 1970 the milliseconds count down from the next second.
      {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
      {sys_days{2000y / February / 29} + 23h + 59min + 59s + 999ms, "2000-02-29T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_text(c.t), c.want);

  // The current time can't be predicted, so it is bracketed by two readings. The text has fixed
  // width with the largest unit first, so comparing strings compares times. Equality is allowed
  // because all three may fall in the same millisecond.
  const std::string before = timestamp_text(system_clock::now());
  const std::string now = now_timestamp();
  const std::string after = timestamp_text(system_clock::now());
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << now;
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST_F(RowAccessors, TabsKeepTheirTextAndTellMissingFromFailure) {
  // The result has two layers: the outer one tells whether the query worked, the inner optional
  // whether a row exists. A missing row is therefore a success holding nullopt.
  auto missing = load_tabs(*store_, "personal");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  // Broken JSON is accepted, and the odd spacing saved next comes back unchanged, so the text is
  // stored without being parsed or reformatted.
  EXPECT_EQ(save_tabs(*store_, "personal", "{not json at all"), 1);
  EXPECT_EQ(save_tabs(*store_, "personal", R"({"tabs": [ 1 ]})"), 1);
  EXPECT_EQ(save_tabs(*store_, "personal#screen:s1", "[]"), 1);
  auto loaded = load_tabs(*store_, "personal");
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, R"({"tabs": [ 1 ]})");
  // Three saves leave two rows: the second "personal" save replaced the first, while the key with
  // the screen suffix has its own row.
  EXPECT_EQ(row("SELECT count(*) FROM tabs"), "2");

  // Dropping the table forces a real SQL error, which must surface as a failure and not as
  // nullopt.
  ASSERT_TRUE(store_->exec("DROP TABLE tabs"));
  auto failed = load_tabs(*store_, "personal");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), store_error("no such table: tabs"));
}

TEST_F(RowAccessors, SavingAnEnvironmentUndeletesIt) {
  // The row starts out marked deleted at version 1, so the save below has to overwrite it in place
  // and clear the mark.
  ASSERT_TRUE(store_->exec(
      "INSERT INTO envs (ws, id, data, version, deleted) VALUES ('w', 'e1', '{}', 1, 1)"));
  const EnvRec env{"e1", "Prod", true, false, "read", 2, 5};
  EXPECT_EQ(save_env(*store_, "w", env), 1);
  // The version is kept twice, inside the JSON and in its own column, and both must read 5 after
  // the save.
  EXPECT_EQ(row("SELECT data, version, deleted FROM envs WHERE ws = 'w' AND id = 'e1'"),
            R"({"id":"e1","name":"Prod","protected":true,"requireTls":false,)"
            R"("aiPolicy":"read","order":2,"version":5}|5|0)");
  // Another workspace's environment of the same id is its own row.
  EXPECT_EQ(save_env(*store_, "w2", env), 1);
  EXPECT_EQ(row("SELECT count(*) FROM envs"), "2");
}

TEST_F(RowAccessors, GrantKeepsItsKeyColumnsAndTheTableRefusesTakenPairs) {
  Json grant = {{"id", "g1"}, {"clientId", "app"}, {"workspaceId", "w1"}, {"n", 1}};
  EXPECT_EQ(save_mcp_grant(*store_, grant), 1);
  // Saving g1 again replaces only its data. The ws_id column stays w1 although the JSON now says
  // w2.
  grant["workspaceId"] = "w2";
  grant["n"] = 2;
  EXPECT_EQ(save_mcp_grant(*store_, grant), 1);
  EXPECT_EQ(row("SELECT client_id, ws_id, data FROM mcp_grants WHERE id = 'g1'"),
            R"(app|w1|{"id":"g1","clientId":"app","workspaceId":"w2","n":2})");

  // Missing or non-text members become empty texts.
  EXPECT_EQ(save_mcp_grant(*store_, Json{{"id", "g2"}, {"clientId", 7}}), 1);
  // In SQL, joining text with NULL gives NULL, so a result of "/" proves that both columns hold
  // empty text.
  EXPECT_EQ(row("SELECT client_id || '/' || ws_id FROM mcp_grants WHERE id = 'g2'"), "/");

  // The pair app and w1 is still taken by g1's columns, even though g1's JSON names w2, so
  // uniqueness follows the columns and not the data.
  auto taken =
      save_mcp_grant(*store_, Json{{"id", "g3"}, {"clientId", "app"}, {"workspaceId", "w1"}});
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().code, "internal");
  EXPECT_NE(taken.error().message.find("UNIQUE constraint failed"), std::string::npos);

  // A grant must be a JSON object. Neither the array nor the bare string adds a row, so the count
  // below stays at 2.
  for (const Json& bad : {Json::array({"g4"}), Json("g4")}) {
    auto refused = save_mcp_grant(*store_, bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, "bad_request");
  }
  EXPECT_EQ(row("SELECT count(*) FROM mcp_grants"), "2");
}

TEST_F(RowAccessors, AuditOutboxRefusesARepeatedIdAndBadText) {
  EXPECT_EQ(audit_outbox_push(*store_, "a1", "w", Json{{"b", 1}, {"a", "x"}}), 1);
  // Member b stays ahead of a, so the stored text keeps insertion order instead of sorting keys.
  EXPECT_EQ(row("SELECT ws, data FROM audit_outbox WHERE id = 'a1'"), R"(w|{"b":1,"a":"x"})");
  // Unlike the tab and environment saves, a push never replaces: the second a1 fails on the unique
  // id.
  auto again = audit_outbox_push(*store_, "a1", "w", Json::object());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), store_error("UNIQUE constraint failed: audit_outbox.id"));
  // The byte 0xC3 opens a two-byte UTF-8 sequence that never ends, so the value can't be written
  // as JSON text and comes back as bad_request.
  auto bad = audit_outbox_push(*store_, "a2", "w", Json{{"s", "\xc3"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "bad_request");
  EXPECT_EQ(row("SELECT count(*) FROM audit_outbox"), "1");
}

TEST_F(RowAccessors, DeletesCountRemovedRows) {
  ASSERT_TRUE(secret_write(*store_, "account", "c2VhbGVk"));
  ASSERT_TRUE(store_->exec("INSERT INTO mcp_tokens (id, hash, data) VALUES ('t1', 'h', '{}')"));
  using Delete = Result<std::int64_t> (*)(LocalStore&, std::string_view);
  const std::pair<Delete, const char*> deletes[] = {{delete_secret, "account"},
                                                    {delete_mcp_token, "t1"}};
  for (const auto& [del, name] : deletes) {
    SCOPED_TRACE(name);
    // Deleting an unknown name is a success with count 0, which is also what a repeated delete
    // gives.
    EXPECT_EQ(del(*store_, "other"), 0);
    EXPECT_EQ(del(*store_, name), 1);
    EXPECT_EQ(del(*store_, name), 0);
  }
}

TEST_F(RowAccessors, RepairTouchesOnlyActiveKeysHoldingPersonal) {
  struct Case {
    const char* key;
    const char* value;
    bool changed;
  };
  // A row changes only if its key is active_ws itself or starts with "active_ws#screen:", even
  // with nothing after the colon, and its value is exactly the quoted "personal".
  const Case cases[] = {
      {"active_ws", "\"personal\"", true},
      {"active_ws#screen:s1", "\"personal\"", true},
      {"active_ws#screen:", "\"personal\"", true},
      {"active_ws#screen:s2", "\"team1\"", false},
      {"active_ws#screenX", "\"personal\"", false},    // no colon
      {"active_ws_screen:s4", "\"personal\"", false},  // '_' is no wildcard
      {"ACTIVE_WS#SCREEN:s5", "\"personal\"", false},  // case matters
      {"active_wsx", "\"personal\"", false},
      {"x:active_ws", "\"personal\"", false},
  };
  int expected_changes = 0;
  // All rows go in before the single repair call, so its count, 3 here, covers matches and near
  // misses together.
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->exec("INSERT INTO kv (k, v) VALUES (?, ?)", {c.key, c.value}));
    expected_changes += c.changed;
  }
  EXPECT_EQ(repair_active_ws(*store_, "\"personal:u1\""), expected_changes);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(row("SELECT v FROM kv WHERE k = ?", {c.key}),
              c.changed ? "\"personal:u1\"" : c.value);
  }
  // The replacement must be JSON text for a string: the first value lacks quotes, the second is
  // valid JSON but an object, and the empty text is not JSON.
  for (const char* bad : {"personal:u1", "{\"id\":1}", ""}) {
    auto refused = repair_active_ws(*store_, bad);
    ASSERT_FALSE(refused.has_value()) << bad;
    EXPECT_EQ(refused.error().code, "bad_request");
  }
}

TEST_F(RowAccessors, JsonRowsSkipUnreadableRowsAndKeepOrder) {
  // The column has no declared type, so SQLite keeps the integer and the blob below as they are
  // instead of turning them into text.
  ASSERT_TRUE(store_->exec("CREATE TABLE t (v)"));
  ASSERT_TRUE(store_->exec(
      "INSERT INTO t VALUES ('{\"n\":1}'), ('not json'), (NULL), (5), (X'5B5D'), ('[2]  '), "
      "('\"s\"')"));
  auto rows = query_json_rows(*store_, "SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(rows.has_value());
  // Three of seven rows survive. The integer 5 and the blob, whose bytes spell [], would parse as
  // JSON but are skipped because they aren't text. Trailing spaces after [2] do no harm.
  EXPECT_EQ(*rows, (std::vector<Json>{Json{{"n", 1}}, Json::array({2}), Json("s")}));

  ASSERT_TRUE(store_->exec(
      "INSERT INTO envs (ws, id, data, deleted) VALUES ('w', 'a', '1', 0), ('w', 'b', '2', 1), "
      "('v', 'c', '3', 0)"));
  EXPECT_EQ(query_json_rows(*store_, "SELECT data FROM envs WHERE ws = ? AND deleted = 0", {"w"}),
            std::vector<Json>{Json(1)});
  // Unreadable rows are skipped quietly, but a failing query is still an error, not an empty list.
  auto bad = query_json_rows(*store_, "SELECT data FROM nowhere");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), store_error("no such table: nowhere"));
}

TEST(KeepKnownIds, KeepsKnownStringsInArrayOrder) {
  const std::vector<std::string> known = {"e1", "e2", "e3"};
  struct Case {
    Json input;
    std::vector<std::string> want;
  };
  // In the first case the result follows the input's order, not that of known, and keeps the
  // repeated e3. Matching is exact, so "E1" and "e2 " drop out, nested arrays aren't searched, and
  // input that isn't an array gives an empty list.
  const Case cases[] = {
      {Json::array({"e3", 1, "E1", "e1", nullptr, "e9", "e3"}), {"e3", "e1", "e3"}},
      {Json::array({Json::array({"e1"}), "e2 "}), {}},
      {Json{{"e1", "e1"}}, {}},
      {Json("e1"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_known_ids(c.input, known), c.want) << c.input;
}

TEST_F(RowAccessors, SecretsReadAbsentOnAnyFailure) {
  EXPECT_EQ(secret_read(*store_, "account"), std::nullopt);
  ASSERT_TRUE(secret_write(*store_, "account", "Zmlyc3Q"));
  // The second write replaces the first, leaving one row.
  ASSERT_TRUE(secret_write(*store_, "account", "c2Vjb25k"));
  EXPECT_EQ(secret_read(*store_, "account"), "c2Vjb25k");
  EXPECT_EQ(row("SELECT count(*) FROM secrets"), "1");

  ASSERT_TRUE(store_->exec("DROP TABLE secrets"));
  // A read has no error channel, so a missing table looks the same as a missing secret. The write
  // below does report the failure.
  EXPECT_EQ(secret_read(*store_, "account"), std::nullopt);
  auto write = secret_write(*store_, "account", "x");
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(write.error(), store_error("no such table: secrets"));
}

}  // namespace
}  // namespace rz
