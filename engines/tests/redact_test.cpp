// Statement redaction per engine kind: values, numbers, secrets in comments
// and in URL query strings.
#include "engines/redact.h"

#include <gtest/gtest.h>

namespace rz {
namespace {

// Rows are filled by position, and `in` and `want` share a type, so swapping the two strings still
// compiles and only shows as a failing row.
struct Case {
  // Picks the quoting and comment rules: a double-quoted word is a value in the MySql rows
  // ("secret" becomes ?) but a name that stays in the Postgres ones.
  EngineKind kind;
  const char* in;
  // The whole output, compared exactly, spacing included: the Redis row "SET  a   b\r\nGET a\n"
  // must give "SET a ?\nGET a", with runs of spaces joined, CRLF cut to LF and the last line end
  // dropped.
  const char* want;
};

TEST(RedactTest, Table) {
  using E = EngineKind;
  // Rows pin what must survive as well as what must go: NULL, TRUE, $1 and the 5 in limit(5) stay.
  // The minus sign differs by engine: -5 gives -? in MySql, while -4.5e3 gives a bare ? in Mongo.
  // An unclosed quote takes the rest of the text with it, so 'unclosed, 5 is one ?.
  const Case cases[] = {
      // MySQL
      {E::MySql, "SELECT * FROM t WHERE name = 'x' AND id IN (1, 2)",
       "SELECT * FROM t WHERE name = ? AND id IN (?, ?)"},
      {E::MySql, "SELECT `pw` FROM u WHERE a = \"secret\" AND b = -5",
       "SELECT `pw` FROM u WHERE a = ? AND b = -?"},
      {E::MySql, "SELECT 1 -- password is hunter2", "SELECT ? -- ?"},
      {E::MySql, "SELECT 1 # token=abc", "SELECT ? # ?"},
      {E::MySql, "SELECT /*+ INDEX(t i) */ x /* key: s3cr3t */ FROM t",
       "SELECT /*+ ? */ x /* ? */ FROM t"},
      {E::MySql, "CREATE USER bob IDENTIFIED BY 'pa''ss'", "CREATE USER bob IDENTIFIED BY ?"},
      {E::MySql, "INSERT INTO t VALUES (X'ff', 0x1F, 1.5e3, NULL, TRUE)",
       "INSERT INTO t VALUES (?, ?, ?, NULL, TRUE)"},
      {E::MySql, "SELECT 'https://h/p?token=abc'", "SELECT ?"},
      {E::MySql, "SELECT 'unclosed, 5", "SELECT ?"},
      {E::MySql, "--\nSELECT 1", "--\nSELECT ?"},
      // PostgreSQL
      {E::Postgres, "SELECT \"Name\" FROM t WHERE v = E'a\\'b' AND h = X'ff'",
       "SELECT \"Name\" FROM t WHERE v = ? AND h = ?"},
      {E::Postgres, "CREATE FUNCTION f() RETURNS int AS $$ SELECT 42 $$ LANGUAGE sql",
       "CREATE FUNCTION f() RETURNS int AS ? LANGUAGE sql"},
      {E::Postgres, "ALTER ROLE app PASSWORD 'pw' /* rotate: old=pw0 */",
       "ALTER ROLE app PASSWORD ? /* ? */"},
      {E::Postgres, "SELECT $1, U&'x', N'y', B'101', 7::int", "SELECT $1, ?, ?, ?, ?::int"},
      {E::Postgres, "SELECT 'https://x/?api_key=k' -- url?token=t", "SELECT ? -- ?"},
      // Redis
      {E::Redis, "SET user:1 secretvalue EX 60", "SET user:1 ? ? ?"},
      {E::Redis, "AUTH admin s3cret", "AUTH ? ?"},
      {E::Redis, "config set maxmemory 100", "config ? ? ?"},
      {E::Redis, "GET k", "GET k"},
      {E::Redis, "   ", "   "},
      {E::Redis, "HSET h \"two words\" v", "HSET h ? ?"},
      {E::Redis, "SET  a   b\r\nGET a\n", "SET a ?\nGET a"},
      {E::Redis, "HELLO 3 AUTH default pw", "HELLO ? ? ? ?"},
      // Elasticsearch
      {E::Elastic, "GET /idx/_search", "GET /idx/_search"},
      {E::Elastic, "GET /idx/_search?q=user:bob&api_key=abc&pretty",
       "GET /idx/_search?q=?&api_key=?&pretty"},
      {E::Elastic, "  post /_sql?format=txt", "  post /_sql?format=?"},
      {E::Elastic, "{\"password\": \"x\"}", "{\"password\": ?}"},
      {E::Elastic, "{\"size\": 10}", "{\"size\": ?}"},
      {E::Elastic, "10,", "10,"},
      {E::Elastic, "POST /i/_doc\n{\"a\": [1, 2]}\n", "POST /i/_doc\n{\"a\": [?, ?]}"},
      // MongoDB
      {E::Mongo, "db.users.find({name: 'ann', age: 30}).limit(5)",
       "db.users.find({name: ?, age: ?}).limit(5)"},
      {E::Mongo, "{ 'tags': ['a', 'b'] }", "{ 'tags': [?, ?] }"},
      {E::Mongo, "{x: /ab+c/i}", "{x: ?}"},
      {E::Mongo, "{n: -4.5e3}", "{n: ?}"},
      {E::Mongo, "{ok: true}", "{ok: true}"},
      {E::Mongo, "{_id: ObjectId('64b0')}", "{_id: ObjectId(?)}"},
      {E::Mongo, "{s: 'it\\'s', k: 'open", "{s: ?, k: ?"},
      {E::Mongo, "{u: 'mongodb://u:pw@h/?authSource=admin'}", "{u: ?}"},
  };
  for (const auto& c : cases) {
    // Every row fails at this same line, so the message carries the engine and the input to tell
    // them apart; EXPECT lets the remaining rows run.
    EXPECT_EQ(redact_statement(c.kind, c.in), c.want) << engine_kind_text(c.kind) << ": " << c.in;
  }
  // The kinds are listed by hand, so a new one has to be added here as well as to the table.
  for (auto k : {E::MySql, E::Postgres, E::Redis, E::Mongo, E::Elastic}) {
    // Empty input must stay empty and not gain a placeholder.
    EXPECT_EQ(redact_statement(k, ""), "");
  }
}

}  // namespace
}  // namespace rz
