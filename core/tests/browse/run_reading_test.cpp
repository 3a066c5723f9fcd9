// A person's `run` reads its SQL text once: the split and the verdicts that
// decide the run are the ones its engine runs, and the history redacts the
// same reading, byte for byte as the redaction of the text alone.
#include <gtest/gtest.h>

#include <iostream>

#include "core/records/app_state.h"
#include "core/tests/core_fixture.h"
#include "engines/redact.h"
#include "engines/sql/read_counts.h"
#include "engines/tests/peers.h"

namespace rz {
namespace {

using testing::CoreFixture;

struct Engine {
  const char* kind;
  const char* peer;  // prefix of the peer's settings
  EngineKind engine;
};

const Engine kEngines[] = {
    {"postgres", "RZ_PG", EngineKind::Postgres},
    {"mysql", "RZ_MYSQL", EngineKind::MySql},
};

class RunReading : public CoreFixture, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    const auto peers = rz::testing::require_peers();
    const std::string p = GetParam().peer;
    auto env = call("env.save", Json{{"env", {{"name", "Dev"}}}});
    ASSERT_TRUE(env) << env.error().message;
    Json form{{"envId", (*env)["id"]},
              {"name", GetParam().kind},
              {"kind", GetParam().kind},
              {"host", "127.0.0.1"},
              {"port", std::stoi(peers.at(p + "_PORT"))},
              {"readUser", peers.at(p + "_USER")},
              {"writeUser", peers.at(p + "_USER")}};
    if (peers.contains(p + "_DATABASE")) form["database"] = peers.at(p + "_DATABASE");
    Json secrets{{"readPassword", peers.at(p + "_PASSWORD")},
                 {"writePassword", peers.at(p + "_PASSWORD")}};
    auto saved = call("conn.save", Json{{"conn", form}, {"secrets", secrets}});
    ASSERT_TRUE(saved) << saved.error().message;
    conn = (*saved)["id"].get<std::string>();
  }

  // The person's run, confirmed when it asks for that. `auto_limit`: the
  // editor's automatic row limit, whose rewrite checks the text it makes.
  Result<Json> run(const std::string& stmt, bool auto_limit = true) {
    Json params{{"connId", conn}, {"stmt", stmt}, {"autoLimit", auto_limit}};
    auto first = call("run", params);
    if (first || first.error().code != "needs_confirm") return first;
    params["confirm"] = Json{{"token", (*first.error().data)["token"]}};
    return call("run", params);
  }

  // The statement of the newest history row (the list writes what waits).
  std::string newest_statement() {
    auto listed = history_list(core, Ctx{}, std::nullopt, 1);
    EXPECT_TRUE(listed && listed->size() == 1);
    return listed && !listed->empty() ? (*listed)[0]["statement"].get<std::string>() : "";
  }

  std::string conn;
};

TEST_P(RunReading, OneSelectIsSplitAndClassifiedOnceFromTheRunToItsHistoryRow) {
  for (const bool auto_limit : {false, true}) {
    SCOPED_TRACE(auto_limit ? "with the automatic limit" : "as written");
    // The first run warms what every later one finds made (the pool, the
    // parses kept by text).
    ASSERT_TRUE(run("SELECT 1 AS a", auto_limit));
    (void)newest_statement();
    const sql::ReadCounts before = sql::read_counts();
    auto answer = run("SELECT 1 AS a", auto_limit);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(newest_statement(), "SELECT ? AS a");
    const sql::ReadCounts read = sql::read_counts() - before;
    std::cout << GetParam().kind << (auto_limit ? ", automatic limit" : ", as written")
              << ": splits " << read.splits << ", tokenizations " << read.tokenizations
              << ", classifications " << read.classifications << ", parses " << read.parses << "\n";
    EXPECT_EQ(read.classifications, 1u);
    // The reading is the one split of the text as written: the rewrite of
    // a row limit (the editor's, or PostgreSQL's cap on every read) checks
    // the text it makes on its own.
    if (!auto_limit && GetParam().engine != EngineKind::Postgres) {
      EXPECT_EQ(read.splits, 1u);
    }
  }
}

TEST_P(RunReading, TheHistoryRedactsScriptsAsTheTextAloneIsRedacted) {
  const bool pg = GetParam().engine == EngineKind::Postgres;
  struct Case {
    const char* stmt;
    const char* redacted;
  };
  const std::vector<Case> cases = {
      {"SELECT 'pw;1' AS a; -- key: s3cret\nSELECT /* token */ 2 AS b",
       "SELECT ? AS a; -- ?\nSELECT /* ? */ ? AS b"},
      {"SELECT 'it''s' AS a /* ; */ ;\n\nSELECT 'x' || 'y' AS b -- done",
       "SELECT ? AS a /* ? */ ;\n\nSELECT ? || ? AS b -- ?"},
      {pg ? "CREATE TEMP TABLE rz_reading (v text); INSERT INTO rz_reading VALUES ('hunter2')"
          : "CREATE TEMPORARY TABLE rz_reading (v text); INSERT INTO rz_reading VALUES "
            "('hunter2')",
       pg ? "CREATE TEMP TABLE rz_reading (v text); INSERT INTO rz_reading VALUES (?)"
          : "CREATE TEMPORARY TABLE rz_reading (v text); INSERT INTO rz_reading VALUES (?)"},
      // A statement the server refuses keeps its row, redacted alike.
      {"SELECT 'pw' FROM rz_no_such_table", "SELECT ? FROM rz_no_such_table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    (void)run(c.stmt);
    const std::string kept = newest_statement();
    EXPECT_EQ(kept, c.redacted);
    EXPECT_EQ(kept, redact_statement(GetParam().engine, c.stmt));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RunReading, ::testing::ValuesIn(kEngines),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace rz
