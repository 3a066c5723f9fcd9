// The Redis engine against the real server: connect (plain and TLS),
// command-line splitting, classification over the server's whole command
// table, runs compared with the real redis-cli, and the key browser.
#include <gtest/gtest.h>

#include <cstdio>

#include "engines/redis/cli.h"
#include "engines/redis/keys.h"
#include "engines/redis/redis_engine.h"
#include "engines/redis/tests/redis_test_support.h"

namespace rz {
namespace {

using testing::run;

// The port key picks which of the server's ports to use. With TlsMode::Prefer the plain port still
// connects, only unencrypted.
ConnectSpec redis_spec(const testing::Peers& peers, const std::string& port_key = "RZ_REDIS_PORT") {
  return testing::redis_engine_spec(peers, port_key, TlsMode::Prefer);
}

EnginePtr connect(const ConnectSpec& spec) { return testing::connect_redis_engine(spec); }

// Runs text as a script, with writes allowed unless the caller says otherwise, so that tests can
// set up their keys. A failure is recorded without ending the test and gives an empty vector;
// callers that use at(0) then get an exception instead of reading past the end.
std::vector<QueryResult> exec(const EnginePtr& e, const std::string& text, bool read_only = false) {
  RunOptions o;
  o.read_only = read_only;
  auto r = run(redis_execute(redis_state(e), "", text, o));
  EXPECT_TRUE(r) << text << ": " << r.error().fmt();
  return r ? *r : std::vector<QueryResult>{};
}

TEST(RedisCliTest, Splitting) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  };
  // The raw strings pass their backslashes on to the splitter. A quote inside a word is an
  // ordinary character, \x needs two hex digits or it yields just "x", and an unknown escape such
  // as \q drops its backslash. Single quotes know only \' and leave \n as two characters. A
  // vertical tab does not separate arguments, and a blank line gives none.
  const Case cases[] = {
      {R"(SET "a b" c)", {"SET", "a b", "c"}},
      {R"(SET a"b c)", {"SET", "a\"b", "c"}},
      {R"("\x41\x4a")", {"AJ"}},
      {R"("\x4")", {"x4"}},
      {R"("\x0g")", {"x0g"}},
      {R"('it\'s')", {"it's"}},
      {R"('a\nb')", {"a\\nb"}},
      {R"("" '')", {"", ""}},
      {"   ", {}},
      {"a\vb", {"a\vb"}},
      {R"("\"\\\q\n")", {"\"\\q\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_redis_cli(c.line).value(), c.args) << c.line;
  // After a closing quote only a separator or the end of the line may follow; here b comes
  // straight after it.
  EXPECT_EQ(split_redis_cli(R"("a"b)").error().fmt(),
            "parse error: closing quote must be followed by a space");
  EXPECT_EQ(split_redis_cli(R"("a)").error().message, "unbalanced quotes");
  EXPECT_EQ(split_redis_cli("'a").error().message, "unbalanced quotes");
}

TEST(RedisEngineTest, ConnectPlainAndTls) {
  RZ_REQUIRE_REDIS(peers);
  auto e = connect(redis_spec(peers));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->info.major, 7u);
  EXPECT_TRUE(e->info.caps.at("scan_type"));
  EXPECT_FALSE(e->info.tls.encrypted);

  auto tls = redis_spec(peers, "RZ_REDIS_TLS_PORT");
  tls.tls_mode = TlsMode::Require;
  // The test authority is no trusted root: the certificate is unknown until pinned.
  auto unknown = run(redis_engine_connect(tls, testing::test_runtime().blocking_executor()));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, EngineErrorKind::CertUnknown);
  // The pin is the fingerprint of the certificate this server presents, so the connection that was
  // just refused is now accepted, with "pinned" as the reason.
  tls.pinned_cert = testing::pem_file_fingerprint(peers.at("RZ_TLS_SERVER_CERT"));
  auto pinned = connect(tls);
  ASSERT_TRUE(pinned);
  EXPECT_TRUE(pinned->info.tls.encrypted);
  EXPECT_EQ(pinned->info.tls.verified, "pinned");
  EXPECT_EQ(exec(pinned, "PING").at(0).text, "PONG");

  // The pin is kept while the port leads to a different certificate. That must be told apart from
  // a certificate never seen before: CertChanged, not CertUnknown.
  auto other = tls;
  other.port = static_cast<std::uint16_t>(std::stoi(peers.at("RZ_REDIS_TLS_OTHER_PORT")));
  auto changed = run(redis_engine_connect(other, testing::test_runtime().blocking_executor()));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind, EngineErrorKind::CertChanged);

  auto plain_on_tls = redis_spec(peers, "RZ_REDIS_TLS_PORT");
  plain_on_tls.tls_mode = TlsMode::Disable;
  // A server waiting for a TLS handshake may never answer plain text, so the short limit bounds
  // the wait.
  plain_on_tls.timeout_ms = 500;
  EXPECT_FALSE(
      run(redis_engine_connect(plain_on_tls, testing::test_runtime().blocking_executor())));
}

TEST(RedisEngineTest, ServerFactsFromInfoOrHello) {
  // Builds a HELLO reply as RESP2 sends it: one flat array of names and values in turn. The loop
  // stops after the name "proto" because its value is an integer and has to be added separately.
  auto hello = [](const char* server, const char* mode) {
    std::vector<RespReply> items;
    for (const char* t : {"server", server, "version", "8.0.1", "proto"}) {
      items.push_back(RespReply::bulk(t));
    }
    items.push_back(RespReply::integer_reply(2));
    items.push_back(RespReply::bulk("mode"));
    items.push_back(RespReply::bulk(mode));
    return RespReply::array(std::move(items));
  };
  struct Case {
    std::string info;
    std::string version;
    bool multi_db;
    // Three states are needed: for a server that is not Valkey the capability is expected to be
    // absent, not false.
    std::optional<bool> valkey;
  };
  const Case cases[] = {
      {"# Server\r\nredis_version:7.2.4\r\nredis_mode:standalone\r\n", "7.2.4", true, {}},
      {"redis_version:7.2.4\nredis_mode:cluster\n", "7.2.4", false, {}},
      {redis_hello_info(hello("valkey", "standalone")), "8.0.1", true, true},
      {redis_hello_info(hello("valkey", "cluster")), "8.0.1", false, true},
      {redis_hello_info(hello("redis", "standalone")), "8.0.1", true, {}},
      {redis_hello_info(RespReply::error("ERR unknown command")), "unknown", true, {}},
  };
  for (const auto& c : cases) {
    // A HELLO reply is first turned into text of the INFO kind, so both sources go through the
    // same parser. Cluster mode turns multi_db off, as a cluster has only database 0. An error
    // reply leaves the version "unknown" and multi_db on.
    const ServerInfo info = redis_server_info(c.info, {});
    EXPECT_EQ(info.version, c.version) << c.info;
    EXPECT_EQ(info.caps.at("multi_db"), c.multi_db) << c.info;
    EXPECT_EQ(info.caps.contains("valkey") ? std::optional(info.caps.at("valkey")) : std::nullopt,
              c.valkey)
        << c.info;
    EXPECT_TRUE(info.caps.at("transactions"));
    EXPECT_FALSE(info.caps.at("structure"));
  }
}

// Fetches the server's own command list over a pooled connection. The lease is given back only
// after a successful exchange; otherwise it is dropped, which closes the connection instead of
// leaving it for the next user.
Task<EngineResult<RespReply>> command_table(std::shared_ptr<RedisEngine> state) {
  auto lease = co_await state->pool->get();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  std::vector<std::string> cmd{"COMMAND"};
  auto r = co_await lease->conn().roundtrip(std::move(cmd));
  if (r) std::move(*lease).give_back();
  co_return r;
}

TEST(RedisClassifyTest, RulesAndTheWholeCommandTable) {
  RZ_REQUIRE_REDIS(peers);
  auto e = connect(redis_spec(peers));
  ASSERT_TRUE(e);
  auto state = redis_state(e);
  // Folds a classification into one string: the reason the script counts as a write, "read" when
  // there is no reason, or "failed" when classifying itself went wrong, which also fails the test.
  const auto verdict = [&](const std::string& text) {
    auto c = run(classify_redis_script(state, text));
    EXPECT_TRUE(c) << text;
    return c ? c->reason.value_or("read") : "failed";
  };
  EXPECT_EQ(verdict("get k"), "read");
  EXPECT_EQ(verdict("SET k v"), "SET is a write command");
  EXPECT_EQ(verdict("FLUSHALL"), "FLUSHALL: modifies the keyspace");
  // For container commands the subcommand decides: CONFIG GET reads, while CONFIG SET and CONFIG
  // RESETSTAT do not. ACL LOG below even depends on its third word. Case does not matter.
  EXPECT_EQ(verdict("config get maxmemory"), "read");
  EXPECT_EQ(verdict("CONFIG SET maxmemory 1mb"), "CONFIG: CONFIG changes server configuration");
  EXPECT_EQ(verdict("CONFIG RESETSTAT"), "CONFIG: CONFIG changes server configuration");
  EXPECT_EQ(verdict("CLIENT LIST"), "read");
  EXPECT_EQ(verdict("CLIENT KILL ID 5"), "CLIENT: client administration");
  EXPECT_EQ(verdict("MEMORY PURGE"), "MEMORY: memory administration");
  EXPECT_EQ(verdict("MEMORY USAGE k"), "read");
  EXPECT_EQ(verdict("ACL LOG"), "read");
  EXPECT_EQ(verdict("ACL LOG RESET"), "ACL: ACL administration");
  EXPECT_EQ(verdict("SLOWLOG RESET"), "SLOWLOG: resets server statistics");
  EXPECT_EQ(verdict("SCRIPT FLUSH"), "SCRIPT: SCRIPT changes the script cache");
  EXPECT_EQ(verdict("FUNCTION FLUSH"), "FUNCTION: FUNCTION changes server functions");
  // The three escaped bytes are the UTF-8 form of an ellipsis. Without the STORE option this
  // command would only read.
  EXPECT_EQ(verdict("georadius k 0 0 1 km store dst"), "GEORADIUS \xE2\x80\xA6 STORE writes a key");
  EXPECT_EQ(verdict("SORT k"), "read");
  EXPECT_EQ(verdict("FOO bar"), "unknown command FOO; treated as a write");
  // Reasons are joined in script order, and only neighbouring repeats are merged: SET, SET gives
  // one reason, but SET, DEL, SET gives three. The comment line adds nothing.
  EXPECT_EQ(verdict("SET a 1\nSET b 2"), "SET is a write command");
  EXPECT_EQ(verdict("SET a 1\nDEL a\n# c\nSET b 2"),
            "SET is a write command; DEL is a write command; SET is a write command");
  EXPECT_EQ(run(classify_redis_script(state, "SET \"a b")).error().message, "unbalanced quotes");

  // Every command and subcommand the server flags as a write is a write.
  // SORT and the two GEORADIUS forms are flagged for their STORE option
  // only and are judged by it.
  auto table = run(command_table(state));
  ASSERT_TRUE(table && table->kind == RespReply::Kind::Array);
  std::size_t writes = 0;
  for (const auto& entry : table->elements) {
    const auto check = [&](const std::string& full) {
      std::string name = full;
      std::string line = name;
      // The server names a subcommand with a bar, such as "xgroup|create". It is typed with a
      // space, so line becomes "xgroup create", while name keeps "xgroup" for the exceptions
      // below.
      if (auto bar = name.find('|'); bar != std::string::npos) {
        line = name.substr(0, bar) + " " + name.substr(bar + 1);
        name = name.substr(0, bar);
      }
      if (name == "sort" || name == "georadius" || name == "georadiusbymember") return;
      ++writes;
      // The line has no arguments, so a write must be recognised from its name alone.
      EXPECT_NE(verdict(line), "read") << line;
    };
    const auto is_write = [](const RespReply& e) {
      // In a COMMAND entry, element 0 is the name, element 2 the list of flags and element 9 the
      // subcommands, which have the same layout as the entry itself.
      for (const auto& f : e.elements[2].elements) {
        if (f.text == "write") return true;
      }
      return false;
    };
    if (is_write(entry)) check(entry.elements[0].text);
    // Servers before Redis 7 send shorter entries without subcommands; the size check keeps
    // element 9 from being read there.
    if (entry.elements.size() > 9) {
      for (const auto& sub : entry.elements[9].elements) {
        if (is_write(sub)) check(sub.elements[0].text);
      }
    }
  }
  // Without this the test would also pass if no flag were ever recognised and the loop checked
  // nothing.
  EXPECT_GT(writes, 100u);
}

// Gives what the real redis-cli prints for a command in database 9. Its output goes to a pipe,
// where redis-cli would switch to raw text, so --no-raw is needed to get the numbered and quoted
// form. The shell splits args, so they must be plain words.
std::string redis_cli_output(const testing::Peers& peers, const std::string& args) {
  const std::string command = "REDISCLI_AUTH=" + peers.at("RZ_REDIS_PASSWORD") + " redis-cli -p " +
                              peers.at("RZ_REDIS_PORT") + " -n 9 --no-raw " + args;
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // Only the newline that ends the output is removed; the engine's text has none there.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(RedisRunTest, TextMatchesRedisCliAndSessionChangesSpendTheConnection) {
  RZ_REQUIRE_REDIS(peers);
  // The test flushes a database, so it must not overlap with others that use it. The key browser
  // test takes the lock of the same name.
  testing::PeerLock lock("redis-db9");
  auto e = connect(redis_spec(peers));
  ASSERT_TRUE(e);
  // The doubled backslashes leave escapes for the splitter to decode, not the C++ compiler. The
  // list has eleven items because redis-cli pads its item numbers once they reach two digits.
  exec(e,
       "FLUSHDB\nSET s \"a\\tb\\\"\\\\\\x01\"\nRPUSH l 1 2 3 4 5 6 7 8 9 10 11\n"
       "HSET h f v\nZADD z 1.5 m\nSET bin \"\\xff\\xfe\"");
  // Cases where the two renderings agree: ASCII text and binary bytes
  // without bell or backspace (text in other scripts we show as text).
  for (const std::string cmd : {"GET s", "LRANGE l 0 -1", "HGETALL h", "ZRANGE z 0 -1 WITHSCORES",
                                "GET nope", "LRANGE nope 0 -1", "STRLEN s", "GET bin", "PING"}) {
    auto r = exec(e, cmd);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, redis_cli_output(peers, cmd)) << cmd;
  }
  // An error reply is the run's error, not a result.
  EXPECT_EQ(run(redis_execute(redis_state(e), "", "HINCRBY h f 1", RunOptions{.read_only = false}))
                .error(),
            EngineError::query("ERR hash value is not an integer"));
  // A default RunOptions is read-only, so SET is refused; the call above had to switch that off to
  // reach the server.
  EXPECT_EQ(run(redis_execute(redis_state(e), "", "SET x 1", RunOptions{})).error().kind,
            EngineErrorKind::ReadOnly);

  // A run that selects another database never hands that connection on.
  auto state = redis_state(e);
  // Both lines belong to one run and share its connection, so the key lands in database 3. The
  // next run must not find it, which would happen if that connection were reused as it is.
  exec(e, "SELECT 3\nSET moved 1");
  EXPECT_EQ(exec(e, "EXISTS moved").at(0).text, "(integer) 0");
  // The clean-up has to select database 3 again, because every run starts from the engine's own
  // database.
  exec(e, "SELECT 3\nDEL moved");
}

TEST(RedisKeysTest, ScanPatternsAndEveryType) {
  RZ_REQUIRE_REDIS(peers);
  testing::PeerLock lock("redis-db9");
  auto e = connect(redis_spec(peers));
  ASSERT_TRUE(e);
  auto state = redis_state(e);
  // Eleven keys, the number the scan and the keyspace summary must report. Set members and hash
  // fields are added out of order so that the views below show them sorted, and the last stream
  // entry repeats a field.
  exec(e,
       "FLUSHDB\nSET str hello\nRPUSH list a b c d e f g h i j\nSADD set b a c\n"
       "HSET hash b 2 a 1 c 3\nZADD zset 1.5 m inf top\n"
       "XADD stream 1-1 f 1\nXADD stream 1-2 f 2\nXADD stream 1-3 f 3\nXADD stream 1-4 f 4\n"
       "XADD stream 1-5 f 5 f 6\nSET \"bin:\\xff\\x00\" 1\nSET user:1001:profile x\n"
       "SET user:1002:profile x\nSET user:1003:cart x\nSET \"weird key\" 1");

  auto page = run(redis_scan_page(e, "", " ", "", std::string(" Hash "), 0));
  // "0" both starts a SCAN and marks its end, so the loop must test it after a page and not
  // before. A page may hold more or fewer keys than the 5 asked for, hence only the sums are
  // compared, while total is the full key count on every page.
  std::uint64_t scanned = 0, seen = 0;
  std::string cursor = "0";
  do {
    auto p = run(redis_scan_page(e, "", cursor, "*", std::nullopt, 5));
    ASSERT_TRUE(p) << p.error().fmt();
    cursor = p->cursor;
    scanned += p->scanned;
    seen += p->keys.size();
    EXPECT_EQ(p->total, 11u);
  } while (cursor != "0");
  EXPECT_EQ(scanned, 11u);
  EXPECT_EQ(seen, 11u);
  auto bin = run(redis_scan_page(e, "", "0", "bin:*", std::nullopt, 1000));
  ASSERT_TRUE(bin);
  ASSERT_EQ(bin->keys.size(), 1u);
  // The byte 0xff is not valid UTF-8 and is shown as the three-byte replacement character. With
  // "bin:" and the NUL that makes 4 + 3 + 1 = 8 bytes, and the explicit length keeps the NUL.
  EXPECT_EQ(bin->keys[0].key, std::string("bin:\xEF\xBF\xBD\0", 8));
  EXPECT_EQ(bin->keys[0].type, "string");  // asked with the exact bytes
  EXPECT_EQ(run(redis_scan_page(e, "x", "0", "*", std::nullopt, 10)).error().message,
            "invalid redis db x");

  auto space = run(redis_keyspace(state, ""));
  ASSERT_TRUE(space);
  EXPECT_EQ((*space)["keys"], 11);
  // user:1001:profile and user:1002:profile fall together once the number becomes a star. No other
  // pattern here covers two keys, so this one comes first.
  EXPECT_EQ((*space)["patterns"][0]["pattern"], "user:*:profile");
  EXPECT_EQ((*space)["patterns"][0]["count"], 2);
  // A segment that looks like an identifier becomes a star: a UUID, a long mixed token or a
  // number. Eight hex letters such as deadbeef are kept as a word. Separators stay as written,
  // even when slash and colon are mixed or a segment is empty.
  EXPECT_EQ(key_pattern("login:3f2a9c1e-8b7d-4e6f-a1b2-c3d4e5f60718"), "login:*");
  EXPECT_EQ(key_pattern("cache:deadbeef"), "cache:deadbeef");
  EXPECT_EQ(key_pattern("token:AbCdEfGhIjKlMnOp12"), "token:*");
  EXPECT_EQ(key_pattern("a/b/42"), "a/b/*");
  EXPECT_EQ(key_pattern("a/b:42"), "a/b:*");
  EXPECT_EQ(key_pattern("user::7"), "user::*");

  // Reads a key's view as JSON text, so the order of the fields is checked as well. The size is
  // removed because memory use depends on the server.
  const auto view = [&](const std::string& key, std::uint64_t offset, std::uint64_t count) {
    auto v = run(redis_key_value(state, "", key, offset, count));
    EXPECT_TRUE(v) << key;
    Json j = v ? *v : Json();
    j.erase("size");
    return j.dump();
  };
  // A ttl of -2 is Redis's answer for a key that does not exist; -1, in the views below, means the
  // key has no expiry.
  EXPECT_EQ(view("missing", 0, 10),
            R"({"type":"none","ttl":-2,"total":0,"value":null,"offset":0,"truncated":false})");
  EXPECT_EQ(view("str", 0, 10),
            R"({"type":"string","ttl":-1,"total":5,"value":"hello","offset":0,"truncated":false})");
  // From offset 8 only two of the ten items are left, although five were asked for. The end was
  // reached, so truncated is false.
  EXPECT_EQ(
      view("list", 8, 5),
      R"({"type":"list","ttl":-1,"total":10,"value":["i","j"],"offset":8,"truncated":false})");
  EXPECT_EQ(
      view("set", 0, 10),
      R"({"type":"set","ttl":-1,"total":3,"value":["a","b","c"],"offset":0,"truncated":false})");
  EXPECT_EQ(
      view("hash", 0, 10),
      R"({"type":"hash","ttl":-1,"total":3,"value":[["a","1"],["b","2"],["c","3"]],"offset":0,"truncated":false})");
  // JSON has no number for infinity, so that score is given as the string "inf" while 1.5 stays a
  // number.
  EXPECT_EQ(
      view("zset", 0, 10),
      R"({"type":"zset","ttl":-1,"total":2,"value":[["m",1.5],["top","inf"]],"offset":0,"truncated":false})");
  // Skipping three entries leaves 1-4 and 1-5. The fields become a JSON object, so of the pairs f
  // 5 and f 6 only the last value remains.
  EXPECT_EQ(
      view("stream", 3, 2),
      R"({"type":"stream","ttl":-1,"total":5,"value":[{"id":"1-4","fields":{"f":"4"}},{"id":"1-5","fields":{"f":"6"}}],"offset":3,"truncated":false})");
  // An offset far past the end reads a bounded walk and answers nothing.
  EXPECT_EQ(
      view("stream", ~0ull, 10000),
      R"({"type":"stream","ttl":-1,"total":5,"value":[],"offset":18446744073709551615,"truncated":false})");
  // ~0ull is the largest unsigned 64-bit value and does not fit a signed index, which is what
  // Redis uses for lists. The view must return it unchanged as the offset, with no items.
  EXPECT_EQ(
      view("list", ~0ull, 0),
      R"({"type":"list","ttl":-1,"total":10,"value":[],"offset":18446744073709551615,"truncated":false})");
}

}  // namespace
}  // namespace rz
