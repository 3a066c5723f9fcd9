// The audit listing and export against the cloud peer: the query a filter
// makes, records opened with the team key of their epoch (or named as not
// decryptable), the Admin gate of both, and the CSV file written to a path
// and inline, paging on through pages the text filter empties; and records
// this computer made, answered back rewritten by the cloud, shown as their
// seals say with the gaps in a device's numbers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/lang.h"
#include "core/access/caller.h"
#include "core/browse/export_file.h"
#include "core/entry/call.h"
#include "core/records/history.h"
#include "core/runtime/method_table.h"
#include "core/runtime/params.h"
#include "core/share/audit.h"
#include "core/share/share.h"
#include "core/team/cloud.h"
#include "core/team/device.h"
#include "core/tests/share/peer_computers.h"
#include "core/tests/share/share_fixture.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {
namespace {

using testing::maker_site_call;

// Both the raw filter and the filter rebuilt by audit_filter from checked parameters must give the
// same text. A change to either reader shows up here as a mismatch for one of the two method rows.
TEST(AuditQuery, FilterMembersBecomeTheQuery) {
  struct Case {
    Json filter;
    const char* query;
  };
  // A missing, negative, fractional or text limit falls back to 100, while 0 is kept as given. 1e3
  // counts as the whole number 1000 and is capped at 500, and 18446744073709551615 must be capped
  // too: wrapped to a signed -1 it would come out as 100. In the last case the numeric source is
  // dropped, text stays out of the query, and the parameters follow the query's own order, with
  // member first although the filter gives it fourth.
  const Case cases[] = {
      {Json(nullptr), "limit=100"},
      {Json{{"limit", 1000}}, "limit=500"},
      {Json{{"limit", -1}}, "limit=100"},
      {Json{{"limit", 2.5}}, "limit=100"},
      {Json{{"limit", "50"}}, "limit=100"},
      {Json{{"limit", 0}}, "limit=0"},
      {Json{{"envId", "e 1"}, {"member", ""}}, "env=e%201&limit=100"},
      {Json{{"limit", 1e3}}, "limit=500"},
      {Json{{"limit", 18446744073709551615ull}}, "limit=500"},
      {Json{
           {"kind", "write"}, {"source", 3}, {"beforeId", "r/1"}, {"member", "a@b"}, {"text", "x"}},
       "member=a%40b&kind=write&beforeId=r%2F1&limit=100"},
  };
  // The filter as the listing's and the export's rows read it makes the
  // same query as the filter sent.
  for (const char* method : {"team.audit", "team.audit.export"}) {
    const MethodEntry* entry = find_method(method);
    ASSERT_NE(entry, nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(method) + " " + to_text(c.filter));
      EXPECT_EQ(audit_query(c.filter), c.query);
      // Built afresh for each case because the ReadParams below takes the object over by move.
      Json params = {{"filter", c.filter}};
      // The parameter check has to let through even a filter with a badly typed limit or source,
      // since the fallbacks are applied later, when the query is made.
      ASSERT_TRUE(check_params(*entry, params));
      ReadParams view(entry->params, entry->members, std::move(params));
      EXPECT_EQ(audit_query(audit_filter(view.object("filter"))), c.query);
    }
  }
}

// A listing page read from its text gives each record the cells the parsed
// page gives it, and the same "more", for well-formed pages and odd ones; a
// text that is no JSON lists nothing.
TEST(AuditPageText, ReadsTheCellsTheParsedPageGives) {
  // This list and the one in `cells` are compared by position. A field added to the records has to
  // be added to both, at the same place, or the comparison pairs the wrong cells.
  const auto fields = [](const AuditRecordFields& f) {
    return Json::array({f.id, f.at, f.team_epoch, f.team_epoch_snake, f.stmt_sealed,
                        f.stmt_sealed_snake, f.conn_name, f.conn_name_snake, f.reason,
                        f.member_email, f.member_email_snake, f.env_name, f.env_name_snake,
                        f.env_id, f.env_id_snake, f.source, f.result, f.rows, f.kind});
  };
  // Turns the text reader's cells into JSON values, so that its records can be set beside those of
  // the parsed page.
  const auto cells = [](const AuditRecordText& f) {
    Json out = Json::array();
    for (const AuditCell* c :
         {&f.id, &f.at, &f.team_epoch, &f.team_epoch_snake, &f.stmt_sealed, &f.stmt_sealed_snake,
          &f.conn_name, &f.conn_name_snake, &f.reason, &f.member_email, &f.member_email_snake,
          &f.env_name, &f.env_name_snake, &f.env_id, &f.env_id_snake, &f.source, &f.result, &f.rows,
          &f.kind})
      out.push_back(c->value());
    return out;
  };
  // The odd pages cover list entries that are no objects, members given twice, escaped keys, a
  // "records" that is no array, top-level values that are no object, a raw line break inside a
  // string, a trailing comma, an unclosed object and an empty text. No expected cells are written
  // down: parse_json settles the answer for each page, including which of two equal keys counts.
  const std::string pages[] = {
      R"({"records":[{"id":"r1","at":"2026-01-01","teamEpoch":2,"stmtSealed":"QUJD","connName":"c",)"
      R"("reason":null,"memberEmail":"a@b","envName":"Prod","envId":"e1","source":"agent",)"
      R"("result":"ok","rows":18446744073709551615,"kind":"read","extra":{"x":[1]}}],"more":true})",
      R"({"more":true,"records":[{"id":"r2","team_epoch":-1,"stmt_sealed":"x","conn_name":"c2",)"
      R"("member_email":"m","env_name":"n","env_id":"e","rows":1.5,"source":{"nested":[true]}}]})",
      R"({"records":[1,"two",null,[{"id":"r"}],{"id":"r3","id":"r4","at":5}],"more":"yes"})",
      R"({"records":[{"stmtSealed":"QU\/J\u0044","stmt_sealed":"QUJD","stmtSealed":"QUJD"},)"
      R"({"stmtSealed":"QUJD","stmtSealed":7,"stmt_sealed":"x\"y"}]})",
      R"({"records":{"id":"r"},"more":true})",
      R"({"records":[{"id":"a"}],"records":[],"more":true,"more":false})",
      R"({"records":[{"id":"é"","kind":"w
rite"}]} )",
      R"({"rec\u006frds":[{"i\u0064":"r\u00e9\ud83d\ude00","at":"a\"b\\","rows":1.0,)"
      R"("kind":-0,"source":1e2,"result":true,"reason":[1,{"b":"\n"}],"envId":null}],)"
      R"("more":true})",
      R"({"records":[{"id":"r"}],"more":true,"more":1})",
      R"([{"records":[]}])",
      R"("records")",
      R"({"records":[{"id":"r1"}],"more":true)",
      R"({"records":[{"id":"r1",}]})",
      "",
  };
  // One page read after another into the same buffers, as the export reads
  // them.
  AuditPageText read;
  for (const std::string& text : pages) {
    SCOPED_TRACE(text);
    const bool ok = read_audit_page_text(text, read);
    auto parsed = parse_json(text);
    // The text reader must refuse exactly the pages the parser refuses, no more and no fewer.
    ASSERT_EQ(ok, parsed.has_value());
    if (!parsed) {
      // Both flags must be off even where the error comes late. In the page that lacks its closing
      // brace, the reader has already passed a complete list and "more":true before it meets the
      // end of the text.
      EXPECT_FALSE(read.listed);
      EXPECT_FALSE(read.more);
      continue;
    }
    // Only an object may be indexed by name, so the pages that are an array or a bare string give
    // a null pointer here and count as not listed.
    Json* records = parsed->is_object() ? &(*parsed)["records"] : nullptr;
    const bool listed = records && records->is_array();
    EXPECT_EQ(read.listed, listed);
    EXPECT_EQ(read.more, parsed->is_object() && member_true(*parsed, "more"));
    if (!listed) continue;
    // Entries that are no objects still take a place: the page starting with 1 and "two" has five
    // entries and must give five records. Dropping one would shift the cells of those after it.
    ASSERT_EQ(read.records.size(), records->size());
    for (std::size_t i = 0; i < records->size(); ++i) {
      const Json want = fields(audit_record_fields((*records)[i]));
      // The written JSON is compared, so a cell must agree in kind as well as in value: the text
      // "5" does not pass for the number 5.
      EXPECT_EQ(to_text(cells(read.records[i])), to_text(want)) << i;
    }
  }
}

// Runs the audit calls from one peer computer, the laptop, against a workspace held by the cloud
// peer. The workspace is set up twice, at the peer and in the laptop's cache, so a test can change
// the cached half alone and see which of the two a check goes by.
class AuditListing : public testing::PeerComputers {
 protected:
  static constexpr const char* kWs = "w-a";

  void SetUp() override {
    PeerComputers::SetUp();
    // A fatal failure or a skip in the base SetUp only leaves that function. Without this return,
    // the lines below would go on with a laptop that may not have been set up.
    if (HasFatalFailure() || IsSkipped()) return;
    core = laptop.core;
    maker_site_call(
        "/_peer_team/workspace",
        Json{{"id", kWs},
             {"version", 1},
             {"workspace", {{"name", "Ops"}}},
             {"roles", Json::array({{{"id", "admin"}, {"name", "Admin"}, {"builtin", true}}})},
             {"members", Json::array({{{"id", "m-ann"},
                                       {"userId", "u-ann"},
                                       {"email", "ann@example.com"},
                                       {"roleId", "admin"},
                                       {"status", "active"}}})}});
    cache(true, true);
    // The key is saved for epoch 1 only. A record labelled with another epoch therefore finds no
    // key on this device, which is how the tests get a row that can't be decrypted.
    team_key = seal::SecretBytes::random(32);
    ASSERT_TRUE(save_key(*core, kWs, "", "team", 1, team_key));
  }

  // Replaces the laptop's cached workspace and leaves the peer's untouched. The peer goes on
  // listing Ann as an admin after cache(true, false), so a refusal then can only come from the
  // cached role.
  void cache(bool team, bool admin) {
    Workspace ws = Workspace::default_personal();
    ws.id = kWs;
    ws.team = team;
    ws.me = Me{"m-ann", admin ? "admin" : "dev", "ann@example.com", "u-ann", admin};
    auto handle = make_workspace_handle(ws);
    core->spaces.put(kWs, handle);
  }

  // Makes a record as the cloud would hold it. It is sealed with team_key whatever epoch is
  // passed, so the epoch changes only the label. The id goes into the seal through audit_context,
  // so a sealed text has to be made for the id of the record that carries it.
  Json record(const std::string& id, const std::string& at, const Json& detail,
              std::int64_t epoch = 1) {
    // A string is sealed as its bare words, without JSON quotes, to stand for a detail that is no
    // JSON. Anything else is sealed as its JSON text.
    const std::string plain = detail.is_string() ? detail.get<std::string>() : to_text(detail);
    return Json{{"id", id},
                {"at", at},
                {"memberEmail", "ann@example.com"},
                {"envId", "e1"},
                {"envName", "Prod"},
                {"connId", "c1"},
                {"connName", nullptr},
                {"source", "agent"},
                {"result", "ok"},
                {"reason", nullptr},
                {"rows", 3},
                {"kind", "read"},
                {"stmtSealed",
                 seal::b64_encode_nopad(seal::seal_sym(team_key.fixed<32>(), seal::as_bytes(plain),
                                                       seal::as_bytes(audit_context(id))))},
                {"teamEpoch", epoch}};
  }
  void seed(const Json& records) {
    maker_site_call("/_peer_team/audit", Json{{"id", kWs}, {"records", records}});
  }
  Result<Json> list(Json filter) {
    return block(team_audit(core, Ctx{}.in_workspace(kWs), std::move(filter)));
  }
  // Counts the audit requests the peer has logged. It gives -1 when the log can't be parsed, so a
  // broken log does not pass for "no request was made".
  int audit_gets() {
    auto log = parse_json(maker_site_call("/_peer/log?path=/v1/workspaces/w-a/audit"));
    return log ? static_cast<int>((*log)["log"].size()) : -1;
  }
  std::string read_file(const std::filesystem::path& p) {
    // Read as binary so that line breaks are compared byte for byte with the expected file.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  CorePtr core;
  seal::SecretBytes team_key;
};

// Four records cover the ways a row gets its statement: r1 from a full detail, r2 from the notice
// for a missing key, r3 from a detail that is plain words, and r4 from a record that uses
// snake_case names.
TEST_F(AuditListing, RecordsOpenWithTheTeamKeyOfTheirEpoch) {
  Json snake = record("r4", "2026-12-01T10:00:04+00:00", Json{{"s", "SELECT ?"}, {"c", "crm"}});
  // The camelCase members are removed before their snake_case twins are added. Left in place, they
  // could supply the right values without the twins being read at all.
  snake.erase("memberEmail");
  snake.erase("stmtSealed");
  snake.erase("teamEpoch");
  snake["member_email"] = "bob@example.com";
  // Sealed for the same id, r4, because the seal is tied to the record's id.
  snake["stmt_sealed"] = record("r4", "", Json{{"s", "SELECT ?"}, {"c", "crm"}})["stmtSealed"];
  snake["team_epoch"] = 1;
  seed(Json::array({
      record("r1", "2026-12-01T10:00:01+00:00",
             Json{{"s", "UPDATE t SET a = ?"},
                  {"c", "orders"},
                  {"r", "approved"},
                  {"d", {{"id", "s1"}, {"name", "iPad"}}}}),
      record("r2", "2026-12-01T10:00:02+00:00", Json{{"s", "SELECT ?"}}, 9),
      record("r3", "2026-12-01T10:00:03+00:00", Json("plain words")),
      snake,
  }));
  auto listed = list(nullptr);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["more"], false);
  const Json& rows = (*listed)["records"];
  ASSERT_EQ(rows.size(), 4u);
  // Newest first, as the cloud pages them.
  EXPECT_EQ(rows[0]["id"], "r4");
  EXPECT_EQ(rows[0]["memberEmail"], "bob@example.com");
  // The record's own connName is null, so "crm" can only have come from the "c" of the opened
  // detail. The plain words of r3 have no such member, and its connection stays null.
  EXPECT_EQ(rows[0]["connName"], "crm");
  EXPECT_EQ(rows[1]["statement"], "plain words");
  EXPECT_TRUE(rows[1]["connName"].is_null());
  // The notice for a missing key is worded in the interface language. Chinese is set again
  // straight after the call and before the assertion, so that a failure there can't leave English
  // on for later tests.
  set_ui_lang(Lang::en);
  auto again = list(nullptr);
  set_ui_lang(Lang::zh);
  ASSERT_TRUE(again);
  const Json& r2 = (*again)["records"][2];
  EXPECT_EQ(r2["statement"], "(this device doesn't hold that team key — can't decrypt)");
  EXPECT_TRUE(r2["screen"].is_null());
  const Json& r1 = rows[3];
  // Comparing the whole text fixes the order of the members as well as their values. The reason is
  // null in the record and comes from the detail. A detail without a number or device leaves those
  // members null and the signature "unsigned".
  EXPECT_EQ(to_text(r1),
            R"({"id":"r1","at":"2026-12-01T10:00:01+00:00","memberEmail":"ann@example.com",)"
            R"("envName":"Prod","envId":"e1","connName":"orders","source":"agent","result":"ok",)"
            R"("reason":"approved","rows":3,"statement":"UPDATE t SET a = ?","kind":"read",)"
            R"("screen":{"id":"s1","name":"iPad"},"approvedOn":null,"memberId":null,)"
            R"("deviceId":null,"seq":null,"differs":null,"signature":"unsigned"})");

  // The text filter works on the opened rows, case-sensitively.
  auto found = list(Json{{"text", "UPDATE"}});
  ASSERT_TRUE(found);
  ASSERT_EQ((*found)["records"].size(), 1u);
  EXPECT_EQ((*found)["records"][0]["id"], "r1");
  EXPECT_TRUE((*list(Json{{"text", "update"}}))["records"].empty());
  // Filters the cloud applies reach it; paging goes by the cursor.
  auto page = list(Json{{"limit", 2}, {"before", "2026-12-01T10:00:04+00:00"}, {"beforeId", "r4"}});
  ASSERT_TRUE(page);
  // The cursor stands at r4, which leaves r3, r2 and r1. With a limit of 2 the page holds r3 and
  // r2, and "more" is true because r1 is still to come.
  EXPECT_EQ((*page)["records"].size(), 2u);
  EXPECT_EQ((*page)["more"], true);
  EXPECT_EQ((*page)["records"][0]["id"], "r3");
}

TEST_F(AuditListing, OnlyAnAdminOfATeamWorkspaceListsOrExports) {
  const auto path = laptop.dir.path() / "audit.csv";
  cache(true, false);
  auto listed = list(nullptr);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().code, "forbidden");
  auto exported = block(audit_export_csv(core, Ctx{}.in_workspace(kWs), nullptr, path.string()));
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().code, "forbidden");
  // Both refusals must come before a request is sent, and the export must also stop before it
  // creates its file.
  EXPECT_EQ(audit_gets(), 0);
  EXPECT_FALSE(std::filesystem::exists(path));

  cache(false, true);  // a personal workspace: an empty log, no request
  auto personal = list(nullptr);
  ASSERT_TRUE(personal);
  EXPECT_EQ(to_text(*personal), R"({"records":[],"more":false})");
  // The export fails for a personal workspace, where the listing answers with an empty log.
  EXPECT_FALSE(block(audit_export_csv(core, Ctx{}.in_workspace(kWs), nullptr, path.string())));
  EXPECT_EQ(audit_gets(), 0);
}

TEST_F(AuditListing, ExportWritesEveryPageToAPathAndInline) {
  // 1,100 records: three pages of 500. The text filter matches only the
  // oldest and the newest record, so the middle page keeps nothing, and the
  // export must still page on while the cloud reports more.
  Json records = Json::array();
  // The times run one second apart, so record 1099 falls at 10:18:19 (1099 / 60 is 18, with 19
  // left over). Starting the ids at 10000 keeps them all five digits long, so their order as text
  // is their order as numbers.
  for (int i = 0; i < 1100; ++i) {
    char at[40];
    std::snprintf(at, sizeof at, "2026-12-01T10:%02d:%02d+00:00", i / 60, i % 60);
    Json detail = {{"s", "SELECT ?"}, {"c", "orders"}};
    // One statement brings together what the CSV writer must handle: a leading "=", which a
    // spreadsheet would take for a formula, and quotes, a comma and a line break inside a cell.
    if (i == 0) detail["s"] = "=HYPERLINK(\"x\") -- needle, \"quoted\"\nnext";
    if (i == 1099) detail["s"] = "needle";
    records.push_back(record("r" + std::to_string(10000 + i), at, detail));
  }
  // A null count must become an empty cell, unlike a count of 0, which is written as 0.
  records[1099]["rows"] = nullptr;
  seed(records);
  const auto path = laptop.dir.path() / "audit.csv";
  set_ui_lang(Lang::en);
  auto exported = block(audit_export_csv(core, Ctx{}.in_workspace(kWs),
                                         Json{{"text", "needle"}, {"limit", 50}}, path.string()));
  set_ui_lang(Lang::zh);
  ASSERT_TRUE(exported) << exported.error();
  // "rows" counts the records written, 2 of the 1,100 read. "missing" is the number 0 and not
  // null, because a text filter leaves the search for gaps switched on.
  EXPECT_EQ(to_text(*exported),
            R"({"rows":2,"path":")" + path.string() + R"(","truncated":false,"missing":0})");
  // 1,100 records at 500 a page take three requests, of 500, 500 and 100. The filter's limit of 50
  // is not used for paging: each logged query asks for 500.
  EXPECT_EQ(audit_gets(), 3);
  auto log = parse_json(maker_site_call("/_peer/log?path=/v1/workspaces/w-a/audit")).value();
  for (const auto& e : log["log"])
    EXPECT_NE(e["query"].get<std::string>().find("limit=500"), std::string::npos);
  // The newest record comes first. The statement that starts with "=" gets an apostrophe in front,
  // its inner quotes are doubled, and the whole cell is quoted because of its commas, quotes and
  // line break.
  EXPECT_EQ(read_file(path),
            "Time,Member,Environment,Connection,Source,Result,Reason,Rows,Kind,Statement,Tablet,"
            "Approved on\n"
            "2026-12-01T10:18:19+00:00,ann@example.com,Prod,orders,agent,ok,,,read,needle,,\n"
            "2026-12-01T10:00:00+00:00,ann@example.com,Prod,orders,agent,ok,,3,read,"
            "\"'=HYPERLINK(\"\"x\"\") -- needle, \"\"quoted\"\"\nnext\",,\n");

  // Inline: the same writer, the file answered as Base64, headers in Chinese.
  set_default_active_workspace(core->spaces, kWs);
  auto answer = block(core_call(core, Ctx{}.in_workspace(kWs), "team.audit.export",
                                Json{{"inline", true}, {"filter", {{"text", "needle"}}}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["rows"], 2);
  EXPECT_EQ((*answer)["truncated"], false);
  EXPECT_EQ((*answer)["name"], "rozuzover-audit.csv");
  EXPECT_EQ((*answer)["mime"], "text/csv");
  auto bytes = seal::decode_base64_std((*answer)["data"].get<std::string>());
  ASSERT_TRUE(bytes);
  const std::string text(bytes->begin(), bytes->end());
  EXPECT_TRUE(text.starts_with("时间,成员,环境,连接,来源,结果,原因,行数,类型,语句,平板,批准于\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);  // header, row, row with a line break

  // A page the cloud refuses ends the export without a file.
  const auto failed_path = laptop.dir.path() / "failed.csv";
  maker_site_call("/_peer/fail", Json{{"path", "/v1/workspaces/w-a/audit"}, {"status", 429}});
  auto failed =
      block(audit_export_csv(core, Ctx{}.in_workspace(kWs), nullptr, failed_path.string()));
  ASSERT_FALSE(failed);
  // The 429 set at the peer must come back as the export's own error code.
  EXPECT_EQ(failed.error().code, "rate_limited");
  // audit.csv from the first export is still in this directory, so it is the second half of the
  // condition that decides.
  EXPECT_TRUE(std::filesystem::is_empty(laptop.dir.path()) ||
              !std::filesystem::exists(failed_path));
}

// A cloud that keeps answering the same page with "more" cannot keep the
// export going for ever: it stops and says the file is not the whole log.
class AuditExportStops : public testing::ShareFixture {};

TEST_F(AuditExportStops, ARepeatedPageEndsTheExportAsTruncated) {
  cache(team_ws(admin_me()));
  cloud->on("/v1/workspaces/w1/audit", [](const testing::CloudRequest&) -> Result<Json> {
    return Json{{"records", Json::array({{{"id", "r1"}, {"at", "2026-12-01T10:00:00+00:00"}}})},
                {"more", true}};
  });
  const auto path = dir.path() / "loop.csv";
  auto out = block(audit_export_csv_with(core, in_team(), cloud, nullptr, path.string()));
  ASSERT_TRUE(out) << out.error();
  // The first answer is written, and so is its repeat. The export then stops, which makes two rows
  // from two requests, although the cloud still says there is more.
  EXPECT_EQ((*out)["rows"], 2);
  EXPECT_EQ((*out)["truncated"], true);
  EXPECT_EQ(cloud->taken().size(), 2u);
}

// Every column of the file comes from where the record keeps it: the
// opened detail (with the screens' names), the snake_case members of an
// older record whose detail is plain text, and a record whose key this
// device lacks.
TEST_F(AuditExportStops, EachColumnComesFromTheDetailOrTheRecord) {
  cache(team_ws(admin_me()));
  const auto key = seal::SecretBytes::random(32);
  ASSERT_TRUE(save_key(*core, "w1", "", "team", 1, key));
  // Seals a text for one record id with the key saved above, under the same context that record()
  // uses in the other fixture.
  auto sealed = [&](const std::string& id, const std::string& plain) {
    return seal::b64_encode_nopad(
        seal::seal_sym(key.fixed<32>(), seal::as_bytes(plain), seal::as_bytes(audit_context(id))));
  };
  // The detail's connection and reason must win over the record's own, which is why r3 below
  // carries "ignored" in both places. The name under "d" fills the Tablet column and the one under
  // "a" fills Approved on.
  const Json detail = {{"s", "DELETE 1"},
                       {"c", "orders"},
                       {"r", "fix, now"},
                       {"d", {{"id", "s1"}, {"name", "Desk"}}},
                       {"a", {{"name", "Pad"}}}};
  // The text of r1 is sealed with a key this device does hold, but its label says epoch 9. The
  // label chooses the key, so the file shows the notice instead of "x".
  const Json records = Json::array({
      {{"id", "r3"},
       {"at", "T3"},
       {"memberEmail", "ann@example.com"},
       {"envName", "Prod"},
       {"connName", "ignored"},
       {"source", "tablet"},
       {"result", "ok"},
       {"reason", "ignored"},
       {"rows", 3},
       {"kind", "write"},
       {"stmtSealed", sealed("r3", to_text(detail))},
       {"teamEpoch", 1}},
      {{"id", "r2"},
       {"at", "T2"},
       {"member_email", "bob@example.com"},
       {"env_name", "Dev"},
       {"conn_name", "legacy"},
       {"source", "agent"},
       {"result", "denied"},
       {"reason", "why"},
       {"rows", nullptr},
       {"kind", "read"},
       {"stmt_sealed", sealed("r2", "SELECT 2")},
       {"team_epoch", 1}},
      {{"id", "r1"},
       {"at", "T1"},
       {"memberEmail", "cy@example.com"},
       {"connName", "plain"},
       {"rows", 0},
       {"stmtSealed", sealed("r1", "x")},
       {"teamEpoch", 9}},
      // Texts the page escapes and the file quotes.
      {{"id", "r0"},
       {"at", "T0"},
       {"memberEmail", "d\u00e9 \"q\"@example.com"},
       {"envName", "a\tb"},
       {"rows", 1},
       {"stmtSealed", sealed("r0", to_text(Json{{"s", "say \"hi\",\nnext"},
                                                {"c", "=SUM(A1)"},
                                                {"r", "-1"},
                                                {"d", {{"name", "Pad \"2\""}}}}))},
       {"teamEpoch", 1}},
  });
  cloud->on("/v1/workspaces/w1/audit", [records](const testing::CloudRequest&) -> Result<Json> {
    return Json{{"records", records}, {"more", false}};
  });
  const auto path = dir.path() / "columns.csv";
  set_ui_lang(Lang::en);
  auto out = block(audit_export_csv_with(core, in_team(), cloud, nullptr, path.string()));
  set_ui_lang(Lang::zh);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["rows"], 4);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Cells absent from a record are left empty, while a count of 0 is written. The texts "=SUM(A1)"
  // and "-1" get an apostrophe in front. A tab alone does not cause quoting, as "a\tb" shows; a
  // comma, a quote or a line break does.
  EXPECT_EQ(text.str(),
            "Time,Member,Environment,Connection,Source,Result,Reason,Rows,Kind,Statement,Tablet,"
            "Approved on\n"
            "T3,ann@example.com,Prod,orders,tablet,ok,\"fix, now\",3,write,DELETE 1,Desk,Pad\n"
            "T2,bob@example.com,Dev,legacy,agent,denied,why,,read,SELECT 2,,\n"
            "T1,cy@example.com,,plain,,,,0,,(this device doesn't hold that team key — can't "
            "decrypt),,\n"
            "T0,\"d\u00e9 \"\"q\"\"@example.com\",a\tb,'=SUM(A1),,,'-1,1,,\"say \"\"hi\"\",\n"
            "next\",\"Pad \"\"2\"\"\",\n");
}

// A cloud that answers every listing page with one text as it stands.
class TextCloud : public TeamCloud {
 public:
  explicit TextCloud(std::string text) : text_(std::move(text)) {}
  // Hands out the page already parsed. A text that is no JSON becomes a null value and not an
  // error.
  Task<Result<Json>> call(std::string, std::string, std::optional<Json>) override {
    co_return parse_json(text_).value_or(Json());
  }
  // Hands out the same page unparsed, with its escapes and repeated members still in place for a
  // reader that works on the text.
  Task<Result<std::string>> call_text(std::string, std::string, std::optional<Json>) override {
    co_return text_;
  }

 private:
  std::string text_;
};

// The file shows every record as the listing shows it, for pages and
// details written with escapes (in keys too), characters beyond the basic
// plane, members given twice, numbers of every kind and values of other
// types where strings stand; with and without a text filter.
TEST_F(AuditExportStops, TheFileShowsEachRecordAsTheListingDoes) {
  cache(team_ws(admin_me()));
  const auto key = seal::SecretBytes::random(32);
  ASSERT_TRUE(save_key(*core, "w1", "", "team", 1, key));
  auto sealed = [&](const std::string& id, const std::string& plain) {
    return seal::b64_encode_nopad(
        seal::seal_sym(key.fixed<32>(), seal::as_bytes(plain), seal::as_bytes(audit_context(id))));
  };
  // Each record's text, with the text of its sealed detail.
  struct Record {
    // The id is used to seal the detail, so it must equal the id written inside `members`.
    // `members` has no braces, so that the sealed text can be added at its end.
    const char* id;
    std::string members;
    std::string detail;
  };
  // r4 is labelled with an epoch that has no key, r5 opens to a detail without a statement, and r7
  // opens to a text whose trailing comma keeps it from being JSON. r3 carries a number and a
  // device in its detail, and states there an e-mail, a count and a kind that differ from the
  // page's.
  const Record records[] = {
      {"r1",
       R"("i\u0064":"r1","at":"2026-12-01T10:00:09+00:00","memberEmail":"d\u00e9 \"q\"@x\u2028.com",)"
       R"("envName":"a\tb\ud83d\ude00","connName":"c","source":"agent","result":"ok",)"
       R"("rows":1.0,"kind":"read","teamEpoch":1)",
       R"({"\u0073":"SELECT \"T\u00e9\" -- \ud83d\ude00,\n\\x","c":"=c\u0041","r":null,)"
       R"("d":{"id":"s","na\u006de":"Pad \"\u00e9\"","name":"Desk\/2"},"a":{"name":7}})"},
      {"r2",
       R"("id":"r2","at":"2026-12-01T10:00:08+00:00","memberEmail":null,"member_email":"sn@x",)"
       R"("env_name":"Dev","rows":18446744073709551615,"kind":-0,"source":1e2,"result":true,)"
       R"("reason":[1,{"b":"x"}],"connName":{"z":1,"a":"q,\"w"},"team_epoch":1)",
       R"("just a string")"},
      {"r3",
       R"("id":"r3","at":"2026-12-01T10:00:07+00:00","memberEmail":"page@x","envName":"P",)"
       R"("source":"agent","rows":3,"kind":"read","teamEpoch":1)",
       R"({"s":"UPDATE 1","c":"conn","seq":1,"deviceId":"dev-1","memberId":"m1",)"
       R"("at":"2026-12-01T10:00:07.5+00:00","memberEmail":"fact@x","envName":"F\u00e9",)"
       R"("rows":-5,"kind":"write","source":null,"s":"UPDATE \"2\"","a":{"name":"Pa\u0064"}})"},
      {"r4",
       R"("id":"r4","at":"2026-12-01T10:00:06+00:00","memberEmail":"k@x","rows":2,"teamEpoch":9)",
       R"({"s":"never opened"})"},
      {"r5",
       R"("id":"r5","at":"2026-12-01T10:00:05+00:00","conn_name":"legacy","reason":"why",)"
       R"("rows":false,"teamEpoch":1)",
       R"({"c":"no statement"})"},
      {"r6", R"("id":"r6","at":"2026-12-01T10:00:04+00:00","connName":"k2","teamEpoch":1)",
       R"({"s":12,"c":"k \u00e9","r":-1.50})"},
      {"r7", R"("id":"r7","at":"2026-12-01T10:00:03+00:00","connName":"k3","teamEpoch":1)",
       R"({"s":"x",})"},
  };
  // The page is put together as text, because building it as JSON values and writing them out
  // would lose the repeated members and the escapes under test.
  std::string page = R"({"rec\u006frds":[)";
  for (const Record& r : records) {
    // The ids are compared as pointers. That works because each row has a different literal, so
    // only the first record goes without a comma before it.
    if (r.id != records[0].id) page += ',';
    // r2's camelCase sealed text is no string: its twin's is read.
    const bool twin = std::string_view(r.id) == "r2";
    page += "{" + r.members + (twin ? R"(,"stmtSealed":7,"stmt_sealed":")" : R"(,"stmtSealed":")") +
            sealed(r.id, r.detail) + "\"}";
  }
  page += R"(],"more":false})";
  auto text_cloud = std::make_shared<TextCloud>(page);

  // What the listing shows, written as the file's cells.
  const auto name_of = [](const Json& screen, std::string& out) {
    if (screen.is_object() && screen.contains("name") && screen["name"].is_string())
      csv_text_field(screen["name"].get<std::string>(), out);
  };
  for (const Json& filter : {Json(nullptr), Json{{"text", "\u00e9"}}}) {
    SCOPED_TRACE(to_text(filter));
    auto listed = block(team_audit_with(core, in_team(), text_cloud, filter));
    ASSERT_TRUE(listed) << listed.error();
    std::string want;
    for (const Json& row : (*listed)["records"]) {
      bool first = true;
      // These cells must stand in the order of the file's columns. They go through the shared CSV
      // functions, so this test compares the values the two paths find, and the quoting itself is
      // checked by the exact texts of the earlier tests.
      for (const char* cell : {"at", "memberEmail", "envName", "connName", "source", "result",
                               "reason", "rows", "kind", "statement"}) {
        if (!first) want += ',';
        first = false;
        csv_cell(row[cell], want);
      }
      want += ',';
      name_of(row["screen"], want);
      want += ',';
      name_of(row["approvedOn"], want);
      want += '\n';
    }
    const auto path = dir.path() / "same.csv";
    auto out = block(audit_export_csv_with(core, in_team(), text_cloud, filter, path.string()));
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ((*out)["rows"], (*listed)["records"].size());
    std::ifstream in(path, std::ios::binary);
    std::stringstream file;
    file << in.rdbuf();
    // Cuts off the header, since `want` holds only the records' rows.
    const std::string body = file.str().substr(file.str().find('\n') + 1);
    EXPECT_EQ(body, want);
    // The table holds what it means to: every record listed unfiltered.
    if (filter.is_null()) {
      EXPECT_EQ((*listed)["records"].size(), std::size(records));
    }
  }
}

// Records made here by the run history, answered back by a cloud that
// reorders, drops, re-attributes and flips them.
class AuditSeals : public testing::ShareFixture {
 protected:
  void SetUp() override {
    ShareFixture::SetUp();
    Workspace ws = team_ws(admin_me());
    ws.settings.audit = true;
    ws.objects = {testing::connection(
        "c1", "e1", "m-admin", {{"name", "orders"}, {"kind", "postgres"}}, {{"m-bob", "read"}})};
    cache(ws);
    give_team_key(1);
    // The five records are numbered 1 to 5 in the order they are made, and the tests count on
    // this: made[i] has number 5 - i.
    for (int i = 1; i <= 5; ++i) {
      HistoryInput in;
      in.conn_id = "c1";
      in.statement = "SELECT " + std::to_string(i);
      in.result = "error";
      in.kind = "read";
      record_history(core, in_team(), ToolCaller{}, in);
    }
    // Newest first, each with the e-mail the cloud adds: the honest answer.
    (void)core->store->exec("SELECT data FROM audit_outbox ORDER BY rowid DESC", {},
                            [this](const SqlRow& row) -> Result<void> {
                              Json r = parse_json(row.text(0).value_or("")).value_or(Json());
                              r["memberEmail"] = "a@example.com";
                              made.push_back(std::move(r));
                              return {};
                            });
    // The result of the query above is discarded, so this count is what catches a failed read or a
    // record that was not queued.
    ASSERT_EQ(made.size(), 5u);
  }
  // The cloud answers `pages` in turn, "more" on all but the last.
  void answer(std::vector<Json> pages) {
    // The counter is shared through a pointer so that copies of the handler count together.
    // Calling answer() again starts at the first page.
    auto at = std::make_shared<std::size_t>(0);
    cloud->on("/v1/workspaces/w1/audit", [pages, at](const testing::CloudRequest&) -> Result<Json> {
      const std::size_t i = std::min(*at, pages.size() - 1);
      ++*at;
      return Json{{"records", pages[i]}, {"more", i + 1 < pages.size()}};
    });
  }
  // Gives the numbers of the rows in their listed order; a row without the member counts as 0.
  static std::vector<std::int64_t> numbers(const Json& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r.value("seq", 0));
    return out;
  }
  std::vector<Json> made;  // seq 5 first
};

TEST_F(AuditSeals, TheListingShowsWhatTheSealsSayAndTheGapsInANumbering) {
  Json shuffled = Json::array();
  // Index i of `made` holds number 5 - i, so the picks 4, 0, 3, 1 give 1, 5, 2, 4, and leaving out
  // index 2 drops number 3.
  for (std::size_t i : {4, 0, 3, 1}) shuffled.push_back(made[i]);  // seq 1, 5, 2, 4; 3 dropped
  shuffled[0]["memberEmail"] = "b@example.com";
  shuffled[2]["result"] = "ok";
  shuffled[2]["rows"] = 9;
  // Kept before the next line overwrites it, to check later that the listing restores the time
  // from the seal.
  const Json true_at = shuffled[3]["at"];
  shuffled[3]["at"] = "2000-01-01T00:00:00+00:00";
  answer({shuffled});

  auto listed = block(team_audit_with(core, in_team(), cloud, Json::object()));
  ASSERT_TRUE(listed) << listed.error();
  const Json& rows = (*listed)["records"];
  // The rows must be put back in order, although the page gave 1, 5, 2, 4 and moved the time of
  // number 4 to the year 2000.
  EXPECT_EQ(numbers(rows), (std::vector<std::int64_t>{5, 4, 2, 1})) << to_text(*listed);
  const auto device = device_id(*core);
  ASSERT_TRUE(device);
  for (const auto& r : rows) {
    // The changed e-mail, result, count and time are all replaced by what the seal says, so the
    // altered rows read like the untouched one.
    EXPECT_EQ(r["memberEmail"], "a@example.com");
    EXPECT_EQ(r["memberId"], "m-admin");
    EXPECT_EQ(r["deviceId"], *device);
    EXPECT_EQ(r["result"], "error");
    EXPECT_TRUE(r["rows"].is_null());
  }
  EXPECT_EQ(rows[1]["at"], true_at);
  // "differs" names the members in which the page disagreed with the seal. Number 5 was left alone
  // and has an empty list, which is not the null of a record without a seal of this kind.
  EXPECT_EQ(rows[0]["differs"], Json::array());
  EXPECT_EQ(rows[1]["differs"], Json::array({"at"}));
  EXPECT_EQ(rows[2]["differs"], Json::array({"result", "rows"}));
  EXPECT_EQ(rows[3]["differs"], Json::array({"memberEmail"}));
  // Numbers 2 and 4 are there and 3 is not, so the gap runs from 3 to 3. The device and member it
  // names come from the records around it.
  EXPECT_EQ((*listed)["missing"], Json::array({{{"deviceId", *device},
                                                {"memberId", "m-admin"},
                                                {"memberEmail", "a@example.com"},
                                                {"first", 3},
                                                {"last", 3}}}));

  // Gaps are sought before the text filter and wherever the filter keeps
  // a device's records together; one by source or result leaves records
  // out by design.
  struct Case {
    Json filter;
    bool checked;
  };
  // The handler answers with the same shuffled page whatever the filter, so only the filter
  // decides whether gaps are looked for. An empty kind counts as no filter and leaves the check
  // on.
  const Case cases[] = {
      {Json{{"text", "nothing matches"}}, true},
      {Json{{"member", "a@example.com"}, {"from", "2000"}, {"to", "3000"}}, true},
      {Json{{"source", "ui"}}, false},
      {Json{{"result", "error"}}, false},
      {Json{{"envId", "e1"}}, false},
      {Json{{"kind", "read"}}, false},
      {Json{{"kind", ""}}, true},
  };
  for (const auto& c : cases) {
    auto got = block(team_audit_with(core, in_team(), cloud, c.filter));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["missing"].is_array(), c.checked) << to_text(c.filter);
    if (c.checked) {
      // The gap is still reported when the text filter keeps no row at all.
      EXPECT_EQ((*got)["missing"].size(), 1u) << to_text(c.filter);
    }
  }
}

// The export follows a device's numbers from page to page: a record the
// cloud leaves out at a page's edge is a row of its own, and records whose
// seals do not open (or carry no numbers) are written as before.
TEST_F(AuditSeals, TheExportShowsALostRecordAcrossPages) {
  Json older = Json::array({made[3], made[4]});  // seq 2, 1
  // This record stands for one that can't be opened: its key epoch is unknown here and it has no
  // number, so it must take no part in the search for gaps.
  older.push_back(Json{{"id", "r-old"},
                       {"at", "2020-01-01T00:00:00+00:00"},
                       {"memberEmail", "x@example.com"},
                       {"stmtSealed", "AQ"},
                       {"teamEpoch", 9}});
  answer({Json::array({made[0], made[1]}), older});  // seq 3 lost between the pages
  const auto path = dir.path() / "gaps.csv";
  set_ui_lang(Lang::en);
  auto out = block(audit_export_csv_with(core, in_team(), cloud, nullptr, path.string()));
  set_ui_lang(Lang::zh);
  ASSERT_TRUE(out) << out.error();
  // "rows" counts the five records and leaves out the line written for the gap, which is counted
  // in "missing".
  EXPECT_EQ((*out)["rows"], 5);
  EXPECT_EQ((*out)["missing"], 1);
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One header, five records and one gap line. The gap line stands at index 3, after numbers 5 and
  // 4 and before 2 and 1, and the old record comes last.
  ASSERT_EQ(lines.size(), 7u);
  const auto device = device_id(*core);
  ASSERT_TRUE(device);
  // A gap line has no time. It names the member, puts "missing" in the Result column, and gives
  // the lost number and the device in place of a statement.
  EXPECT_EQ(lines[3], ",a@example.com,,,,missing,,,,(missing from the log: record 3 of device " +
                          *device + "),,");
  EXPECT_TRUE(lines[4].starts_with(made[3]["at"].get<std::string>() + ",a@example.com,Prod,"))
      << lines[4];
  EXPECT_TRUE(lines[6].starts_with("2020-01-01T00:00:00+00:00,x@example.com,")) << lines[6];

  // Filtered by kind, the same pages name no gap.
  answer({Json::array({made[0], made[1]}), older});
  auto by_kind =
      block(audit_export_csv_with(core, in_team(), cloud, Json{{"kind", "read"}}, path.string()));
  ASSERT_TRUE(by_kind) << by_kind.error();
  // Null says that gaps were not looked for, while 0 would say that none were found.
  EXPECT_TRUE((*by_kind)["missing"].is_null());
  EXPECT_EQ((*by_kind)["rows"], 5);
}

}  // namespace
}  // namespace rz
