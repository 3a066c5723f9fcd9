// A person's `run` reads its text once: the split and the verdicts that
// decide the run are the ones its engine runs (and, for a write, counts),
// and the history redacts the same SQL reading, byte for byte as the
// redaction of the text alone. A reading handed to an engine for another
// text, kind or caller's rules is not taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>

#include "core/records/app_state.h"
#include "core/tests/core_fixture.h"
#include "engines/elastic/es_engine.h"
#include "engines/mongo/mongo_run.h"
#include "engines/ops.h"
#include "engines/redact.h"
#include "engines/redis/cli.h"
#include "engines/redis/redis_engine.h"
#include "engines/sql/read_counts.h"
#include "engines/tests/peers.h"
#define RZ_MONGO_PEER RZ_SOURCE_DIR "/tests/peers/mongo/peer.py"
#include "engines/mongo/tests/mongo_peer.h"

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
  static int fresh = 0;
  for (const bool auto_limit : {false, true}) {
    SCOPED_TRACE(auto_limit ? "with the automatic limit" : "as written");
    // The first run warms what every later one finds made (the pool);
    // the counted run's text is one no run read before.
    ASSERT_TRUE(run("SELECT 1 AS a", auto_limit));
    (void)newest_statement();
    const std::string n = std::to_string(++fresh);
    const std::string stmt = "SELECT " + n + " AS reading_" + std::to_string(::getpid()) + "_" + n;
    const sql::ReadCounts before = sql::read_counts();
    auto answer = run(stmt, auto_limit);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(newest_statement(), redact_statement(GetParam().engine, stmt));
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
    // Run again, the same text is not read again: its reading is kept.
    const sql::ReadCounts before_again = sql::read_counts();
    auto again = run(stmt, auto_limit);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(newest_statement(), redact_statement(GetParam().engine, stmt));
    const sql::ReadCounts read_again = sql::read_counts() - before_again;
    EXPECT_EQ(read_again.classifications, 0u);
    if (!auto_limit && GetParam().engine != EngineKind::Postgres) {
      EXPECT_EQ(read_again.splits, 0u);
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

// The engines whose texts are not SQL: a read and a write of each, and
// the counter of its readings of a whole text.
struct OtherEngine {
  const char* kind;
  EngineKind engine;
  std::uint64_t sql::ReadCounts::*readings;
  std::string read;
  std::string write;
};

const std::string kSuffix =
    std::to_string(::getpid()) + "-" +
    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());

const OtherEngine kOtherEngines[] = {
    {"redis", EngineKind::Redis, &sql::ReadCounts::redis, "GET rz:reading:" + kSuffix,
     "DEL rz:reading:" + kSuffix},
    {"mongo", EngineKind::Mongo, &sql::ReadCounts::mongo, "db.canary.find({})",
     "db.canary.insertOne({_id: 77})"},
    // The peer's scripted answer: a write to the console that leaves
    // nothing behind on the shared peer.
    {"elastic", EngineKind::Elastic, &sql::ReadCounts::elastic, "GET /books/_search",
     "POST /_peer/answer?body=%7B%7D&type=application/json"},
};

class OtherReading : public CoreFixture, public ::testing::WithParamInterface<OtherEngine> {
 protected:
  void SetUp() override {
    CoreFixture::SetUp();
    peers = rz::testing::require_peers();
    // A protected environment: the person's write is confirmed first, and
    // the confirmation shows its estimate.
    auto env = call("env.save", Json{{"env", {{"name", "Prod"}, {"protected", true}}}});
    ASSERT_TRUE(env) << env.error().message;
    Json form{{"envId", (*env)["id"]},
              {"name", GetParam().kind},
              {"kind", GetParam().kind},
              {"host", "127.0.0.1"}};
    Json secrets = Json::object();
    spec.kind = GetParam().engine;
    spec.host = "127.0.0.1";
    spec.timeout_ms = 5000;
    switch (GetParam().engine) {
      case EngineKind::Redis: {
        const std::string password = peers.at("RZ_REDIS_PASSWORD");
        form["port"] = std::stoi(peers.at("RZ_REDIS_PORT"));
        form["database"] = "9";
        form["tls"] = "disable";
        secrets = Json{{"readPassword", password}, {"writePassword", password}};
        spec.password = password;
        spec.database = "9";
        spec.tls_mode = TlsMode::Disable;
        break;
      }
      case EngineKind::Mongo:
        mongo_peer.emplace();
        RZ_NEED_MONGO_PEER(*mongo_peer);
        form["port"] = mongo_peer->port();
        form["database"] = "shop";
        form["tls"] = "disable";
        spec.database = "shop";
        break;
      default:
        form["host"] = peers.at("RZ_ES_HOST");
        form["port"] = std::stoi(peers.at("RZ_ES_PORT"));
        spec.host = peers.at("RZ_ES_HOST");
        spec.options = Json{{"scheme", "http"}};
        break;
    }
    spec.port = static_cast<std::uint16_t>(form["port"].get<int>());
    auto saved = call("conn.save", Json{{"conn", form}, {"secrets", secrets}});
    ASSERT_TRUE(saved) << saved.error().message;
    conn = (*saved)["id"].get<std::string>();
  }

  std::uint64_t readings() const { return sql::read_counts().*(GetParam().readings); }

  rz::testing::Peers peers;
  std::optional<rz::testing::MongoPeer> mongo_peer;
  ConnectSpec spec;
  std::string conn;
};

TEST_P(OtherReading, APersonsRunReadsItsTextOnceAndAWriteItsEstimateWithIt) {
  const Json read{{"connId", conn}, {"stmt", GetParam().read}};
  // The first run warms what every later one finds made (the pool, the
  // command flags a Redis server gave).
  auto warm = call("run", read);
  ASSERT_TRUE(warm) << warm.error().message;

  std::uint64_t before = readings();
  auto answer = call("run", read);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(readings() - before, 1u) << "the read";

  // The confirmation carries the write's estimate, made from the reading
  // that judged it a write; the confirmed run goes on its own reading.
  Json write{{"connId", conn}, {"stmt", GetParam().write}};
  before = readings();
  auto asked = call("run", write);
  ASSERT_FALSE(asked);
  ASSERT_EQ(asked.error().code, "needs_confirm") << asked.error().message;
  EXPECT_EQ(readings() - before, 1u) << "the write's confirmation";
  write["confirm"] = Json{{"token", (*asked.error().data)["token"]}, {"envName", "Prod"}};
  before = readings();
  auto wrote = call("run", write);
  ASSERT_TRUE(wrote) << wrote.error().message;
  EXPECT_EQ(readings() - before, 1u) << "the confirmed write";
}

// A reading that calls every line of `lines` a read, claiming to be one of
// `text` on an engine of `kind` under `rules`.
std::shared_ptr<const EngineReading> reading_of_reads(EngineKind engine, const std::string& lines,
                                                      EngineKind kind, const std::string& text,
                                                      Caller rules) {
  switch (engine) {
    case EngineKind::Redis: {
      auto r = std::make_shared<RedisReading>(kind, text, rules);
      auto args = split_redis_cli(lines);
      EXPECT_TRUE(args);
      if (args) r->lines.push_back({lines, *args, "set", std::nullopt});
      return r;
    }
    case EngineKind::Mongo: {
      auto r = std::make_shared<MongoReading>(kind, text, rules);
      auto statements = parse_mongo_shell(lines);
      EXPECT_TRUE(statements);
      if (statements) r->statements = *statements;
      r->verdicts.resize(r->statements.size());
      return r;
    }
    default: {
      auto r = std::make_shared<EsReading>(kind, text, rules);
      auto requests = parse_es_console(lines);
      EXPECT_TRUE(requests);
      if (requests) r->requests = *requests;
      r->verdicts.resize(r->requests.size());
      return r;
    }
  }
}

TEST_P(OtherReading, AReadingOfAnotherTextKindOrCallersRulesIsNotTaken) {
  auto engine = block(connect(spec, runtime.blocking_executor()));
  ASSERT_TRUE(engine) << engine.error();
  const EngineKind own = GetParam().engine;
  const EngineKind other = own == EngineKind::Redis ? EngineKind::Mongo : EngineKind::Redis;
  const std::string& write = GetParam().write;
  struct Case {
    const char* name;
    EngineKind kind;
    std::string text;
    Caller rules;
  };
  const Case cases[] = {
      {"another text", own, GetParam().read, Caller::person},
      {"another kind", other, write, Caller::person},
      {"another caller's rules", own, write, Caller::agent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.read_only = true;
    options.caller = Caller::person;
    options.engine_reading = reading_of_reads(own, write, c.kind, c.text, c.rules);
    auto ran = block(run(*engine, spec.database.value_or(""), write, options));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, EngineErrorKind::ReadOnly) << ran.error();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OtherReading, ::testing::ValuesIn(kOtherEngines),
                         [](const auto& info) { return std::string(info.param.kind); });

}  // namespace
}  // namespace rz
