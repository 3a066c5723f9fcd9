// The history row and the audit record of a run: which runs become audit
// records, that a password typed into a statement is stored and sealed
// only redacted, and that the seal repeats the record's facts with the
// device's number for it, a number taken only with a record queued.
#include <gtest/gtest.h>

#include "core/access/caller.h"
#include "core/records/history.h"
#include "core/share/audit.h"
#include "core/team/device.h"
#include "core/tests/share/share_fixture.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::connection;

// Drives record_history against a cached workspace and reads the results back from the store with
// plain SQL. Each test first caches the workspace, with its audit setting and connections, and
// where records are expected saves a team key. Only then does it record runs, because whether a
// run is queued depends on both. The checks compare the history row, the clear fields of the
// queued record and the sealed detail opened with the same key. Rows come back in insertion order,
// so their index stands for the order of the runs.
class AuditRecords : public testing::ShareFixture {
 protected:
  // Ordering by rowid gives the records in the order they were queued. Data that does not parse
  // becomes a null Json, and a failed query yields an empty list, so the tests assert the size
  // before indexing.
  std::vector<std::pair<std::string, Json>> outbox() {
    std::vector<std::pair<std::string, Json>> out;
    (void)core->store->exec("SELECT id, data FROM audit_outbox ORDER BY rowid", {},
                            [&out](const SqlRow& row) -> Result<void> {
                              out.emplace_back(
                                  row.text(0).value_or(""),
                                  parse_json(row.text(1).value_or("")).value_or(Json()));
                              return {};
                            });
    return out;
  }
  // Returns an empty string when no row has this id, so an exact comparison with the expected
  // statement also proves that the row exists.
  std::string history_statement(const std::string& id) {
    std::string s;
    (void)core->store->exec("SELECT statement FROM history WHERE id = ?", {std::string_view(id)},
                            [&s](const SqlRow& row) -> Result<void> {
                              s = row.text(0).value_or("");
                              return {};
                            });
    return s;
  }
  // The opened detail of a queued record.
  static Json opened_detail(const seal::SecretBytes& key, const Json& rec) {
    // Opening needs the 32-byte key and a context built from the record's own id. EXPECT with an
    // early null return is used because gtest's ASSERT macros only work in functions returning
    // void.
    auto sealed = seal::b64_decode_nopad(rec["stmtSealed"].get<std::string>());
    EXPECT_TRUE(sealed);
    if (!sealed) return nullptr;
    auto opened = seal::open_sym(key.fixed<32>(), *sealed,
                                 seal::as_bytes(audit_context(rec["id"].get<std::string>())));
    EXPECT_TRUE(opened);
    if (!opened) return nullptr;
    return parse_json(std::string(opened->begin(), opened->end())).value_or(Json());
  }
  // Rows, reason and approved_on are left unset, and the kind is "write" whatever the statement
  // says. Tests that depend on these fields set them on the returned input.
  static HistoryInput run_on(std::string conn, std::string statement) {
    HistoryInput in;
    in.conn_id = std::move(conn);
    in.statement = std::move(statement);
    in.result = "ok";
    in.kind = "write";
    return in;
  }
};

TEST_F(AuditRecords, OnlyRunsOnSharedConnectionsOfAnAuditedTeamBecomeRecords) {
  const Json pg = {{"name", "orders"}, {"kind", "postgres"}};
  struct Case {
    const char* name;
    bool team, audit, team_key;
    const char* conn;
    bool queued;
  };
  const Case cases[] = {
      {"shared with a member", true, true, true, "c-shared", true},
      {"shared with everyone", true, true, true, "c-all", true},
      {"another member's", true, true, true, "c-theirs", true},
      {"own, shared with nobody", true, true, true, "c-mine", false},
      {"a pipeline's parent is what counts", true, true, true, "p-shared", false},
      {"audit off", true, false, true, "c-shared", false},
      {"no team key here", true, true, false, "c-shared", false},
      {"unknown connection", true, true, true, "c-none", false},
  };
  for (const auto& c : cases) {
    // The outbox and the keys are emptied for each case because all cases share one core. Without
    // this, an earlier case's team key would still be there for "no team key here", and its record
    // would be counted again.
    SCOPED_TRACE(c.name);
    (void)core->store->exec("DELETE FROM audit_outbox");
    (void)core->store->exec("DELETE FROM keys");
    Workspace ws = team_ws(admin_me());
    ws.team = c.team;
    ws.settings.audit = c.audit;
    // m-admin is the member running the statements. c-shared names m-bob, c-all names nobody but
    // has a default level of "read", c-theirs belongs to m-bob, and c-mine has neither grants nor
    // a default.
    ws.objects = {connection("c-shared", "e1", "m-admin", pg, {{"m-bob", "read"}}),
                  connection("c-all", "e1", "m-admin", pg, Json::object(), "read"),
                  connection("c-theirs", "e1", "m-bob", pg),
                  connection("c-mine", "e1", "m-admin", pg)};
    cache(ws);
    // Epoch 2 rather than 1 lets the teamEpoch check below show that the number comes from the
    // saved key.
    if (c.team_key) give_team_key(2);
    ToolCaller ui;
    const std::string hid = record_history(core, in_team(), ui, run_on(c.conn, "SELECT 1"));
    // The history row is expected in every case, including those that queue no audit record.
    ASSERT_FALSE(hid.empty());
    const auto rows = outbox();
    ASSERT_EQ(rows.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      // The audit record has an id of its own. The sealed detail is bound to that id, not to the
      // history row's.
      EXPECT_NE(rows[0].first, hid);
      EXPECT_EQ(rows[0].second["teamEpoch"], 2);
      EXPECT_EQ(rows[0].second["envName"], "Prod");
      // run_on sets no row count, and that must stay null rather than turn into 0.
      EXPECT_TRUE(rows[0].second["rows"].is_null());
    }
  }
}

TEST_F(AuditRecords, APasswordInAStatementIsStoredAndSealedOnlyRedacted) {
  Workspace ws = team_ws(admin_me());
  ws.settings.audit = true;
  ws.objects = {connection("c1", "e1", "m-admin", {{"name", "orders"}, {"kind", "postgres"}},
                           {{"m-bob", "write"}})};
  cache(ws);
  const auto key = give_team_key(1);
  ToolCaller agent;
  agent.agent = true;
  HistoryInput in = run_on("c1", "ALTER ROLE app PASSWORD 'hunter2'");
  // Zero is a real count and must reach the record as 0, unlike an unset count, which is null.
  in.rows = 0;
  in.reason = "approved";
  const std::string hid = record_history(core, in_team(), agent, in);
  EXPECT_EQ(history_statement(hid), "ALTER ROLE app PASSWORD ?");

  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 1u);
  const Json& rec = rows[0].second;
  // This searches the whole record as text, so a password left in any clear field would be found.
  EXPECT_EQ(to_text(rec).find("hunter2"), std::string::npos);
  EXPECT_EQ(rec["source"], "agent");
  EXPECT_EQ(rec["rows"], 0);
  // The connection name and the reason stay null in the clear. Their values appear only in the
  // sealed detail, as "c" and "r" below.
  EXPECT_TRUE(rec["connName"].is_null());
  EXPECT_TRUE(rec["reason"].is_null());
  // Opened here step by step because the raw text is needed: the prefix check also fixes the order
  // of the keys.
  auto sealed = seal::b64_decode_nopad(rec["stmtSealed"].get<std::string>());
  ASSERT_TRUE(sealed);
  auto opened = seal::open_sym(key.fixed<32>(), *sealed,
                               seal::as_bytes(audit_context(rec["id"].get<std::string>())));
  ASSERT_TRUE(opened);
  const std::string text(opened->begin(), opened->end());
  EXPECT_TRUE(text.starts_with(R"({"s":"ALTER ROLE app PASSWORD ?","c":"orders","r":"approved",)"))
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // The context binds the detail to its record.
  EXPECT_FALSE(seal::open_sym(key.fixed<32>(), *sealed, seal::as_bytes(audit_context(hid))));

  // A personal workspace keeps its history redacted too (the generic rules
  // where the connection is unknown here).
  const std::string mine =
      record_history(core, Ctx{}, ToolCaller{}, run_on("c1", "db.users.insertOne({pw: 's3cret'})"));
  EXPECT_EQ(history_statement(mine).find("s3cret"), std::string::npos);
}

// A tablet's write approved on another screen: the sealed detail names both
// screens (id and name only), and a history row that cannot be written
// takes nothing from the team's audit trail.
TEST_F(AuditRecords, TheDetailNamesTheApprovingScreenAndOutlivesAFailedHistoryRow) {
  Workspace ws = team_ws(admin_me());
  ws.settings.audit = true;
  ws.objects = {connection("c1", "e1", "m-admin", {{"name", "orders"}, {"kind", "postgres"}},
                           {{"m-bob", "read"}})};
  cache(ws);
  const auto key = give_team_key(1);
  ToolCaller tablet;
  tablet.caller_context = CallerContext{"s-ipad", Json{{"name", "iPad"}, {"platform", "ios"}}};
  HistoryInput in = run_on("c1", "DELETE FROM t");
  in.approved_on = CallerContext{"s-phone", Json{{"name", "Phone"}, {"platform", "android"}}};
  // The screens, without the facts every detail carries.
  auto detail = [&](const Json& rec) {
    Json d = opened_detail(key, rec);
    if (!d.is_object()) return std::string();
    Json kept = Json::object();
    for (const char* k : {"s", "c", "r", "d", "a"})
      if (d.contains(k)) kept[k] = d[k];
    return to_text(kept);
  };
  const std::string want =
      R"({"s":"DELETE FROM t","c":"orders","r":null,"d":{"id":"s-ipad","name":"iPad"},)"
      R"("a":{"id":"s-phone","name":"Phone"}})";

  ASSERT_FALSE(record_history(core, in_team(), tablet, in).empty());
  ASSERT_EQ(outbox().size(), 1u);
  EXPECT_EQ(detail(outbox()[0].second), want);

  // With the table renamed, the history insert fails, so record_history returns an empty id. The
  // outbox must still grow from one record to two, with the same detail.
  ASSERT_TRUE(core->store->exec("ALTER TABLE history RENAME TO history_gone"));
  EXPECT_EQ(record_history(core, in_team(), tablet, in), "");
  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(detail(rows[1].second), want);
}

// The seal repeats what the record says in the clear, names the member and
// the device, and numbers the device's records in each workspace from 1. A
// record that could not be queued takes no number, so the log shows no gap
// for it.
TEST_F(AuditRecords, TheSealRepeatsTheFactsAndNumbersTheDevicesRecords) {
  Workspace ws = team_ws(admin_me());
  ws.settings.audit = true;
  ws.objects = {connection("c1", "e1", "m-admin", {{"name", "orders"}, {"kind", "postgres"}},
                           {{"m-bob", "read"}})};
  cache(ws);
  const auto key = give_team_key(1);
  const auto device = device_id(*core);
  ASSERT_TRUE(device);

  // The three runs vary result, row count, kind and source together, so a fact copied from the
  // wrong field or fixed to one value shows up.
  struct Run {
    const char* result;
    std::optional<std::uint64_t> rows;
    const char* kind;
    bool agent;
  };
  const Run runs[] = {{"ok", 42, "read", false},
                      {"error", std::nullopt, "write", true},
                      {"rejected", std::nullopt, "write", false}};
  for (const auto& r : runs) {
    HistoryInput in = run_on("c1", "SELECT 1");
    in.result = r.result;
    in.rows = r.rows;
    in.kind = r.kind;
    ToolCaller caller;
    caller.agent = r.agent;
    record_history(core, in_team(), caller, in);
  }
  // The outbox refuses one record: it keeps no number.
  ASSERT_TRUE(core->store->exec("ALTER TABLE audit_outbox RENAME TO outbox_gone"));
  record_history(core, in_team(), ToolCaller{}, run_on("c1", "SELECT 2"));
  // The first three records come back with the renamed table. "SELECT 3" then becomes the fourth
  // row and must carry seq 4; had the refused "SELECT 2" used up a number, it would carry 5.
  ASSERT_TRUE(core->store->exec("ALTER TABLE outbox_gone RENAME TO audit_outbox"));
  record_history(core, in_team(), ToolCaller{}, run_on("c1", "SELECT 3"));

  const auto rows = outbox();
  ASSERT_EQ(rows.size(), 4u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const Json& rec = rows[i].second;
    const Json d = opened_detail(key, rec);
    ASSERT_TRUE(d.is_object());
    for (const char* fact : {"at", "envId", "envName", "source", "result", "rows", "kind"})
      EXPECT_EQ(d[fact], rec[fact]) << fact;
    EXPECT_EQ(d["memberId"], "m-admin");
    EXPECT_EQ(d["memberEmail"], "a@example.com");
    EXPECT_EQ(d["deviceId"], *device);
    EXPECT_EQ(d["seq"], static_cast<std::int64_t>(i + 1));
  }
  // The loop above only shows that the clear and sealed values agree. These checks tie them to the
  // values that were passed in.
  EXPECT_EQ(rows[0].second["rows"], 42);
  EXPECT_EQ(rows[1].second["source"], "agent");
  EXPECT_EQ(rows[2].second["result"], "rejected");

  // Another workspace numbers its own records.
  Workspace other = team_ws(admin_me());
  other.id = "w2";
  other.settings.audit = true;
  other.objects = ws.objects;
  cache(other);
  // The same key is saved for w2, so opened_detail can open this record with the key already at
  // hand.
  ASSERT_TRUE(save_key(*core, "w2", "", "team", 1, key));
  record_history(core, Ctx{}.in_workspace("w2"), ToolCaller{}, run_on("c1", "SELECT 4"));
  const auto all = outbox();
  // The fifth row overall is the first for w2, so its seq is 1 and not 5.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(opened_detail(key, all[4].second)["seq"], 1);
}

}  // namespace
}  // namespace rz
