// Data browsing through the real program against the real servers of
// scripts/peers: a fixture per engine made through the program's own
// confirmed writes, then browsed, filtered with every operator on every
// column type, sorted, paged to its end, exported and compared, with runs
// refused, confirmed and cancelled, and the run history they leave.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "desktop/tests/host_process.h"
#include "engines/tests/peers.h"
#include "tests/support/eventually.h"
#include "tests/support/missing_peer.h"
#include "tunnel/tests/ssh_peers.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::Peers;
using rz::testing::result_of;
using rz::testing::TempDir;

// Records a non-fatal failure when the answer holds no error and then returns an empty string, so
// the caller's own comparison fails too and the test goes on. An error without a code also reads
// as an empty string.
std::string code_of(const Json& answer) {
  EXPECT_TRUE(answer.contains("error")) << to_text(answer);
  return answer.contains("error") ? answer["error"].value("code", "") : "";
}

// Gives each test its own program process on its own data folder, with one unprotected environment
// saved in it. The helpers and members are public because browse_sql is a free function that works
// on the fixture from outside.
class BrowseHeadless : public ::testing::Test {
 public:
  void SetUp() override {
    peers = rz::testing::require_peers();
    // The process can start only here, once the peers are known, hence the optional. A test may
    // also emplace it again on the same folder to play a restart.
    host.emplace(headless_args(dir.path() / "data"));
    // Some tests compare message text, such as "The disk is full", so the language is set before
    // anything else is asked.
    host->call("app.locale", Json{{"lang", "en"}});
    env_id = result_of(host->call("env.save", Json{{"env", {{"name", "Dev"}}}}))["id"];
    // Each test process has its own names on the shared servers.
    suffix = std::to_string(::getpid());
  }

  // Saves a connection to the peer of that kind and returns its id. A kind other than the three
  // named ones takes the RZ_ES settings. The peer must have a port entry, or at() throws.
  std::string conn(const std::string& kind, Json extra = Json::object()) {
    const std::string p = kind == "postgres" ? "RZ_PG"
                          : kind == "mysql"  ? "RZ_MYSQL"
                          : kind == "redis"  ? "RZ_REDIS"
                                             : "RZ_ES";
    Json form{{"envId", env_id},
              {"name", kind + "-" + suffix},
              {"kind", kind},
              {"host", "127.0.0.1"},
              {"port", std::stoi(peers.at(p + "_PORT"))}};
    Json secrets = Json::object();
    // The search peer gets neither users nor secrets. For the others the user is optional but the
    // password is not. Both accounts use the same login, so a test tells reads from writes by the
    // "account" member of the answer, not by who logged in on the server.
    if (kind != "elastic") {
      if (peers.contains(p + "_USER")) {
        form["readUser"] = peers.at(p + "_USER");
        form["writeUser"] = peers.at(p + "_USER");
      }
      secrets = Json{{"readPassword", peers.at(p + "_PASSWORD")},
                     {"writePassword", peers.at(p + "_PASSWORD")}};
    }
    if (peers.contains(p + "_DATABASE")) form["database"] = peers.at(p + "_DATABASE");
    // Applied last, so a member given by the caller replaces the default one: the protected test
    // passes its own envId this way, and the tunnel test adds tunnelId.
    for (auto& [k, v] : extra.items()) form[k] = v;
    return result_of(host->call("conn.save", Json{{"conn", form}, {"secrets", secrets}}))["id"];
  }

  // A write of the front end: answered needs_confirm, then run with the
  // token it gave.
  Json write(const std::string& conn_id, const std::string& stmt) {
    // The same params serve both calls, with just the token added, because a token holds for the
    // exact statement it was given for. If the first call runs without asking, the failure is
    // recorded and its result is returned, so the statement is not run twice.
    Json params{{"connId", conn_id}, {"stmt", stmt}};
    Json first = host->call("run", params);
    EXPECT_EQ(code_of(first), "needs_confirm") << stmt;
    if (!first.contains("error")) return first.value("result", Json());
    params["confirm"] = Json{{"token", first["error"]["data"]["token"]}};
    return result_of(host->call("run", params));
  }

  Json rows(Json params) { return result_of(host->call("table.rows", std::move(params))); }

  Peers peers;
  // Declared before the host and so destroyed after it: the process object goes first, then the
  // folder its data lies in.
  TempDir dir;
  std::optional<HostProcess> host;
  std::string env_id, suffix;
};

// Reads the first cell of each row as an integer; a null or text cell there would throw. The
// tables browsed with it therefore have their integer id as the first column.
std::vector<std::int64_t> first_column(const Json& page) {
  std::vector<std::int64_t> out;
  for (const auto& r : page["rows"]) out.push_back(r[0].get<std::int64_t>());
  return out;
}

// ---- SQL fixture ----

struct SqlEngine {
  // The name the program knows the engine by. It also picks the peer's settings in conn() and
  // names the export files.
  std::string kind;
  std::string bool_type, text_type;
  // The pattern t_like has to match the true value once it is turned into text, and must not match
  // the false one.
  std::string t, f, t_like;  // how the boolean column's values are typed
};

// Postgres writes a boolean as the word true or false when it becomes text, so "t%" finds the true
// rows.
const SqlEngine kPg{"postgres", "boolean", "text", "true", "false", "t%"};
// Here the boolean is a small integer, so its text is the digit and the pattern starts with 1.
const SqlEngine kMy{"mysql", "tinyint(1)", "varchar(40)", "1", "0", "1%"};

// Two statements in one text, creating and filling the table. Row 5 is NULL in every column but
// id, for the null operators. The notes of rows 2 and 3 begin like spreadsheet formulas, and row 4
// holds a comma, quotes and a line break, which the CSV check needs. Changing a value here means
// changing the expected ids and export bytes as well.
std::string fixture_sql(const SqlEngine& e, const std::string& table) {
  return "CREATE TABLE " + table + " (id integer PRIMARY KEY, name " + e.text_type +
         ", price numeric(10,2), born date, active " + e.bool_type + ", note " + e.text_type +
         ");\nINSERT INTO " + table + " VALUES (1, 'apple', 1.50, '2020-01-01', " + e.t +
         ", 'plain'), (2, 'banana', 0.25, '2021-06-15', " + e.f +
         ", '=SUM(A1:A2)'), (3, 'cherry', 12.00, '2022-03-10', " + e.t +
         ", '+1'), (4, 'pear, \"ripe\"', 3.75, '2019-12-31', " + e.f +
         ", 'line\nbreak'), (5, NULL, NULL, NULL, NULL, NULL)";
}

// One filter and the ids it must leave, in ascending order, because the request sorts by id. The
// second value is used by between and is empty elsewhere.
struct FilterCase {
  std::string column, op, value, value2;
  std::vector<std::int64_t> ids;
};

// The expected ids rest on the five fixture rows. The boolean cases take their values from the
// engine; the rest are the same for both engines, so each engine has to give the same rows for the
// same filter.
std::vector<FilterCase> filter_cases(const SqlEngine& e) {
  // Row 5 shows how NULL is treated: != and not_like drop it, while not_in keeps it, so name !=
  // banana gives 1, 3, 4 but name not_in apple gives 2, 3, 4, 5. The list "1, 3,," reads as 1 and
  // 3, with spaces trimmed and empty parts dropped. Both ends of between count, and like compares
  // numbers and dates as text, so price like "1%" finds 1.50 and 12.00.
  return {
      {"id", "=", "2", "", {2}},
      {"id", "!=", "2", "", {1, 3, 4, 5}},
      {"id", "<", "3", "", {1, 2}},
      {"id", ">", "4", "", {5}},
      {"id", "<=", "2", "", {1, 2}},
      {"id", ">=", "4", "", {4, 5}},
      {"id", "like", "1%", "", {1}},
      {"id", "not_like", "1%", "", {2, 3, 4, 5}},
      {"id", "in", "1, 3,,", "", {1, 3}},
      {"id", "not_in", "1,3", "", {2, 4, 5}},
      {"id", "null", "", "", {}},
      {"id", "not_null", "", "", {1, 2, 3, 4, 5}},
      {"id", "between", "2", "4", {2, 3, 4}},
      {"name", "=", "banana", "", {2}},
      {"name", "!=", "banana", "", {1, 3, 4}},
      {"name", "<", "c", "", {1, 2}},
      {"name", ">", "c", "", {3, 4}},
      {"name", "<=", "banana", "", {1, 2}},
      {"name", ">=", "cherry", "", {3, 4}},
      {"name", "like", "%an%", "", {2}},
      {"name", "not_like", "%an%", "", {1, 3, 4}},
      {"name", "in", "apple,cherry", "", {1, 3}},
      {"name", "not_in", "apple", "", {2, 3, 4, 5}},
      {"name", "null", "", "", {5}},
      {"name", "not_null", "", "", {1, 2, 3, 4}},
      {"name", "between", "b", "d", {2, 3}},
      // A value that would close the literal stays a value.
      {"name", "=", "x' OR '1'='1", "", {}},
      {"price", "=", "1.50", "", {1}},
      {"price", "!=", "1.5", "", {2, 3, 4}},
      {"price", "<", "1", "", {2}},
      {"price", ">", "3", "", {3, 4}},
      {"price", "<=", "1.5", "", {1, 2}},
      {"price", ">=", "12", "", {3}},
      {"price", "like", "1%", "", {1, 3}},
      {"price", "not_like", "1%", "", {2, 4}},
      {"price", "in", "0.25, 3.75", "", {2, 4}},
      {"price", "not_in", "0.25", "", {1, 3, 4, 5}},
      {"price", "null", "", "", {5}},
      {"price", "not_null", "", "", {1, 2, 3, 4}},
      {"price", "between", "1", "4", {1, 4}},
      {"born", "=", "2021-06-15", "", {2}},
      {"born", "!=", "2021-06-15", "", {1, 3, 4}},
      {"born", "<", "2020-06-01", "", {1, 4}},
      {"born", ">", "2021-01-01", "", {2, 3}},
      {"born", "<=", "2020-01-01", "", {1, 4}},
      {"born", ">=", "2022-03-10", "", {3}},
      {"born", "like", "2020%", "", {1}},
      {"born", "not_like", "2020%", "", {2, 3, 4}},
      {"born", "in", "2020-01-01,2019-12-31", "", {1, 4}},
      {"born", "not_in", "2020-01-01", "", {2, 3, 4, 5}},
      {"born", "null", "", "", {5}},
      {"born", "not_null", "", "", {1, 2, 3, 4}},
      {"born", "between", "2020-01-01", "2021-12-31", {1, 2}},
      {"active", "=", e.t, "", {1, 3}},
      {"active", "!=", e.t, "", {2, 4}},
      {"active", "<", e.t, "", {2, 4}},
      {"active", ">", e.f, "", {1, 3}},
      {"active", "<=", e.f, "", {2, 4}},
      {"active", ">=", e.t, "", {1, 3}},
      {"active", "like", e.t_like, "", {1, 3}},
      {"active", "not_like", e.t_like, "", {2, 4}},
      {"active", "in", e.t, "", {1, 3}},
      {"active", "not_in", e.t, "", {2, 4, 5}},
      {"active", "null", "", "", {5}},
      {"active", "not_null", "", "", {1, 2, 3, 4}},
      {"active", "between", e.f, e.t, {1, 2, 3, 4}},
      // A blank column is no filter at all.
      {" ", "=", "1", "", {1, 2, 3, 4, 5}},
  };
}

// The whole course for one SQL engine. The order matters: filters, paging and exports expect the
// untouched fixture, so the update to 'kiwi' comes after them, and the history check comes last
// because it looks back on all of it. It returns void because the ASSERT macros need that; when
// one fails, the rest is skipped, the final DROP TABLE included.
void browse_sql(BrowseHeadless& t, const SqlEngine& e) {
  SCOPED_TRACE(e.kind);
  std::string conn_id = t.conn(e.kind);
  Json opened = result_of(t.host->call("conn.open", Json{{"connId", conn_id}}));
  EXPECT_EQ(opened["kind"], e.kind);
  EXPECT_FALSE(opened["databases"].empty());

  const std::string table = "rzb_items_" + t.suffix;
  (void)t.write(conn_id, "DROP TABLE IF EXISTS " + table);
  // Both statements of the fixture go under a single confirmation, and the answer names the
  // account they ran on.
  Json made = t.write(conn_id, fixture_sql(e, table));
  EXPECT_EQ(made["account"], "write");

  Json objects = result_of(t.host->call("conn.objects", Json{{"connId", conn_id}}));
  EXPECT_TRUE(std::any_of(objects.begin(), objects.end(), [&](const Json& o) {
    return o["name"] == table;
  })) << to_text(objects);
  Json structure =
      result_of(t.host->call("conn.structure", Json{{"connId", conn_id}, {"object", table}}));
  EXPECT_NE(to_text(structure).find("price"), std::string::npos);
  Json completions = result_of(t.host->call("conn.completions", Json{{"connId", conn_id}}));
  // The six columns are id, name, price, born, active and note.
  EXPECT_EQ(completions["columns"][table].size(), 6u) << to_text(completions["columns"][table]);

  // The request each case below copies and changes. Sorting by id makes the order of the rows
  // certain, so the ids can be compared as plain lists.
  Json base{{"connId", conn_id}, {"table", table}, {"sort", {{"column", "id"}}}};
  for (const auto& c : filter_cases(e)) {
    SCOPED_TRACE(c.column + " " + c.op + " " + c.value);
    Json p = base;
    // Of the braces, the outermost are the array, the next are its one filter object and the inner
    // ones are that object's members. The second value is sent with each operator, also where it
    // is empty.
    p["filters"] = Json::array(
        {{{"column", c.column}, {"op", c.op}, {"value", c.value}, {"value2", c.value2}}});
    Json page = t.rows(p);
    EXPECT_EQ(first_column(page), c.ids);
    // The total counts the rows that pass the filter, not the five of the table. All matches fit
    // on one page here, so both numbers agree.
    EXPECT_EQ(page["total"], c.ids.size());
  }
  Json bad = base;
  bad["filters"] = Json::array({{{"column", "id"}, {"op", "~"}, {"value", "1"}}});
  // The method table refuses an operator it does not know, naming the member.
  Json refused = t.host->call("table.rows", bad)["error"];
  EXPECT_EQ(refused["code"], "bad_request");
  // The index is the filter's place in the request. Only the start of the message is compared, so
  // the list of operators after "one of" may grow without breaking this.
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("filters[0].op: expected one of ="))
      << refused;

  // Sorted both ways, and paged to the last page with the total on each.
  Json desc = base;
  desc["sort"] = Json{{"column", "id"}, {"desc", true}};
  EXPECT_EQ(first_column(t.rows(desc)), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  Json by_price = base;
  // Prices sort as numbers: 0.25, 1.50, 3.75, 12.00 are ids 2, 1, 4, 3, where sorting as text
  // would put 12.00 before 3.75. The row without a price is filtered out because the two engines
  // put NULL at opposite ends of an ascending sort.
  by_price["sort"] = Json{{"column", "price"}};
  by_price["filters"] = Json::array({{{"column", "price"}, {"op", "not_null"}}});
  EXPECT_EQ(first_column(t.rows(by_price)), (std::vector<std::int64_t>{2, 1, 4, 3}));
  std::vector<std::int64_t> seen;
  // Five rows in pages of two come at offsets 0, 2 and 4 with 2, 2 and 1 rows, and the short page
  // ends the loop. The total must stay 5 on each of them, however few rows the page has.
  for (std::uint64_t offset = 0;; offset += 2) {
    Json p = base;
    p["offset"] = offset;
    p["limit"] = 2;
    Json page = t.rows(p);
    EXPECT_EQ(page["total"], 5);
    auto ids = first_column(page);
    seen.insert(seen.end(), ids.begin(), ids.end());
    // Its history counts the page's rows; the count beside them is none.
    Json last = result_of(t.host->call("history.list", Json{{"connId", conn_id}, {"limit", 1}}));
    EXPECT_EQ(last[0]["rows"], ids.size()) << to_text(last);
    if (ids.size() < 2) break;
    // Stops the loop if the offset were ignored and full pages came back forever.
    ASSERT_LT(offset, 10u);
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));

  // Exports of the fixture, byte for byte.
  const std::string stmt = "SELECT id, name, price, note FROM " + table + " ORDER BY id";
  fs::path csv = t.dir.path() / (e.kind + ".csv");
  Json exported = result_of(t.host->call(
      "export", Json{{"connId", conn_id}, {"stmt", stmt}, {"format", "csv"}, {"path", csv}}));
  EXPECT_EQ(exported["rows"], 5);
  EXPECT_EQ(exported["truncated"], false);
  // Lines end in CRLF, while the line break inside a note stays a bare LF within its quotes. Cells
  // starting with = or + get a leading apostrophe, so a spreadsheet shows them as text. Quotes are
  // put only around the cells that need them and inner quotes are doubled. NULL becomes an empty
  // cell, as row 5 shows, and prices keep both decimals.
  EXPECT_EQ(rz::testing::read_file(csv),
            "id,name,price,note\r\n1,apple,1.50,plain\r\n2,banana,0.25,'=SUM(A1:A2)\r\n"
            "3,cherry,12.00,'+1\r\n4,\"pear, \"\"ripe\"\"\",3.75,\"line\nbreak\"\r\n5,,,\r\n");
  fs::path json = t.dir.path() / (e.kind + ".json");
  result_of(t.host->call(
      "export", Json{{"connId", conn_id}, {"stmt", stmt}, {"format", "json"}, {"path", json}}));
  auto parsed = parse_json(rz::testing::read_file(json));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 5u);
  // Index 3 is the row with id 4. The id is a JSON number, but the price is a string, which keeps
  // the decimal as the server wrote it. Comparing whole objects also shows that no other member is
  // present.
  EXPECT_EQ(
      (*parsed)[3],
      (Json{{"id", 4}, {"name", "pear, \"ripe\""}, {"price", "3.75"}, {"note", "line\nbreak"}}));
  // JSON can tell NULL from an empty text, which the CSV export cannot.
  EXPECT_EQ((*parsed)[4]["name"], nullptr);
  // An inline export is given no path; its answer carries a file name instead.
  Json inline_answer = result_of(t.host->call(
      "export", Json{{"inline", true}, {"connId", conn_id}, {"stmt", stmt}, {"format", "csv"}}));
  EXPECT_EQ(inline_answer["name"], "export.csv");

  // Reads only where only reads belong.
  EXPECT_EQ(code_of(t.host->call("widget.data",
                                 Json{{"connId", conn_id}, {"stmt", "DELETE FROM " + table}})),
            "bad_request");
  Json chart = result_of(t.host->call(
      "widget.data", Json{{"connId", conn_id}, {"stmt", "SELECT count(*) FROM " + table}}));
  // A chart runs at once, without a confirmation, and on the read account.
  EXPECT_EQ(chart["account"], "read");
  // A widget's source, as the agent's chart tool stores it, runs again.
  Json again = result_of(t.host->call(
      "widget.data",
      Json{{"connId", conn_id}, {"db", nullptr}, {"statement", "SELECT count(*) FROM " + table}}));
  // This request has the text under "statement" instead of "stmt" and a null "db"; both forms must
  // give the same rows.
  EXPECT_EQ(again["results"][0]["rows"], chart["results"][0]["rows"]);
  // An export refuses a write outright with bad_request. It does not offer a confirmation as "run"
  // does, so no token can turn an export into a write.
  EXPECT_EQ(code_of(t.host->call("export", Json{{"connId", conn_id},
                                                {"stmt", "DELETE FROM " + table},
                                                {"format", "csv"},
                                                {"path", t.dir.path() / "w.csv"}})),
            "bad_request");
  // The refusal comes before any file is made at the path.
  EXPECT_FALSE(fs::exists(t.dir.path() / "w.csv"));

  // A write waits for its confirmation; a token serves once and only for
  // its own statement.
  const std::string update = "UPDATE " + table + " SET name = 'kiwi' WHERE id = 1";
  Json first = t.host->call("run", Json{{"connId", conn_id}, {"stmt", update}});
  ASSERT_EQ(code_of(first), "needs_confirm");
  // The question already tells how many rows the update would touch: one, since id is the primary
  // key.
  EXPECT_EQ(first["error"]["data"]["estimate"], 1);
  EXPECT_EQ(first["error"]["data"]["statements"][0]["write"], true);
  Json token{{"token", first["error"]["data"]["token"]}};
  // The added condition changes nothing about which row is hit, but the text differs from the one
  // the token was given for, so the program asks again instead of running it.
  EXPECT_EQ(
      code_of(t.host->call(
          "run", Json{{"connId", conn_id}, {"stmt", update + " AND id = 1"}, {"confirm", token}})),
      "needs_confirm");
  EXPECT_EQ(
      code_of(t.host->call("run", Json{{"connId", conn_id}, {"stmt", update}, {"confirm", token}})),
      "needs_confirm");  // used up by the mismatched retry
  Json name1 = base;
  name1["filters"] = Json::array({{{"column", "name"}, {"op", "="}, {"value", "kiwi"}}});
  // Still no row named kiwi, so neither of the refused tries has written anything. The same
  // request finds one row after the confirmed write.
  EXPECT_EQ(t.rows(name1)["total"], 0);
  // Starts over with a token of its own, since the earlier one is spent.
  Json done = t.write(conn_id, update);
  EXPECT_EQ(done["results"][0]["affected"], 1);
  EXPECT_EQ(t.rows(name1)["total"], 1);

  // Reads run at once on the read account, under the automatic limit.
  Json read =
      result_of(t.host->call("run", Json{{"connId", conn_id}, {"stmt", "SELECT * FROM " + table}}));
  EXPECT_EQ(read["account"], "read");
  EXPECT_EQ(read["results"][0]["rows"].size(), 5u);

  // History: the caller's name as source; refusals and exports included;
  // statements kept with their values redacted.
  Json history =
      result_of(t.host->call("history.list", Json{{"connId", conn_id}, {"limit", 1000}}));
  // The limit of 1000 leaves room for the 67 filter reads and all that came after them, so the
  // exports and refusals are still in the list.
  std::set<std::string> statements;
  bool rejected = false;
  for (const auto& h : history) {
    EXPECT_EQ(h["source"], "ui");
    statements.insert(h["statement"]);
    // The refused DELETE was never run, yet it has a row with ok false. Its text holds no values,
    // so it can be compared as it was sent.
    rejected = rejected || (h["ok"] == false && h["statement"] == "DELETE FROM " + table);
  }
  EXPECT_TRUE(rejected);
  // The text 'kiwi' and the number 1 are both replaced by question marks. The export's statement
  // has no literals and so stays unchanged in the next check.
  EXPECT_TRUE(statements.contains("UPDATE " + table + " SET name = ? WHERE id = ?"));
  EXPECT_TRUE(statements.contains(stmt));
  // The newest entry comes first, and listing the history adds no entry of its own.
  EXPECT_EQ(history[0]["statement"], "SELECT * FROM " + table);
  EXPECT_EQ(history[0]["rows"], 5);
  EXPECT_EQ(history[0]["ok"], true);

  (void)t.write(conn_id, "DROP TABLE " + table);
}

TEST_F(BrowseHeadless, PostgresFixtureBrowsedFilteredPagedAndExported) { browse_sql(*this, kPg); }
TEST_F(BrowseHeadless, MariaDbFixtureBrowsedFilteredPagedAndExported) { browse_sql(*this, kMy); }

// ---- exports that fail or meet a link ----

TEST_F(BrowseHeadless, AFailedExportLeavesNoFileAndALinkIsNotFollowed) {
  std::string conn_id = conn("postgres");
  fs::path out = dir.path() / "out";
  fs::create_directories(out);
  // The error comes after rows were streamed: nothing may stay behind.
  Json failed = host->call(
      "export", Json{{"connId", conn_id},
                     {"stmt", "SELECT g, 1 / (g - 3000) FROM generate_series(1, 5000) g"},
                     {"format", "csv"},
                     {"path", out / "half.csv"}});
  // The divisor is zero at g = 3000, so 2999 good rows precede the error.
  EXPECT_TRUE(failed.contains("error")) << to_text(failed);
  // The folder must be wholly empty, hidden temporary files included. The message reads the first
  // entry, which exists only when the check has failed; gtest evaluates it in no other case.
  EXPECT_TRUE(fs::is_empty(out)) << fs::directory_iterator(out)->path();
  EXPECT_TRUE(host->call("export", Json{{"connId", conn_id},
                                        {"stmt", "SELECT 1"},
                                        {"format", "csv"},
                                        {"path", out / "missing" / "x.csv"}})
                  .contains("error"));
  EXPECT_EQ(code_of(host->call("export", Json{{"connId", conn_id},
                                              {"stmt", "SELECT 1"},
                                              {"format", "xml"},
                                              {"path", out / "x.xml"}})),
            "bad_request");

  fs::path target = dir.path() / "target.txt";
  { std::ofstream(target) << "keep"; }
  // The export goes to the path of a link whose target already has content. Writing through the
  // link would overwrite "keep"; the checks below want the link itself replaced by an ordinary
  // file, with the target unchanged.
  fs::create_symlink(target, out / "link.csv");
  result_of(host->call("export", Json{{"connId", conn_id},
                                      {"stmt", "SELECT 1 AS a"},
                                      {"format", "csv"},
                                      {"path", out / "link.csv"}}));
  EXPECT_EQ(rz::testing::read_file(target), "keep");
  EXPECT_FALSE(fs::is_symlink(out / "link.csv"));
  EXPECT_EQ(rz::testing::read_file(out / "link.csv"), "a\r\n1\r\n");
}

// The hidden temporary files of exports in `dir`.
std::vector<fs::path> unfinished_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Goes by the name alone, so the person's own look-alike file is listed too and callers have
    // to tell it apart.
    if (name.starts_with(".") && name.find(".part-") != std::string::npos) out.push_back(e.path());
  }
  return out;
}

// A program killed in the middle of an export leaves its hidden temporary
// file behind; the next start on the same data folder removes it, and only
// it: a file of the same look that is none of this program's stays.
TEST_F(BrowseHeadless, AnExportCutByAKillIsRemovedAtTheNextStart) {
  std::string conn_id = conn("postgres");
  fs::path out = dir.path() / "out";
  fs::create_directories(out);
  const fs::path look_alike = out / ".mine.csv.part-Ab12Cd";
  { std::ofstream(look_alike) << "the person's own"; }
  // Sent without waiting, because the answer will not come. The statement pauses 0.2 seconds at
  // each 100000th row, 20 times over its two million rows, so it runs for at least four seconds
  // and leaves time to find the file and kill the program.
  host->send(Json("big"), "export",
             Json{{"connId", conn_id},
                  {"stmt",
                   "SELECT g, repeat('x', 100), CASE WHEN g % 100000 = 0 THEN pg_sleep(0.2) END "
                   "FROM generate_series(1, 2000000) g"},
                  {"format", "csv"},
                  {"path", out / "big.csv"}});
  // Killed once the export has written a good part of its file.
  std::optional<fs::path> part;
  const auto deadline = std::chrono::steady_clock::now() + rz::testing::kWait;
  // Looks every 20 milliseconds until a temporary file other than the look-alike has grown past
  // the size below, or the deadline passes. Leaving without a file fails the assertion after the
  // loop.
  while (!part && std::chrono::steady_clock::now() < deadline) {
    for (const auto& p : unfinished_in(out)) {
      std::error_code ec;
      // The bound is 1 MiB, somewhat under ten thousand of these rows, so it is reached well
      // before the first pause of the statement.
      if (p != look_alike && fs::file_size(p, ec) > (1u << 20)) part = p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(part) << "no export under way";
  host->kill9();
  // Makes sure the kill really left the file behind; otherwise the clean-up checked below would
  // have nothing to do.
  ASSERT_TRUE(fs::exists(*part));

  // The same data folder is what links the new process to the unfinished export of the old one.
  host.emplace(headless_args(dir.path() / "data"));
  // Waiting for an answer makes sure the new process is up before the folder is looked at.
  result_of(host->call("app.state"));
  EXPECT_EQ(unfinished_in(out), std::vector<fs::path>{look_alike});
  // The export wrote under its temporary name, so a cut run leaves no half file under the name
  // that was asked for.
  EXPECT_FALSE(fs::exists(out / "big.csv"));
  EXPECT_EQ(rz::testing::read_file(look_alike), "the person's own");
}

// An export that fills the disk is answered as such, not as a bad request,
// and leaves nothing behind on the full disk.
TEST_F(BrowseHeadless, AnExportThatFillsTheDiskSaysSo) {
  std::string conn_id = conn("postgres");
  TempDir small("rz-export-tmpfs");
  const std::string mount =
      "mount -t tmpfs -o size=256k tmpfs '" + small.path().string() + "' 2>/dev/null";
  if (std::system(mount.c_str()) != 0)
    RZ_MISSING_PEER("a small tmpfs could not be mounted (root is needed)");
  // Declared after the temporary folder and so destroyed before it: the mount is gone by the time
  // the folder is removed. Being a destructor, it also runs when the test leaves early.
  struct Unmount {
    fs::path p;
    ~Unmount() { (void)std::system(("umount '" + p.string() + "'").c_str()); }
  } unmount{small.path()};
  // Twenty thousand rows of over 100 bytes make about 2 MB, far more than the 256 KB the mount
  // holds, so writing has to fail partway.
  Json full = host->call("export", Json{{"connId", conn_id},
                                        {"stmt",
                                         "SELECT g, repeat('x', 100) FROM "
                                         "generate_series(1, 20000) g"},
                                        {"format", "csv"},
                                        {"path", small.path() / "rows.csv"}});
  EXPECT_EQ(code_of(full), "unavailable");
  EXPECT_NE(full["error"].value("message", "").find("The disk is full"), std::string::npos)
      << to_text(full);
  EXPECT_TRUE(fs::is_empty(small.path())) << fs::directory_iterator(small.path())->path();
}

// ---- cancel ----

TEST_F(BrowseHeadless, CancelStopsTheRunOnTheServer) {
  // For each engine, a statement that would last 30 seconds and a query that counts the sessions
  // running it.
  struct Case {
    std::string kind, sleep, probe;
  };
  for (const Case& c :
       {Case{"postgres", "SELECT pg_sleep(30)",
             "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(30)%'"},
        Case{"mysql", "SELECT SLEEP(30)",
             "SELECT count(*) FROM information_schema.processlist WHERE info LIKE 'SELECT "
             "SLEEP(30)%'"}}) {
    SCOPED_TRACE(c.kind);
    std::string conn_id = conn(c.kind);
    // The run is still open while other calls are made, so it needs an id of its own by which its
    // answer is picked out later.
    Json id = "sleep-" + c.kind;
    auto started = std::chrono::steady_clock::now();
    // The tab id is the handle for "cancel": the cancel call below names the tab, not the request.
    host->send(id, "run", Json{{"connId", conn_id}, {"stmt", c.sleep}, {"tabId", "tab-" + c.kind}});
    // Until the server runs it (with the automatic limit added), then cancel.
    // How many sessions run the statement now.
    auto on_server = [&] {
      // The probe's own text starts with "SELECT count", so it does not count itself, and the % at
      // the end of its pattern lets the added limit through.
      Json n = result_of(host->call("run", Json{{"connId", conn_id}, {"stmt", c.probe}}));
      return n["results"][0]["rows"][0][0];
    };
    // Cancelling before the statement has reached the server would prove nothing about stopping it
    // there, so the test first waits to see it running.
    const bool running = rz::testing::eventually(
        [&] { return on_server() != 0; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
    ASSERT_TRUE(running) << "the statement never showed on the server";
    result_of(host->call("cancel", Json{{"tabId", "tab-" + c.kind}}));
    Json answer = host->answer(id);
    EXPECT_EQ(code_of(answer), "cancelled");
    // Ten seconds is well under the 30 of the sleep, so the answer cannot come from the statement
    // having run to its end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // The answer to the caller does not prove that the server has stopped, so the server is asked
    // again until the session is no longer listed.
    const bool gone = rz::testing::eventually(
        [&] { return on_server() == 0; }, std::chrono::seconds(5), std::chrono::milliseconds(50));
    EXPECT_TRUE(gone) << "the statement still runs on the server";
  }
}

// A read's history row and the clean-up of its session come once its
// answer is out: the next call lists the row (as ok or with its error), and
// the next run gets the same server session back, clean, rather than
// waiting for it or opening another; a failed read's session too.
TEST_F(BrowseHeadless, AReadsHistoryAndSessionFollowItsAnswer) {
  std::string conn_id = conn("postgres");
  // Returns the server process id together with the search path. Comparing the pair checks two
  // things at once: that it is the same session, and that this setting is unchanged.
  auto pid_of = [&] {
    Json r = result_of(host->call("run", Json{{"connId", conn_id},
                                              {"stmt",
                                               "SELECT pg_backend_pid(), "
                                               "current_setting('search_path')"}}));
    return r["results"][0]["rows"][0];
  };
  // The limit of 1 gives the newest entry, that is, the run made just before. It is asked right
  // after the answer, so a row that was written late and not waited for would show up here as the
  // wrong entry.
  auto last_run = [&] {
    return result_of(host->call("history.list", Json{{"connId", conn_id}, {"limit", 1}}))[0];
  };
  const Json first = pid_of();
  EXPECT_EQ(last_run()["ok"], true);
  Json failed = host->call("run", Json{{"connId", conn_id}, {"stmt", "SELECT 1/0"}});
  EXPECT_EQ(code_of(failed), "query") << to_text(failed);
  const Json row = last_run();
  EXPECT_EQ(row["ok"], false);
  EXPECT_TRUE(row["error"].is_string() && !row["error"].get<std::string>().empty()) << row;
  // The first of these runs follows the failed 1/0, so it shows that a session is kept after an
  // error; the others show that it goes on being handed back.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pid_of(), first);
}

// ---- protected environments ----

TEST_F(BrowseHeadless, AProtectedWriteNeedsTheTypedEnvironmentName) {
  std::string prod = result_of(
      host->call("env.save", Json{{"env", {{"name", "Prod"}, {"protected", true}}}}))["id"];
  // The given envId replaces the unprotected environment that conn() would use.
  std::string conn_id = conn("postgres", Json{{"envId", prod}});
  // A temporary table ends with its server session, so the test has nothing to drop.
  const std::string stmt = "CREATE TEMP TABLE rzb_t (a int)";
  Json first = host->call("run", Json{{"connId", conn_id}, {"stmt", stmt}});
  ASSERT_EQ(code_of(first), "needs_confirm");
  EXPECT_EQ(first["error"]["data"]["protected"], true);
  EXPECT_EQ(first["error"]["data"]["envName"], "Prod");
  // The name differs from "Prod" in its first letter's case alone, so the comparison has to be
  // exact. A wrong name is a bad request, not another question.
  Json wrong{{"token", first["error"]["data"]["token"]}, {"envName", "prod"}};
  EXPECT_EQ(
      code_of(host->call("run", Json{{"connId", conn_id}, {"stmt", stmt}, {"confirm", wrong}})),
      "bad_request");
  // Asks anew for a token, so the right name is tried with one that no earlier attempt has used.
  Json again = host->call("run", Json{{"connId", conn_id}, {"stmt", stmt}});
  Json right{{"token", again["error"]["data"]["token"]}, {"envName", "Prod"}};
  EXPECT_EQ(result_of(host->call(
                "run", Json{{"connId", conn_id}, {"stmt", stmt}, {"confirm", right}}))["account"],
            "write");
}

// ---- Redis ----

TEST_F(BrowseHeadless, RedisKeysScannedToTheEndAndReadByPage) {
  std::string conn_id = conn("redis");
  const std::string p = "rzb:" + suffix + ":";
  std::string setup;
  std::set<std::string> expected;
  // Forty strings and the list below make 41 keys, all under a prefix with the process id, so the
  // scan can be compared exactly although the server is shared.
  for (int i = 0; i < 40; ++i) {
    setup += "SET " + p + "s" + std::to_string(i) + " v" + std::to_string(i) + "\n";
    expected.insert(p + "s" + std::to_string(i));
  }
  setup += "RPUSH " + p + "list a b c d e\n";
  expected.insert(p + "list");
  (void)write(conn_id, setup);
  Json opened = result_of(host->call("conn.open", Json{{"connId", conn_id}}));
  EXPECT_EQ(opened["databases"][0], "0");

  std::set<std::string> seen;
  std::string cursor = "0";
  // A scan starts and ends at cursor 0. A page may be empty or repeat a key before the end, so the
  // loop goes by the cursor and not by the page's length, and the keys are gathered in a set. The
  // bound on the passes keeps a cursor that never returns to 0 from hanging the test.
  for (int pass = 0; pass < 1000; ++pass) {
    Json page = result_of(host->call(
        "redis.scan",
        Json{{"connId", conn_id}, {"cursor", cursor}, {"pattern", p + "*"}, {"count", 7}}));
    for (const auto& k : page["keys"]) seen.insert(k["key"]);
    cursor = page["cursor"];
    if (cursor == "0") break;
  }
  EXPECT_EQ(seen, expected);
  Json lists = result_of(host->call(
      "redis.scan",
      Json{{"connId", conn_id}, {"pattern", p + "*"}, {"type", "list"}, {"count", 1000}}));
  for (const auto& k : lists["keys"]) EXPECT_EQ(k["type"], "list");

  // Offset 4 of five elements leaves just "e", although two are asked for. The total is the length
  // of the whole list, not of the page.
  Json last = result_of(host->call(
      "redis.key", Json{{"connId", conn_id}, {"key", p + "list"}, {"offset", 4}, {"count", 2}}));
  EXPECT_EQ(last["type"], "list");
  EXPECT_EQ(last["total"], 5);
  EXPECT_NE(to_text(last["value"]).find("\"e\""), std::string::npos) << to_text(last);

  fs::path csv = dir.path() / "redis.csv";
  Json exported = result_of(host->call("export", Json{{"connId", conn_id},
                                                      {"stmt", "LRANGE " + p + "list 0 -1"},
                                                      {"format", "csv"},
                                                      {"path", csv}}));
  EXPECT_EQ(exported["rows"], 5);
  // A list has no column names of its own, so the export adds a number column counted from 1, even
  // though LRANGE counts from 0.
  EXPECT_EQ(rz::testing::read_file(csv), "#,value\r\n1,a\r\n2,b\r\n3,c\r\n4,d\r\n5,e\r\n");

  std::string es = conn("elastic");
  // The message spells the operation with an underscore, unlike the method name in the call.
  EXPECT_EQ(host->call("redis.scan", Json{{"connId", es}})["error"]["message"],
            "redis_scan is not available for elastic");
  std::string cleanup = "DEL";
  for (const auto& k : expected) cleanup += " " + k;
  (void)write(conn_id, cleanup);
}

// ---- Elasticsearch ----

TEST_F(BrowseHeadless, ElasticIndicesListedAndSearchedPageByPage) {
  std::string conn_id = conn("elastic");
  // A scratch index: the engine suites list the peer and leave those out.
  const std::string index = "scratch-rzb-books-" + suffix;
  std::string setup;
  for (int i = 1; i <= 5; ++i) {
    // Each document is a request line followed by its JSON body, and all five go into one
    // confirmed write. The years run from 2001 to 2005.
    setup += "PUT /" + index + "/_doc/" + std::to_string(i) + "\n{\"title\": \"book " +
             std::to_string(i) + "\", \"year\": " + std::to_string(2000 + i) + "}\n";
  }
  (void)write(conn_id, setup);
  Json indices = result_of(host->call("es.indices", Json{{"connId", conn_id}, {"pattern", index}}));
  ASSERT_EQ(indices.size(), 1u) << to_text(indices);
  EXPECT_EQ(indices[0]["name"], index);

  std::vector<std::int64_t> years;
  // Sorted by year downwards, the pages hold 2, 2 and 1 hits at offsets 0, 2 and 4. The short one
  // ends the loop, and the bound of 10 ends it if the offset were ignored.
  for (std::uint64_t from = 0; from < 10; from += 2) {
    Json page =
        result_of(host->call("es.search", Json{{"connId", conn_id},
                                               {"index", index},
                                               {"sort", {{"field", "year"}, {"desc", true}}},
                                               {"size", 2},
                                               {"from", from}}));
    EXPECT_EQ(page["total"], 5);
    for (const auto& hit : page["hits"])
      years.push_back(hit["_source"]["year"].get<std::int64_t>());
    if (page["hits"].size() < 2) break;
  }
  EXPECT_EQ(years, (std::vector<std::int64_t>{2005, 2004, 2003, 2002, 2001}));
  Json filtered = result_of(host->call(
      "es.search", Json{{"connId", conn_id},
                        {"index", index},
                        {"filters", Json::array({{{"field", "year"}, {"value", 2003}}})}}));
  // The filter names no operator and is taken as equality: one of the five years is 2003.
  EXPECT_EQ(filtered["total"], 1);
  Json history = result_of(host->call("history.list", Json{{"connId", conn_id}}));
  EXPECT_EQ(history[0]["ok"], true);
  // For a search, the history keeps the index name in the member that holds a database.
  EXPECT_EQ(history[0]["db"], index);

  fs::path json = dir.path() / "es.json";
  Json exported =
      result_of(host->call("export", Json{{"connId", conn_id},
                                          {"stmt", "GET /" + index + "/_search\n{\"size\": 10}"},
                                          {"format", "json"},
                                          {"path", json}}));
  // Each hit counts as one exported row; the envelope around the hits is left out.
  EXPECT_EQ(exported["rows"], 5);
  auto parsed = parse_json(rz::testing::read_file(json));
  ASSERT_TRUE(parsed && parsed->is_array()) << rz::testing::read_file(json);
  EXPECT_EQ(parsed->size(), 5u);
  (void)write(conn_id, "DELETE /" + index);
}

// ---- page sizes ----

// A page size of 0 reads as the smallest page and one over the largest as
// the largest, on every engine's view: neither falls back to the default
// page nor reaches the server out of range (the search service refuses a
// window over 10000). A size of another form takes the default.
TEST_F(BrowseHeadless, PageSizesOutOfRangeAreClampedNotDefaulted) {
  const std::string redis = conn("redis"), es = conn("elastic"), pg = conn("postgres");
  const std::string p = "rzc:" + suffix + ":";
  // The amounts are picked so that the smallest page, the default and the largest differ in
  // length. The list has 150 elements against a default of 100, the index 60 documents against 50,
  // and the table 150 rows against 100. With fewer entries, a wrong fallback to the default would
  // look the same as a clamp.
  std::string keys = "MSET", list = "RPUSH " + p + "list";
  for (int i = 0; i < 300; ++i) keys += " " + p + "k" + std::to_string(i) + " v";
  for (int i = 0; i < 150; ++i) list += " " + std::to_string(i);
  (void)write(redis, keys + "\n" + list);
  const std::string index = "scratch-rzc-pages-" + suffix;
  std::string docs;
  for (int i = 1; i <= 60; ++i)
    docs +=
        "PUT /" + index + "/_doc/" + std::to_string(i) + "\n{\"n\": " + std::to_string(i) + "}\n";
  (void)write(es, docs);
  const std::string table = "rzc_pages_" + suffix;
  (void)write(pg, "DROP TABLE IF EXISTS " + table + ";\nCREATE TABLE " + table +
                      " (id integer);\nINSERT INTO " + table + " SELECT generate_series(1, 150)");

  // One request and the number of entries its answer must hold.
  struct Case {
    const char* what;
    const char* method;
    Json params;
    const char* member;  // the answer's list whose length is the page
    std::size_t page;
  };
  const Json key = {{"connId", redis}, {"key", p + "list"}};
  const Json search = {{"connId", es}, {"index", index}};
  const Json page = {{"connId", pg}, {"table", table}, {"count", false}};
  // Takes the base by value, so the shared requests above stay as they are and each case changes
  // its own copy.
  auto with = [](Json base, const char* k, Json v) {
    base[k] = std::move(v);
    return base;
  };
  // A size of 0 becomes 1, and 20000 is cut to a limit above what is stored, so everything comes
  // back. A text, a fraction or a negative number is not read as a size at all and gives the
  // default: -1 yields 100 elements, not 1. The limit of 120 shows that the default is no upper
  // bound.
  const std::vector<Case> cases = {
      {"a key read of 0", "redis.key", with(key, "count", 0), "value", 1},
      {"a key read over the largest", "redis.key", with(key, "count", 20000), "value", 150},
      {"a key read of another form", "redis.key", with(key, "count", "7"), "value", 100},
      {"a key read below 0", "redis.key", with(key, "count", -1), "value", 100},
      {"a search of 0", "es.search", with(search, "size", 0), "hits", 1},
      {"a search over the largest", "es.search", with(search, "size", 20000), "hits", 60},
      {"a search of another form", "es.search", with(search, "size", 2.5), "hits", 50},
      {"a table page of 0", "table.rows", with(page, "limit", 0), "rows", 1},
      {"a table page past the default", "table.rows", with(page, "limit", 120), "rows", 120},
      {"a table page of another form", "table.rows", with(page, "limit", "5"), "rows", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json answer = result_of(host->call(c.method, c.params));
    EXPECT_EQ(answer[c.member].size(), c.page) << to_text(c.params);
  }

  // A scan sends the clamped COUNT: 1 visits one bucket of the keyspace,
  // 10000 all of it at once, where 200 would do neither.
  auto scan = [&](Json count) {
    return result_of(host->call(
        "redis.scan", Json{{"connId", redis}, {"pattern", p + "k*"}, {"count", std::move(count)}}));
  };
  Json least = scan(0);
  // The bound is not 1 because a bucket can hold several keys.
  EXPECT_LT(least["keys"].size(), 20u) << to_text(least);
  EXPECT_NE(least["cursor"], "0");
  Json most = scan(20000);
  // Reaching the end in one pass relies on the shared server holding few enough keys for a COUNT
  // of 10000 to cover them.
  EXPECT_EQ(most["cursor"], "0");
  EXPECT_EQ(most["keys"].size(), 300u);

  std::string cleanup = "DEL " + p + "list";
  for (int i = 0; i < 300; ++i) cleanup += " " + p + "k" + std::to_string(i);
  (void)write(redis, cleanup);
  (void)write(es, "DELETE /" + index);
  (void)write(pg, "DROP TABLE " + table);
}

// ---- through an SSH tunnel ----

TEST_F(BrowseHeadless, ATablePageThroughTheSshTunnel) {
  if (!peers.contains("RZ_SSH_PORT"))
    RZ_MISSING_PEER("no sshd peer (scripts/peers start, as root)");
  tunnel::testing::SshdLock sshd(false);  // no suite may restart sshd meanwhile
  // The server's host key is stored along with the tunnel, so it is known before the first
  // connection is made.
  std::string tunnel = result_of(host->call(
      "tunnel.save", Json{{"tunnel",
                           {{"envId", env_id},
                            {"name", "jump"},
                            {"host", "127.0.0.1"},
                            {"port", std::stoi(peers.at("RZ_SSH_PORT"))},
                            {"user", peers.at("RZ_SSH_PASSWORD_USER")},
                            {"hostKey", peers.at("RZ_SSH_HOST_KEY")}}},
                          {"secrets", {{"password", peers.at("RZ_SSH_PASSWORD")}}}}))["id"];
  std::string conn_id = conn("postgres", Json{{"tunnelId", tunnel}});
  Json opened = result_of(host->call("conn.open", Json{{"connId", conn_id}}));
  // Naming the tunnel in the answer shows that the connection went through it; the database peer
  // could also be reached directly.
  EXPECT_EQ(opened["viaTunnel"], "jump");
  const std::string table = "rzb_tunnel_" + suffix;
  (void)write(conn_id, "DROP TABLE IF EXISTS " + table + ";\nCREATE TABLE " + table +
                           " AS SELECT g AS id FROM generate_series(1, 1234) g");
  // Starting at row 1200 of 1234, a page of up to 500 gets the last 34 rows, and index 33 holds
  // the value 1234.
  Json p{{"connId", conn_id},
         {"table", table},
         {"sort", {{"column", "id"}}},
         {"offset", 1200},
         {"limit", 500}};
  Json page = rows(p);
  EXPECT_EQ(page["total"], 1234);
  EXPECT_EQ(page["rows"].size(), 34u);
  EXPECT_EQ(page["rows"][33][0], 1234);
  fs::path csv = dir.path() / "tunnel.csv";
  Json exported =
      result_of(host->call("export", Json{{"connId", conn_id},
                                          {"stmt", "SELECT id FROM " + table + " ORDER BY id"},
                                          {"format", "csv"},
                                          {"path", csv}}));
  // An export is not held to the automatic limit of 500 rows that a run can ask for.
  EXPECT_EQ(exported["rows"], 1234);
  std::string text = rz::testing::read_file(csv);
  EXPECT_TRUE(text.starts_with("id\r\n1\r\n2\r\n")) << text.substr(0, 20);
  EXPECT_TRUE(text.ends_with("\r\n1234\r\n"));
  (void)write(conn_id, "DROP TABLE " + table);
}

// The automatic limit of the preferences for reads that ask for it, and
// the row cap of the workspace for every read.
TEST_F(BrowseHeadless, ReadsRunUnderTheAutomaticLimitAndTheRowCap) {
  std::string conn_id = conn("postgres");
  struct Case {
    std::uint64_t rows;
    bool auto_limit;
    std::size_t got;
    bool truncated;
  };
  // Of 600 rows the automatic limit lets 500 through, and without it all 600 come. Of 20000 rows
  // the cap lets 10000 through even though no limit was asked for.
  for (const Case& c : {Case{600, true, 500, false}, Case{600, false, 600, false},
                        Case{20000, false, 10000, true}}) {
    SCOPED_TRACE(std::to_string(c.rows) + (c.auto_limit ? " auto" : ""));
    Json r = result_of(host->call(
        "run", Json{{"connId", conn_id},
                    {"stmt", "SELECT g FROM generate_series(1, " + std::to_string(c.rows) + ") g"},
                    {"autoLimit", c.auto_limit}}));
    EXPECT_EQ(r["results"][0]["rows"].size(), c.got);
    // This tells of the row cap alone. Rows held back by the automatic limit show in "limited",
    // which carries the limit itself, or null when none was applied.
    EXPECT_EQ(r["results"][0]["truncated"], c.truncated);
    EXPECT_EQ(r["results"][0]["limited"], c.auto_limit ? Json(500) : Json(nullptr));
  }
}

}  // namespace
}  // namespace rz
