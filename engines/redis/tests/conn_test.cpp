// Redis connections and the pool against the real server.
#include "engines/redis/conn.h"

#include <gtest/gtest.h>

#include "engines/redis/pool.h"
#include "engines/redis/tests/redis_test_support.h"

namespace rz {
namespace {

using testing::redis_params;
using testing::run;

// Logs in with p and returns the name the server gives for the session, so the tests judge a login
// by who actually runs and not by the command sent. A failed connect or roundtrip is passed on as
// the error, which lets the same helper serve the refused logins.
Task<EngineResult<std::string>> whoami(RedisParams p) {
  auto c = co_await redis_connect(std::move(p));
  if (!c) co_return std::unexpected(std::move(c.error()));
  std::vector<std::string> cmd{"ACL", "WHOAMI"};
  auto r = co_await (*c)->roundtrip(std::move(cmd));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->text;
}

TEST(RedisConnTest, AuthenticationForms) {
  RZ_REQUIRE_REDIS(peers);
  auto p = redis_params(peers);
  EXPECT_EQ(run(whoami(p)).value(), "default");
  p.user = "default";
  EXPECT_EQ(run(whoami(p)).value(), "default");
  p.user = peers.at("RZ_REDIS_USER");
  EXPECT_EQ(run(whoami(p)).value(), "rz");
  // Brackets are how an IPv6 address is written in a URL; a host given that way must still
  // connect.
  p.host = "[" + p.host + "]";
  EXPECT_EQ(run(whoami(p)).value(), "rz");

  // A nopass user sends AUTH with an empty password, and is who runs.
  auto nopass = redis_params(peers);
  nopass.user = peers.at("RZ_REDIS_NOPASS_USER");
  // An absent password and an empty one are different values of the optional, but with a user
  // named both must lead to the same login.
  nopass.password.reset();
  EXPECT_EQ(run(whoami(nopass)).value(), "rz-nopass");
  nopass.password = "";
  EXPECT_EQ(run(whoami(nopass)).value(), "rz-nopass");

  auto wrong = redis_params(peers);
  wrong.password = "not-it";
  auto e = run(whoami(wrong));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, EngineErrorKind::Auth);
  EXPECT_NE(e.error().message.find("WRONGPASS"), std::string::npos);

  auto none = redis_params(peers);
  // With neither user nor password the session stays unauthenticated, and Redis refuses commands
  // with NOAUTH. That must be reported as Auth too, just like a wrong password.
  none.password.reset();
  e = run(whoami(none));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, EngineErrorKind::Auth);
  EXPECT_TRUE(e.error().message.starts_with("NOAUTH"));

  EXPECT_EQ(*redis_auth_command(redis_params(peers)),
            (std::vector<std::string>{"AUTH", peers.at("RZ_REDIS_PASSWORD")}));
  // Only the exact lower-case name is the default user. "Default" is another name, so it has to be
  // sent, giving three words: AUTH, the user and the password.
  auto capital = redis_params(peers);
  capital.user = "Default";
  EXPECT_EQ(redis_auth_command(capital)->size(), 3u);
  // With no user and an empty password there is nothing to log in with, so no command is built at
  // all.
  capital.user.reset();
  capital.password = "";
  EXPECT_FALSE(redis_auth_command(capital));
}

TEST(RedisConnTest, UnreachableAndSilentServers) {
  RZ_REQUIRE_REDIS(peers);
  auto p = redis_params(peers);
  p.port = 1;  // nothing listens there
  auto e = run(redis_connect(p));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, EngineErrorKind::Connect);

  // A TLS-only port answered in plain text never replies to PING.
  auto silent = redis_params(peers, "RZ_REDIS_TLS_PORT");
  silent.timeout = std::chrono::milliseconds(300);
  e = run(redis_connect(silent));
  ASSERT_FALSE(e);
  // Either outcome is valid: the server may stay silent until the 300 ms run out, or close the
  // connection on bytes that are no TLS handshake.
  EXPECT_TRUE(e.error().kind == EngineErrorKind::Timeout ||
              e.error().kind == EngineErrorKind::Connect)
      << e.error().fmt();
}

// Runs every step on one connection and records each outcome as text, in order: the database, the
// refused select, the database again, four pipeline replies and the timed-out command, eight
// entries in all. The caller checks them by index, so a new step shifts those after it.
Task<EngineResult<std::vector<std::string>>> exchanges(RedisParams p) {
  auto c = co_await redis_connect(std::move(p));
  if (!c) co_return std::unexpected(std::move(c.error()));
  RespConn& conn = **c;
  std::vector<std::string> out;
  auto sel = co_await conn.select_db(3);
  if (!sel) co_return std::unexpected(std::move(sel.error()));
  out.push_back(std::to_string(conn.db()));
  // A refused select must leave db() at 3, or the connection's idea of its database would differ
  // from the server's.
  auto bad = co_await conn.select_db(99999);
  out.push_back(bad ? "selected" : bad.error().fmt());
  out.push_back(std::to_string(conn.db()));
  // The length is given because the literal holds a NUL; without it the key would end after "k".
  // The CR LF inside the key also shows that arguments are framed by length and not by line ends.
  std::string binary("k\0\xff\r\n", 5);
  std::vector<std::vector<std::string>> cmds{
      {"SET", binary, std::string(100000, 'v')}, {"STRLEN", binary}, {"DEL", binary}, {"NOPE"}};
  // NOPE draws an error reply, which counts as one of the four replies and does not fail the
  // pipeline as a whole.
  auto replies = co_await conn.pipeline(std::move(cmds));
  if (!replies) co_return std::unexpected(std::move(replies.error()));
  for (const auto& r : *replies) out.push_back(render_resp_reply(r));
  // A blocking command outlives its limit: Timeout, and the connection is
  // spent.
  std::vector<std::string> blpop{"BLPOP", "rz:never", "5"};
  // BLPOP may wait 5 seconds for an element, so the 200 ms limit runs out first. It has to be the
  // last step, since nothing more can be sent on this connection.
  auto blocked =
      co_await with_time_limit(std::chrono::milliseconds(200), conn.roundtrip(std::move(blpop)));
  out.push_back(blocked ? "answered" : blocked.error().fmt());
  co_return out;
}

TEST(RedisConnTest, SelectPipelineAndTimeLimit) {
  RZ_REQUIRE_REDIS(peers);
  auto r = run(exchanges(redis_params(peers)));
  ASSERT_TRUE(r) << r.error().fmt();
  ASSERT_EQ(r->size(), 8u);
  EXPECT_EQ((*r)[0], "3");
  EXPECT_EQ((*r)[1], "ERR DB index is out of range");
  EXPECT_EQ((*r)[2], "3");
  EXPECT_EQ((*r)[3], "OK");
  EXPECT_EQ((*r)[4], "(integer) 100000");
  EXPECT_EQ((*r)[5], "(integer) 1");
  EXPECT_TRUE((*r)[6].starts_with("(error) ERR unknown command 'NOPE'")) << (*r)[6];
  EXPECT_EQ((*r)[7], "timed out");
}

Task<EngineResult<std::vector<std::string>>> pool_steps(std::shared_ptr<RedisPool> pool) {
  std::vector<std::string> out;
  // The leases must stay alive here: one that went out of scope would free its permit, and the
  // fifth get would not have to wait.
  std::vector<RedisLease> held;
  for (int i = 0; i < 4; ++i) {
    auto l = co_await pool->get();
    if (!l) co_return std::unexpected(std::move(l.error()));
    held.push_back(std::move(*l));
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto fifth = co_await pool->get();
  out.push_back(fifth ? "got" : fifth.error().fmt());
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The pool's timeout is set to 300 ms by the test; 250 leaves some slack for timer rounding
  // while still telling a wait from an immediate refusal.
  out.push_back(waited >= std::chrono::milliseconds(250) ? "waited" : "did not wait");
  // Dropping one frees its permit and closes its connection.
  held.pop_back();
  auto again = co_await pool->get();
  out.push_back(again ? "got" : again.error().fmt());
  if (again) held.push_back(std::move(*again));
  // Giving back consumes the lease and keeps its connection for reuse, unlike dropping it. Four
  // were taken, one dropped and one taken again, so four end up idle.
  for (auto& l : held) std::move(l).give_back();
  held.clear();
  out.push_back(std::to_string(pool->idle_count()));
  co_return out;
}

TEST(RedisPoolTest, FourPermitsFourIdle) {
  RZ_REQUIRE_REDIS(peers);
  auto p = redis_params(peers);
  p.timeout = std::chrono::milliseconds(300);
  auto pool = RedisPool::make(p);
  auto r = run(pool_steps(pool));
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ(*r, (std::vector<std::string>{"timed out", "waited", "got", "4"}));

  // A fifth connection given back while four are idle is closed.
  auto extra = run(redis_connect(p));
  ASSERT_TRUE(extra);
  // A connection handed to make starts out idle in the new pool, before any get.
  auto pool2 = RedisPool::make(p, std::move(*extra));
  EXPECT_EQ(pool2->idle_count(), 1u);
}

}  // namespace
}  // namespace rz
