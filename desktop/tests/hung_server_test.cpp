// A person's work while the database server under it hangs (every process
// of it stopped with SIGSTOP, its sockets left open), at a stop signal, and
// at the end of the input; and what a stop or a cancel leaves on the
// server: a statement that ended there, a write the answer tells the truth
// about, a Redis server that answers again. Through the windowless host
// from a fresh data folder, against servers of the test's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/tests/mcp_http_client.h"
#include "desktop/tests/host_process.h"
#include "desktop/tests/private_servers.h"
#include "tests/support/loopback.h"
#include "tests/support/missing_peer.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HostProcess;
using testing::PrivateElastic;
using testing::PrivateMariaDb;
using testing::PrivatePostgres;
using testing::PrivateRedis;
using testing::PrivateServer;
using testing::TempDir;

using Clock = std::chrono::steady_clock;

std::string code_of(const Json& answer) {
  return answer.contains("error") ? answer["error"].value("code", "") : "";
}

// Polls `done` for at most `within`.
template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(100ms))
    if (done()) return true;
  return done();
}

// The servers are shared by the tests of this file and started once.
struct Servers {
  PrivatePostgres pg;
  PrivateMariaDb my;
  PrivateRedis redis;
  PrivateElastic es;
};
Servers* servers = nullptr;
std::string start_failure;  // the end of the log of a server that did not start

// One SQL engine's side of the tests: its server, its kind, and its texts.
struct SqlSide {
  const char* kind;
  PrivateServer* (*server)();
  // A read that sleeps 30 s; also what the server lists. An agent's
  // PostgreSQL read goes out with its functions qualified, so the texts
  // name pg_catalog's own to be listed as they were sent.
  std::string sleep;
  std::string long_sleep;  // one that sleeps 60 s
  std::string mcp_sleep;   // one that sleeps 61 s, from an outside client
  std::string slow_write;  // updates row 1 after sleeping 4 s
  std::string make_table, read_value;
  std::string database;
};

int running_on(const SqlSide& side, const std::string& text) {
  if (std::string(side.kind) == "postgres") return servers->pg.running(text);
  return servers->my.running(text);
}
std::string sql_on(const SqlSide& side, const std::string& statement) {
  if (std::string(side.kind) == "postgres") return servers->pg.sql(statement);
  return servers->my.sql("USE rz; " + statement);
}

const SqlSide kSides[] = {
    {"postgres", [] { return static_cast<PrivateServer*>(&servers->pg); },
     "SELECT pg_catalog.pg_sleep(30)", "SELECT pg_catalog.pg_sleep(60)",
     "SELECT pg_catalog.pg_sleep(61)",
     "UPDATE rz_hang SET v = v + 1 WHERE id = 1 AND pg_sleep(4) IS NOT NULL",
     "DROP TABLE IF EXISTS rz_hang; CREATE TABLE rz_hang (id int PRIMARY KEY, v int); "
     "INSERT INTO rz_hang VALUES (1, 0)",
     "SELECT v FROM rz_hang WHERE id = 1", "postgres"},
    {"mysql", [] { return static_cast<PrivateServer*>(&servers->my); }, "SELECT SLEEP(30)",
     "SELECT SLEEP(60)", "SELECT SLEEP(61)",
     "UPDATE rz_hang SET v = v + 1 WHERE id = 1 AND SLEEP(4) = 0",
     "DROP TABLE IF EXISTS rz_hang; CREATE TABLE rz_hang (id int PRIMARY KEY, v int) "
     "ENGINE=InnoDB; INSERT INTO rz_hang VALUES (1, 0)",
     "SELECT v FROM rz_hang WHERE id = 1", "rz"},
};

class HungServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PrivatePostgres::installed() || !PrivateMariaDb::installed() ||
        !PrivateRedis::installed() || !PrivateElastic::installed())
      return;
    servers = new Servers;
    if (!servers->pg.start() || !servers->my.start() || !servers->redis.start() ||
        !servers->es.start()) {
      for (PrivateServer* s :
           {static_cast<PrivateServer*>(&servers->pg), static_cast<PrivateServer*>(&servers->my),
            static_cast<PrivateServer*>(&servers->redis),
            static_cast<PrivateServer*>(&servers->es)})
        if (!s->failure.empty()) start_failure += s->failure + "\n";
      delete servers;
      servers = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete servers;
    servers = nullptr;
  }
  void SetUp() override {
    if (!servers)
      RZ_MISSING_PEER("PostgreSQL 15, MariaDB, Redis or the Elasticsearch peer did not start\n"
                      << start_failure);
  }
  void TearDown() override {
    // A failed test must not leave a server stopped for the next one.
    if (servers) {
      servers->pg.resume();
      servers->my.resume();
      servers->redis.resume();
      servers->es.resume();
    }
  }

  // A host on a fresh data folder, its MCP server running (so that it has a
  // runtime file), with a statement time limit of `limit_ms` when given.
  std::unique_ptr<HostProcess> start_host(std::optional<int> limit_ms = std::nullopt) {
    std::vector<std::string> env{"HOME=" + home.path().string(), "ROZUZOVER_ALLOW_ENV=1"};
    if (limit_ms) env.push_back("ROZUZOVER_RUN_TIMEOUT_MS=" + std::to_string(*limit_ms));
    data = std::make_unique<TempDir>();
    auto host = std::make_unique<HostProcess>(testing::headless_args(data->path()), env);
    host->call("app.locale", Json{{"lang", "en"}});
    mcp_port = testing::free_server_port();
    Json configured = host->call("mcp.configure", Json{{"port", mcp_port}});
    EXPECT_EQ(configured["result"]["running"], true) << to_text(configured);
    EXPECT_TRUE(fs::exists(runtime_file()));
    return host;
  }

  // A connection of `kind` to `port` in a new environment (its agents and
  // outside clients may read, unless it is protected).
  static std::string add_conn(HostProcess& host, const std::string& kind, std::uint16_t port,
                              const std::string& database, bool protect = false,
                              const std::string& name = "") {
    Json env_form{{"name", "Env " + kind + name}, {"protected", protect}};
    if (!protect) env_form["aiPolicy"] = "full";
    Json env = testing::result_of(host.call("env.save", Json{{"env", env_form}}));
    Json form{{"envId", env["id"]}, {"name", name.empty() ? kind : name},
              {"kind", kind},       {"host", "127.0.0.1"},
              {"port", port},       {"readUser", "rz"},
              {"writeUser", "rz"},  {"database", database}};
    if (kind == "redis" || kind == "elastic") {
      form.erase("readUser");
      form.erase("writeUser");
      form.erase("database");
    }
    Json saved = host.call("conn.save", Json{{"conn", form}, {"secrets", Json::object()}});
    EXPECT_TRUE(saved.contains("result")) << to_text(saved);
    return saved["result"].value("id", "");
  }

  // The run of the side's slow write in a protected environment, with the
  // confirmation the host's own needs_confirm answer asks for.
  static Json confirmed_write(HostProcess& host, const SqlSide& side) {
    const std::string conn =
        add_conn(host, side.kind, side.server()->port, side.database, /*protect=*/true);
    Json params{{"connId", conn}, {"stmt", side.slow_write}, {"tabId", "w"}};
    Json first = host.call("run", params);
    EXPECT_EQ(code_of(first), "needs_confirm") << to_text(first);
    if (code_of(first) != "needs_confirm") return params;
    params["confirm"] = Json{{"token", first["error"]["data"]["token"]},
                             {"envName", "Env " + std::string(side.kind)}};
    return params;
  }

  // The history rows of the statements that begin with `start` in the last
  // host's folder, each as "ok:error".
  std::vector<std::string> kept_writes(const std::string& start = "UPDATE rz_hang") const {
    testing::SqliteFile store(data->path() / "rozuzover.sqlite");
    const std::string sql =
        "SELECT ok || ':' || coalesce(error, '') FROM history WHERE statement LIKE '" + start +
        "%'";
    return store.texts(sql.c_str());
  }

  // A data folder other than the usual one announces its server inside itself.
  fs::path runtime_file() const { return data->path() / "runtime.json"; }

  // An outside client's `query` on the connection named `conn`, with a
  // token of its own, on a thread of its own; its answer is not waited for
  // beyond `give_up`.
  void mcp_query(HostProcess& host, const std::string& conn, const std::string& statement,
                 std::chrono::milliseconds give_up) {
    Json made = host.call("mcp.tokens.create", Json{{"name", "client"}});
    const std::string token = made["result"].value("token", "");
    Json call{
        {"jsonrpc", "2.0"},
        {"id", 1},
        {"method", "tools/call"},
        {"params",
         {{"name", "query"}, {"arguments", {{"connection", conn}, {"statement", statement}}}}}};
    const std::uint16_t port = mcp_port;
    mcp_client = std::thread([this, port, token, call, give_up] {
      mcp_reply =
          testing::http_exchange(port,
                                 "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
                                     "\r\nauthorization: Bearer " + token +
                                     "\r\ncontent-type: application/json\r\naccept: "
                                     "application/json",
                                 to_text(call), give_up);
      mcp_answered = Clock::now();
    });
  }
  ~HungServer() override {
    if (mcp_client.joinable()) mcp_client.join();
  }

  // An outside client's call of `tool` with `token`, its reply waited for
  // at most 30 s.
  std::future<testing::HttpReply> mcp_call(const std::string& token, const std::string& tool,
                                           Json args) {
    Json call{{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "tools/call"},
              {"params", {{"name", tool}, {"arguments", std::move(args)}}}};
    return std::async(std::launch::async, [port = mcp_port, token, call] {
      return testing::http_exchange(
          port,
          "POST /mcp HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
              "\r\nauthorization: Bearer " + token +
              "\r\ncontent-type: application/json\r\naccept: "
              "application/json",
          to_text(call), 30s);
    });
  }

  std::unique_ptr<TempDir> data;  // the data folder of the host started last
  TempDir home, out;
  std::uint16_t mcp_port = 0;
  std::thread mcp_client;
  testing::HttpReply mcp_reply;  // the outside client's reply, once joined
  Clock::time_point mcp_answered;
};

// A run and an export that wait on a server which stops answering are
// answered timeout once their time limit (and its half second) has passed,
// not when the server comes back; once it does, the statement no longer
// runs there and the connection reads again.
TEST_F(HungServer, ARunAndAnExportWaitingOnAHungServerAnswerTimeout) {
  for (const SqlSide& side : kSides) {
    for (const bool exporting : {false, true}) {
      SCOPED_TRACE(std::string(side.kind) + (exporting ? " export" : " run"));
      auto host = start_host(3000);
      const std::string conn = add_conn(*host, side.kind, side.server()->port, side.database);
      ASSERT_TRUE(
          host->call("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}}).contains("result"));

      const fs::path file = out.path() / (std::string(side.kind) + ".csv");
      if (exporting) {
        host->send(Json("slow"), "export",
                   Json{{"connId", conn}, {"stmt", side.sleep}, {"format", "csv"}, {"path", file}});
      } else {
        host->send(Json("slow"), "run", Json{{"connId", conn}, {"stmt", side.sleep}});
      }
      ASSERT_TRUE(within(10s, [&] { return running_on(side, side.sleep) == 1; }));
      side.server()->pause();
      const auto hung = Clock::now();
      Json answer = host->answer(Json("slow"), 20s);
      EXPECT_EQ(code_of(answer), "timeout") << to_text(answer);
      EXPECT_LT(Clock::now() - hung, 10s);
      EXPECT_FALSE(fs::exists(file));

      side.server()->resume();
      EXPECT_TRUE(within(10s, [&] { return running_on(side, side.sleep) == 0; }))
          << "the statement still runs on the server";
      Json again = host->call("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}});
      EXPECT_TRUE(again.contains("result")) << to_text(again);
      host->close_input();
      EXPECT_EQ(host->wait_exit(10s), 0) << host->error_text();
    }
  }
}

// A call waiting on a server that stops answering holds up no other call:
// the application state and an unknown method are each answered in turn
// while it waits, ahead of it, and cancelling its tab then ends it.
TEST_F(HungServer, QuickCallsAreAnsweredWhileACallWaitsOnAHungServer) {
  for (const SqlSide& side : kSides) {
    SCOPED_TRACE(side.kind);
    auto host = start_host();
    const std::string conn = add_conn(*host, side.kind, side.server()->port, side.database);
    host->send(Json("slow"), "run", Json{{"connId", conn}, {"stmt", side.sleep}, {"tabId", "t"}});
    ASSERT_TRUE(within(10s, [&] { return running_on(side, side.sleep) == 1; }));
    side.server()->pause();
    const std::pair<const char*, const char*> quick[] = {
        {"state-1", "app.state"}, {"unknown", "no.such.method"}, {"state-2", "app.state"}};
    for (const auto& [id, method] : quick) {
      host->send(Json(id), method);
      auto answer = host->next_answer();
      ASSERT_TRUE(answer) << "no answer while the run waits";
      EXPECT_EQ((*answer)["id"], id) << to_text(*answer);
      EXPECT_EQ(answer->contains("result"), std::string_view(method) == "app.state")
          << to_text(*answer);
    }
    testing::result_of(host->call("cancel", Json{{"tabId", "t"}}));
    EXPECT_EQ(code_of(host->answer(Json("slow"))), "cancelled");
    side.server()->resume();
    host->close_input();
    EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
  }
}

// An outside client's read and a person's, each waiting on a server that
// stops answering, answer timeout at the same bound: the statement's time
// limit and its half second, nothing more.
TEST_F(HungServer, AnOutsideClientsReadOnAHungServerAnswersAtThePersonsBound) {
  for (const SqlSide& side : kSides) {
    SCOPED_TRACE(side.kind);
    auto host = start_host(3000);
    const std::string conn = add_conn(*host, side.kind, side.server()->port, side.database);
    ASSERT_TRUE(host->call("run", Json{{"connId", conn}, {"stmt", "SELECT 1"}}).contains("result"));
    mcp_query(*host, side.kind, side.sleep, 60s);
    host->send(Json("person"), "run", Json{{"connId", conn}, {"stmt", side.long_sleep}});
    ASSERT_TRUE(within(10s, [&] {
      return running_on(side, side.sleep) == 1 && running_on(side, side.long_sleep) == 1;
    }));
    side.server()->pause();
    const auto hung = Clock::now();
    Json person = host->answer(Json("person"), 30s);
    EXPECT_EQ(code_of(person), "timeout") << to_text(person);
    EXPECT_LT(Clock::now() - hung, 10s);
    mcp_client.join();
    EXPECT_EQ(mcp_reply.status, 200) << mcp_reply.body;
    EXPECT_NE(mcp_reply.body.find("timeout"), std::string::npos) << mcp_reply.body;
    EXPECT_LT(mcp_answered - hung, 10s) << mcp_reply.body;
    side.server()->resume();
    host->close_input();
    EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
  }
}

// While the server hangs under a run, a stop signal ends the program within
// seconds, the run answered cancelled; the end of the input ends it once
// the run has answered timeout. Either way the runtime file is gone.
TEST_F(HungServer, AStopOrTheEndOfInputDuringAHangEndsTheProgram) {
  for (const SqlSide& side : kSides) {
    for (const int how : {SIGTERM, 0}) {
      SCOPED_TRACE(std::string(side.kind) + (how ? " SIGTERM" : " end of input"));
      // With the end of the input only the run's own time limit ends it.
      auto host = how ? start_host() : start_host(3000);
      const std::string conn = add_conn(*host, side.kind, side.server()->port, side.database);
      host->send(Json("slow"), "run",
                 Json{{"connId", conn}, {"stmt", side.long_sleep}, {"tabId", "t"}});
      ASSERT_TRUE(within(10s, [&] { return running_on(side, side.long_sleep) == 1; }));
      side.server()->pause();
      const auto hung = Clock::now();
      if (how)
        host->signal(how);
      else
        host->close_input();
      Json answer = host->answer(Json("slow"), 20s);
      EXPECT_EQ(code_of(answer), how ? "cancelled" : "timeout") << to_text(answer);
      EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
      EXPECT_LT(Clock::now() - hung, 10s);
      EXPECT_FALSE(fs::exists(runtime_file())) << host->error_text();
      side.server()->resume();
      // What the program left on the server ends there; the kill of a
      // MariaDB statement needs a login, which waits for the server, and
      // with the program gone nobody logs in any more: that server sees
      // its client gone only when the sleep ends.
      if (std::string(side.kind) == "postgres") {
        EXPECT_TRUE(within(10s, [&] { return running_on(side, side.long_sleep) == 0; }))
            << "the statement still runs on the server";
      } else {
        const std::string id =
            sql_on(side, "SELECT id FROM information_schema.processlist WHERE info LIKE '" +
                             side.long_sleep + "%' LIMIT 1");
        if (!id.empty()) sql_on(side, "KILL QUERY " + id);
      }
    }
  }
}

// A stop signal one second into a confirmed slow write of a protected
// environment (with a long read in another tab, and an outside client's
// through the MCP server) ends every statement on the server before the
// program ends; the write's answer says what happened to the row, and the
// history keeps the run.
TEST_F(HungServer, AStopDuringAConfirmedSlowWriteAnswersWhatHappened) {
  for (const SqlSide& side : kSides) {
    SCOPED_TRACE(side.kind);
    sql_on(side, side.make_table);
    ASSERT_EQ(sql_on(side, side.read_value), "0");
    auto host = start_host();
    Json params = confirmed_write(*host, side);
    ASSERT_TRUE(params.contains("confirm"));
    const std::string conn = params["connId"];
    add_conn(*host, side.kind, side.server()->port, side.database, false, "outside");
    host->send(Json("read"), "run",
               Json{{"connId", conn}, {"stmt", side.long_sleep}, {"tabId", "r"}});
    mcp_query(*host, "outside", side.mcp_sleep, 20s);
    host->send(Json("write"), "run", params);
    ASSERT_TRUE(within(10s, [&] {
      return running_on(side, "UPDATE rz_hang") == 1 && running_on(side, side.mcp_sleep) == 1;
    }));
    std::this_thread::sleep_for(1s);
    host->signal(SIGTERM);

    Json write = host->answer(Json("write"), 20s);
    Json read = host->answer(Json("read"), 20s);
    EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
    EXPECT_EQ(running_on(side, "UPDATE rz_hang"), 0) << "the write still runs on the server";
    EXPECT_EQ(running_on(side, side.long_sleep), 0) << "the read still runs on the server";
    EXPECT_EQ(running_on(side, side.mcp_sleep), 0) << "the outside client's read still runs";
    mcp_client.join();
    // A sleep cut short is a sleep that ended, on MariaDB: the read may
    // answer its rows.
    EXPECT_TRUE(code_of(read) == "cancelled" || read.contains("result")) << to_text(read);

    // The answer and the row agree: cancelled and undone, or done; or, when
    // the server could not end the write within the stop's grace (a loaded
    // machine), not known, in the answer and in the history alike.
    const std::string value = sql_on(side, side.read_value);
    const auto kept = kept_writes();
    ASSERT_EQ(kept.size(), 1u) << "the history keeps the confirmed run once";
    if (code_of(write) == "timeout") {
      EXPECT_NE(to_text(write).find("is not known"), std::string::npos) << to_text(write);
      EXPECT_TRUE(kept[0].starts_with("0:") && kept[0].find("is not known") != std::string::npos)
          << kept[0];
    } else {
      EXPECT_EQ(code_of(write), "cancelled") << to_text(write);
      EXPECT_EQ(value, "0") << to_text(write);
      EXPECT_EQ(kept[0], "0:Cancelled");
    }
  }
}

// A confirmed write whose server hangs under it when a stop signal comes
// cannot be ended there within the grace: its call answers that whether it
// was done is not known, its task is given up, and the history keeps the
// run once, in the answer's words.
TEST_F(HungServer, AWriteTheStopOvertakesAnswersThatItsOutcomeIsNotKnown) {
  for (const SqlSide& side : kSides) {
    SCOPED_TRACE(side.kind);
    sql_on(side, side.make_table);
    auto host = start_host();
    Json params = confirmed_write(*host, side);
    ASSERT_TRUE(params.contains("confirm"));
    host->send(Json("write"), "run", params);
    ASSERT_TRUE(within(10s, [&] { return running_on(side, "UPDATE rz_hang") == 1; }));
    side.server()->pause();
    host->signal(SIGTERM);
    Json write = host->answer(Json("write"), 20s);
    EXPECT_EQ(code_of(write), "timeout") << to_text(write);
    const std::string said = write["error"].value("message", "");
    EXPECT_NE(said.find("is not known"), std::string::npos) << said;
    EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
    side.server()->resume();
    // Nobody is left to end the write on the server: the test does.
    if (std::string(side.kind) == "postgres") {
      sql_on(side,
             "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE "
             "'UPDATE rz_hang%'");
    } else {
      const std::string id =
          sql_on(side,
                 "SELECT id FROM information_schema.processlist WHERE info LIKE 'UPDATE rz_hang%' "
                 "LIMIT 1");
      if (!id.empty()) sql_on(side, "KILL QUERY " + id);
    }
    EXPECT_EQ(kept_writes(), std::vector<std::string>{"0:" + said});
  }
}

// An outside client's write that a person allowed, on its server when the
// server hangs and a stop signal comes, answers that whether it was done is
// not known, and its history row says so; the client's read there and its
// write still waiting for the person answer cancelled.
TEST_F(HungServer, AnOutsideClientsWriteTheStopOvertakesAnswersThatItsOutcomeIsNotKnown) {
  for (const SqlSide& side : kSides) {
    SCOPED_TRACE(side.kind);
    sql_on(side, side.make_table);
    auto host = start_host();
    add_conn(*host, side.kind, side.server()->port, side.database);
    const std::string token =
        testing::result_of(host->call("mcp.tokens.create", Json{{"name", "client"}}))["token"];
    const std::string waiting = "DELETE FROM rz_hang WHERE id = 1";
    auto allowed =
        mcp_call(token, "execute", Json{{"connection", side.kind}, {"statement", side.slow_write}});
    auto unanswered =
        mcp_call(token, "execute", Json{{"connection", side.kind}, {"statement", waiting}});
    auto read =
        mcp_call(token, "query", Json{{"connection", side.kind}, {"statement", side.mcp_sleep}});
    Json pending;
    ASSERT_TRUE(within(10s, [&] {
      pending = host->call("approval.pending")["result"];
      return pending.size() == 2;
    })) << to_text(pending);
    for (const auto& p : pending) {
      if (p["statement"] == side.slow_write)
        testing::result_of(
            host->call("approval.answer", Json{{"id", p["id"]}, {"decision", "allow"}}));
    }
    ASSERT_TRUE(within(10s, [&] {
      return running_on(side, "UPDATE rz_hang") == 1 && running_on(side, side.mcp_sleep) == 1;
    }));
    side.server()->pause();
    host->signal(SIGTERM);

    const testing::HttpReply write = allowed.get();
    const Json result = parse_json(write.body).value_or(Json::object()).value("result", Json());
    ASSERT_TRUE(result.is_object()) << write.body;
    EXPECT_EQ(result["isError"], true) << write.body;
    const Json said = result["structuredContent"]["error"];
    const std::string message = said.value("message", "");
    EXPECT_EQ(said["code"], "timeout") << write.body;
    EXPECT_NE(message.find("is not known"), std::string::npos) << write.body;
    const std::pair<std::future<testing::HttpReply>*, std::string> cancelled[] = {
        {&unanswered,
         R"("code":"cancelled","message":"The approval for this write was cancelled")"},
        {&read, R"("code":-32000,"message":"The program is ending; the call was cancelled")"},
    };
    for (const auto& [call, text] : cancelled) {
      const std::string body = call->get().body;
      EXPECT_NE(body.find(text), std::string::npos) << body;
    }
    EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
    side.server()->resume();
    // Nobody is left to end the write on the server: the test does.
    if (std::string(side.kind) == "postgres") {
      sql_on(side,
             "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE "
             "'UPDATE rz_hang%' OR query LIKE 'SELECT pg_catalog.pg_sleep%'");
    } else {
      for (const char* like : {"UPDATE rz_hang%", "SELECT SLEEP%"}) {
        const std::string id = sql_on(
            side, std::string("SELECT id FROM information_schema.processlist WHERE info LIKE '") +
                      like + "' LIMIT 1");
        if (!id.empty()) sql_on(side, "KILL QUERY " + id);
      }
    }
    EXPECT_EQ(kept_writes(), std::vector<std::string>{"0:" + message});
    EXPECT_NE(sql_on(side, side.read_value), "") << "the write nobody allowed ran";
  }
}

// A program killed while a write runs on its server leaves the run in the
// history, its outcome not known: the row was written before the write
// went out. The server goes on to do the write.
TEST_F(HungServer, AProgramKilledDuringAWriteLeavesItsHistoryRow) {
  for (const SqlSide& side : kSides) {
    SCOPED_TRACE(side.kind);
    sql_on(side, side.make_table);
    auto host = start_host();
    Json params = confirmed_write(*host, side);
    ASSERT_TRUE(params.contains("confirm"));
    host->send(Json("write"), "run", params);
    ASSERT_TRUE(within(10s, [&] { return running_on(side, "UPDATE rz_hang") == 1; }));
    host->kill9();
    EXPECT_EQ(kept_writes(), std::vector<std::string>{
                                 "0:Its outcome is not known yet: the server has not answered"});
    EXPECT_TRUE(within(20s, [&] { return running_on(side, "UPDATE rz_hang") == 0; }));
  }
}

// A confirmed Redis script that has written and runs on cannot be killed
// (the server refuses once a script wrote): a stop signal answers that
// whether it was done is not known, the history keeps it so, and the
// server holds what the script wrote once it ends.
TEST_F(HungServer, AStopDuringARedisScriptThatWroteAnswersThatItMayHaveBeenDone) {
  servers->redis.cli({"DEL", "rz:stopped"});
  auto host = start_host();
  const std::string conn = add_conn(*host, "redis", servers->redis.port, "", /*protect=*/true);
  const std::string script =
      "EVAL \"redis.call('SET', KEYS[1], '1') local t = tonumber(redis.call('TIME')[1]) while "
      "tonumber(redis.call('TIME')[1]) - t < 6 do end return 1\" 1 rz:stopped";
  Json params{{"connId", conn}, {"stmt", script}, {"tabId", "w"}};
  Json first = host->call("run", params);
  ASSERT_EQ(code_of(first), "needs_confirm") << to_text(first);
  params["confirm"] = Json{{"token", first["error"]["data"]["token"]}, {"envName", "Env redis"}};
  host->send(Json("script"), "run", params);
  std::this_thread::sleep_for(1s);
  const auto asked = Clock::now();
  host->signal(SIGTERM);
  Json answer = host->answer(Json("script"), 20s);
  EXPECT_LT(Clock::now() - asked, 5s);
  EXPECT_EQ(code_of(answer), "timeout") << to_text(answer);
  EXPECT_NE(answer["error"].value("message", "").find("is not known"), std::string::npos)
      << to_text(answer);
  EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
  const auto kept = kept_writes("EVAL");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].starts_with("0:") && kept[0].find("not known") != std::string::npos)
      << kept[0];
  EXPECT_TRUE(within(15s, [] { return servers->redis.ping() == "PONG"; }));
  EXPECT_EQ(servers->redis.cli({"GET", "rz:stopped"}), "1");
}

// A page of an Elasticsearch index and a page of Redis keys, each on a
// server that stops answering under it, answer timeout at the run's time
// limit, not when the server comes back.
TEST_F(HungServer, ABrowsingPageOnAHungServerAnswersAtItsTimeLimit) {
  servers->es.request("PUT", "/rz_hang_docs/_doc/1?refresh=true", R"({"n":1})");
  servers->redis.cli({"SET", "rz:page", "1"});
  struct Case {
    const char* kind;
    PrivateServer* server;
    const char* method;
    Json page;  // the page's parameters besides the connection
  };
  const Case cases[] = {
      {"elastic", &servers->es, "es.search", Json{{"index", "rz_hang_docs"}, {"size", 10}}},
      {"redis", &servers->redis, "redis.scan", Json{{"pattern", "rz:*"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto host = start_host(3000);
    Json page = c.page;
    page["connId"] = add_conn(*host, c.kind, c.server->port, "");
    Json first = host->call(c.method, page);
    ASSERT_TRUE(first.contains("result")) << to_text(first);
    c.server->pause();
    const auto hung = Clock::now();
    host->send(Json("page"), c.method, page);
    Json answer = host->answer(Json("page"), 30s);
    EXPECT_EQ(code_of(answer), "timeout") << to_text(answer);
    EXPECT_LT(Clock::now() - hung, 10s);
    c.server->resume();
    host->close_input();
    EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
  }
}

// A Redis script that loops for ever keeps its server busy for every client
// until it is killed: cancelling it in its tab, or a stop signal while it
// runs, leaves the server answering PING.
TEST_F(HungServer, ARedisScriptLoopEndsOnCancelAndAtAStop) {
  const std::string loop = "EVAL_RO \"while true do end\" 0";
  for (const bool at_stop : {false, true}) {
    SCOPED_TRACE(at_stop ? "stop signal" : "cancel");
    auto host = start_host();
    const std::string conn = add_conn(*host, "redis", servers->redis.port, "");
    host->send(Json("loop"), "run", Json{{"connId", conn}, {"stmt", loop}, {"tabId", "t"}});
    std::this_thread::sleep_for(2s);
    const auto asked = Clock::now();
    if (at_stop) {
      host->signal(SIGTERM);
    } else {
      testing::result_of(host->call("cancel", Json{{"tabId", "t"}}));
    }
    Json answer = host->answer(Json("loop"), 20s);
    EXPECT_EQ(code_of(answer), "cancelled") << to_text(answer);
    EXPECT_LT(Clock::now() - asked, 10s);
    if (at_stop) {
      EXPECT_EQ(host->wait_exit(20s), 0) << host->error_text();
    } else {
      Json ping = host->call("run", Json{{"connId", conn}, {"stmt", "PING"}});
      EXPECT_EQ(ping["result"]["results"][0]["text"], "PONG") << to_text(ping);
    }
    EXPECT_TRUE(within(10s, [] { return servers->redis.ping() == "PONG"; }))
        << "the server is still busy with the script";
  }
}

}  // namespace
}  // namespace rz
