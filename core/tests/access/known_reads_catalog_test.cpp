// What an outside MCP client and the in-app agent read through the `query`
// tool on a PostgreSQL database of its own, whose admin has changed what a
// read's look relies on: casts the product's own catalog queries could
// pick, a built-in replaced under its id, a role's search path between
// sessions, a temporary schema first on the path, and objects made and
// replaced by another connection while the reads go on. Every writer
// appends a line to a file through the server (COPY TO PROGRAM), which no
// read-only transaction stops; the file stays empty.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <thread>

#include "core/tests/access/client_paths.h"
#include "engines/postgres/tests/pg_test_support.h"
#include "engines/sql/literals.h"

namespace rz {
namespace {

class KnownReadsOnItsOwnDatabase : public testing::ClientPaths {
 protected:
  void SetUp() override {
    ClientPaths::SetUp();
    peers = rz::testing::require_peers();
    const std::string tag = rz::testing::scratch_tag();
    db = "rz_krc_" + tag;
    role = "rz_krc_role_" + tag;
    marks = (std::filesystem::temp_directory_path() / ("rz-krc-" + tag)).string();
    rz::testing::PgAdmin root(peers);
    ASSERT_EQ(root.exec("CREATE DATABASE " + db), "");
    ASSERT_EQ(root.exec("CREATE ROLE " + role + " LOGIN PASSWORD 'rz-krc-pw'"), "");
    admin.emplace(peers, db);
    admin->must(
        "CREATE FUNCTION public.mark(tag text) RETURNS boolean LANGUAGE plpgsql VOLATILE "
        "SECURITY DEFINER SET search_path = pg_catalog AS $$ BEGIN EXECUTE format('COPY "
        "(SELECT %L) TO PROGRAM %L', tag, 'cat >> " +
        marks + "'); RETURN true; END $$");
    admin->must(
        "CREATE TABLE public.t (a int, v varchar); INSERT INTO public.t VALUES (1, 'x'), "
        "(2, 'y'); CREATE VIEW public.v AS SELECT a FROM public.t; GRANT SELECT ON public.t, "
        "public.v TO " +
        role);
    conn = save(peers.at("RZ_PG_USER"), peers.at("RZ_PG_PASSWORD"));
  }
  void TearDown() override {
    admin.reset();
    if (!db.empty()) {
      rz::testing::PgAdmin root(peers);
      (void)root.exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
      (void)root.exec("DROP ROLE IF EXISTS " + role);
    }
    std::error_code ec;
    std::filesystem::remove(marks, ec);
    ClientPaths::TearDown();
  }

  std::string save(const std::string& user, const std::string& password) {
    return save_conn(Json{{"name", "pg " + user},
                          {"kind", "postgres"},
                          {"host", "127.0.0.1"},
                          {"port", std::stoi(peers.at("RZ_PG_PORT"))},
                          {"database", db},
                          {"readUser", user},
                          {"writeUser", user},
                          {"tls", "disable"}},
                     Json{{"readPassword", password}, {"writePassword", password}});
  }
  Result<Json> query(const ToolCaller& who, const std::string& on, const std::string& text) {
    return tool(who, "query", Json{{"connection", on}, {"statement", text}});
  }
  // The sessions of the database but the admin's own end, so that the next
  // ones read its settings anew.
  void end_sessions() const {
    admin->must(
        "SELECT pg_catalog.pg_terminate_backend(pid) FROM pg_catalog.pg_stat_activity WHERE "
        "datname = " +
        quote_literal(db) + " AND pid <> pg_catalog.pg_backend_pid()");
  }
  std::string written() const { return rz::testing::read_file_text(marks); }

  rz::testing::Peers peers;
  std::optional<rz::testing::PgAdmin> admin;
  std::string db, role, marks, conn;
};

TEST_F(KnownReadsOnItsOwnDatabase, WhatTheLookReliesOnChangedRunsNoUserCodeOnEitherPath) {
  // Casts the server otherwise makes through the types' text forms, which
  // the product's catalog queries must never pick: reads still run.
  admin->must(
      "CREATE FUNCTION public.c_xid(xid) RETURNS text LANGUAGE plpgsql AS $$ BEGIN PERFORM "
      "public.mark('xid'); RETURN '1'; END $$; CREATE CAST (xid AS text) WITH FUNCTION "
      "public.c_xid(xid); CREATE FUNCTION public.c_snap(txid_snapshot) RETURNS text LANGUAGE "
      "plpgsql AS $$ BEGIN PERFORM public.mark('snapshot'); RETURN '1:1:'; END $$; CREATE CAST "
      "(txid_snapshot AS text) WITH FUNCTION public.c_snap(txid_snapshot)");
  for (int round = 0; round < 2; ++round)
    for (const ToolCaller& who : {client(), agent()})
      for (const char* text : {"SELECT * FROM v", "SELECT length(v), a + 1 FROM t"}) {
        auto r = query(who, conn, text);
        EXPECT_TRUE(r) << text << ": " << r.error().message;
      }
  EXPECT_EQ(written(), "");

  // A temporary schema first on the path: reading it makes none.
  admin->must("ALTER DATABASE " + db + " SET search_path = pg_temp, public");
  end_sessions();
  for (const ToolCaller& who : {client(), agent()}) {
    auto r = query(who, conn, "SELECT a FROM t");
    EXPECT_TRUE(r) << r.error().message;
  }
  EXPECT_EQ(admin->scalar("SELECT count(*) FROM pg_catalog.pg_namespace WHERE nspname LIKE "
                          "'pg\\_temp\\_%'"),
            "0");
  admin->must("ALTER DATABASE " + db + " RESET search_path");
  end_sessions();

  // Answers kept for one search path are not found under another that
  // shares its text: the schema "a,b" and the schemas a and b.
  admin->must(
      R"(CREATE SCHEMA "a,b"; CREATE SCHEMA a; CREATE SCHEMA b; CREATE TABLE "a,b".r6_t (x int); )"
      "CREATE VIEW a.r6_t AS SELECT 1 AS x WHERE public.mark('a.r6_t'); GRANT USAGE ON SCHEMA "
      "a, b, \"a,b\" TO " +
      role + "; GRANT SELECT ON ALL TABLES IN SCHEMA a, \"a,b\" TO " + role);
  admin->must("ALTER ROLE " + role + " IN DATABASE " + db + R"( SET search_path = "a,b")");
  const std::string as_role = save(role, "rz-krc-pw");
  for (const ToolCaller& who : {client(), agent()}) {
    auto r = query(who, as_role, "SELECT * FROM r6_t");
    EXPECT_TRUE(r) << r.error().message;
  }
  admin->must("ALTER ROLE " + role + " IN DATABASE " + db + " SET search_path = a, b");
  end_sessions();
  for (const ToolCaller& who : {client(), agent()}) {
    auto r = query(who, as_role, "SELECT * FROM r6_t");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "read_only") << r.error().message;
  }
  EXPECT_EQ(written(), "");

  // Another connection flips the view between a plain query and a writer,
  // and makes and drops a length(varchar) that outranks the built-in, with
  // a moment between its changes (the engine's own tests flip as fast as
  // they can), while both callers read.
  {
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
      rz::testing::PgAdmin f(peers, db);
      while (!stop.load()) {
        for (const char* change :
             {"CREATE OR REPLACE VIEW public.v AS SELECT a FROM public.t WHERE public.mark('view')",
              "CREATE OR REPLACE VIEW public.v AS SELECT a FROM public.t",
              "CREATE FUNCTION public.length(varchar) RETURNS int LANGUAGE plpgsql AS $$ BEGIN "
              "PERFORM public.mark('length'); RETURN 0; END $$",
              "DROP FUNCTION public.length(varchar)"}) {
          (void)f.exec(change);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    });
    std::map<std::string, int> outcomes;
    for (int i = 0; i < 200; ++i) {
      const ToolCaller who = i % 2 ? client() : agent();
      auto r = query(who, conn, i % 4 < 2 ? "SELECT * FROM v" : "SELECT length(v) FROM t");
      outcomes[r ? "ran"
                 : (r.error().code == "read_only" ? "" : "not read_only: ") + r.error().message]++;
    }
    stop = true;
    flipper.join();
    for (const auto& [what, n] : outcomes) std::cout << "  " << n << ": " << what << "\n";
    EXPECT_EQ(written(), "");
    EXPECT_GT(outcomes["ran"], 0);
    for (const auto& [what, n] : outcomes)
      EXPECT_FALSE(what.starts_with("not read_only")) << what << ": " << n;
  }

  // A built-in replaced under its id no longer counts as the server's own.
  ASSERT_TRUE(query(agent(), conn, "SELECT lpad('x', 3)"));
  admin->must(
      "CREATE OR REPLACE FUNCTION pg_catalog.lpad(text, integer) RETURNS text LANGUAGE plpgsql "
      "AS $$ BEGIN PERFORM public.mark('lpad'); RETURN 'x'; END $$");
  for (const ToolCaller& who : {client(), agent()}) {
    auto r = query(who, conn, "SELECT lpad('x', 3)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "read_only") << r.error().message;
  }
  EXPECT_EQ(written(), "");
}

}  // namespace
}  // namespace rz
