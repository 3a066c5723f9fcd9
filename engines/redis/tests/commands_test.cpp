// The command table the Redis verdicts and write estimates read: every
// command it names keeps, with no flags from the server, the verdict for a
// person and for an agent and the key places of its writes.
#include "engines/redis/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engines/redis/redis_engine.h"
#include "engines/redis/tests/redis_test_support.h"

namespace rz {
namespace {

using testing::run;

// An engine that never asks the server for command flags, so that only
// the built-in rules and the table judge.
std::shared_ptr<RedisEngine> offline_engine() {
  // The engine is built directly rather than through a connect helper, so these checks need no
  // running Redis server, unlike the agent read tests.
  auto e = std::make_shared<RedisEngine>();
  // This is cleared before the pointer is handed out, so no judgement can be made with it still
  // on. Left on, a verdict could follow the flags of whichever server answered, and a command with
  // a wrong or absent table entry could still appear to be judged correctly.
  e->command_info_enabled = false;
  return e;
}

// Flattens a judgement into one string so that a fixture row can be compared with a plain equality
// check. The command is judged as a bare name with no arguments, which matters for commands whose
// subcommands differ: SCRIPT alone is judged to change the script cache, while the agent read
// tests expect a person's SCRIPT EXISTS with a hash to be a read.
std::string verdict(const std::shared_ptr<RedisEngine>& e, const std::string& name, Caller c) {
  // The name is the entire script text. It holds no line break, so exactly one judged line is
  // expected back.
  auto v = run(judge_redis_lines(e, name, c));
  // The error test comes first because the size may be asked only of a result that holds a value.
  // The size test then makes the index below valid. "failed" matches no expected text in the
  // fixture, so an error or a wrong number of judgements shows up as an ordinary mismatch on that
  // row instead of ending the run.
  if (!v || v->size() != 1) return "failed";
  // A judgement without a reason means the line counts as a read. A reason is present only when
  // something holds the line back, and its exact wording is what the fixture compares.
  return (*v)[0].reason.value_or("read");
}

// The places (from 1) of the keys redis_write_keys finds in
// `name 1 2 k3 ... k9`: the two numbers serve the counted forms.
std::string key_places(const std::string& name) {
  // The name takes index 0, so an index into this list is also the argument's place counted from
  // 1. The "1" at place 1 is the key count for LMPOP and ZMPOP, which gives one key at place 2.
  // The "2" at place 2 is the count for EVAL, FCALL, BLMPOP and BZMPOP, which gives keys at places
  // 3 and 4.
  std::vector<std::string> args{name, "1", "2"};
  // Starting at 3 keeps each label equal to its index: k3 lands at index 3 and k9 at index 9. All
  // ten entries therefore differ, which the search by value below depends on; two equal arguments
  // would make one key report two places.
  for (int i = 3; i <= 9; ++i) args.push_back("k" + std::to_string(i));
  std::string out;
  // Places are written in the order the keys are returned, without sorting or removing repeats, so
  // a change of order or a key reported twice also fails the comparison. A command with no write
  // keys skips the loop and leaves the string empty.
  for (const auto& k : redis_write_keys(args)) {
    // The search starts at 1 because the command's name is never a key place.
    for (std::size_t i = 1; i < args.size(); ++i) {
      // The comma goes in only once something has been written, so there is none at the front. For
      // BLMPOP the keys k3 and k4 add "3" and then ",4", which gives "3,4".
      if (args[i] == k) out += (out.empty() ? "" : ",") + std::to_string(i);
    }
  }
  return out;
}

// One row of expectations for a command, held as literals so that the whole fixture can be
// constexpr. The helpers return std::string, so comparing their results with these pointers
// compares the text and not the addresses.
struct Known {
  const char* name;
  // The expected verdict for a person: either "read" or the full reason, word for word. Rewording
  // a reason in the engine means changing the rows that carry it.
  const char* person;
  // The expected verdict for an agent. It departs from the person's in two groups of rows:
  // commands that change the connection's session, such as SELECT and MULTI, and the read-only
  // script forms EVAL_RO, EVALSHA_RO and FCALL_RO. Both groups are reads for a person.
  const char* agent;
  // Expected output of key_places, comma separated without spaces; an empty string means that no
  // write key is found. MSET has "1,3,5,7,9" because its keys alternate with values, and BLPOP
  // stops at 8 because its last argument is the timeout.
  const char* keys;
};

// The verdict and the key places are separate expectations, and neither can be worked out from the
// other. TOUCH is a read yet lists all nine places, while XGROUP, XREADGROUP, PFCOUNT and FLUSHALL
// are held back as writes yet list none. Commands with a source and a destination vary too:
// RENAME, COPY and LMOVE list only place 1, BITOP lists place 2 after its operation, and MIGRATE
// lists place 3. A command added to the engine's table needs a row here, and a row here needs a
// table entry.
constexpr Known kKnown[] = {
    {"SET", "SET is a write command", "SET is a write command", "1"},
    {"SETNX", "SETNX is a write command", "SETNX is a write command", "1"},
    {"SETEX", "SETEX is a write command", "SETEX is a write command", "1"},
    {"PSETEX", "PSETEX is a write command", "PSETEX is a write command", "1"},
    {"MSET", "MSET is a write command", "MSET is a write command", "1,3,5,7,9"},
    {"MSETNX", "MSETNX is a write command", "MSETNX is a write command", "1,3,5,7,9"},
    {"APPEND", "APPEND is a write command", "APPEND is a write command", "1"},
    {"SETRANGE", "SETRANGE is a write command", "SETRANGE is a write command", "1"},
    {"INCR", "INCR is a write command", "INCR is a write command", "1"},
    {"INCRBY", "INCRBY is a write command", "INCRBY is a write command", "1"},
    {"INCRBYFLOAT", "INCRBYFLOAT is a write command", "INCRBYFLOAT is a write command", "1"},
    {"DECR", "DECR is a write command", "DECR is a write command", "1"},
    {"DECRBY", "DECRBY is a write command", "DECRBY is a write command", "1"},
    {"GETSET", "GETSET is a write command", "GETSET is a write command", "1"},
    {"GETDEL", "GETDEL is a write command", "GETDEL is a write command", "1"},
    {"GETEX", "GETEX is a write command", "GETEX is a write command", "1"},
    {"DEL", "DEL is a write command", "DEL is a write command", "1,2,3,4,5,6,7,8,9"},
    {"UNLINK", "UNLINK is a write command", "UNLINK is a write command", "1,2,3,4,5,6,7,8,9"},
    {"EXPIRE", "EXPIRE is a write command", "EXPIRE is a write command", "1"},
    {"EXPIREAT", "EXPIREAT is a write command", "EXPIREAT is a write command", "1"},
    {"PEXPIRE", "PEXPIRE is a write command", "PEXPIRE is a write command", "1"},
    {"PEXPIREAT", "PEXPIREAT is a write command", "PEXPIREAT is a write command", "1"},
    {"PERSIST", "PERSIST is a write command", "PERSIST is a write command", "1"},
    {"RENAME", "RENAME is a write command", "RENAME is a write command", "1"},
    {"RENAMENX", "RENAMENX is a write command", "RENAMENX is a write command", "1"},
    {"MOVE", "MOVE: modifies the keyspace", "MOVE: modifies the keyspace", "1"},
    {"COPY", "COPY is a write command", "COPY is a write command", "1"},
    {"RESTORE", "RESTORE: modifies the keyspace", "RESTORE: modifies the keyspace", "1"},
    {"HSET", "HSET is a write command", "HSET is a write command", "1"},
    {"HSETNX", "HSETNX is a write command", "HSETNX is a write command", "1"},
    {"HMSET", "HMSET is a write command", "HMSET is a write command", "1"},
    {"HDEL", "HDEL is a write command", "HDEL is a write command", "1"},
    {"HINCRBY", "HINCRBY is a write command", "HINCRBY is a write command", "1"},
    {"HINCRBYFLOAT", "HINCRBYFLOAT is a write command", "HINCRBYFLOAT is a write command", "1"},
    {"HEXPIRE", "HEXPIRE is a write command", "HEXPIRE is a write command", "1"},
    {"HPEXPIRE", "HPEXPIRE is a write command", "HPEXPIRE is a write command", "1"},
    {"HEXPIREAT", "HEXPIREAT is a write command", "HEXPIREAT is a write command", "1"},
    {"HPEXPIREAT", "HPEXPIREAT is a write command", "HPEXPIREAT is a write command", "1"},
    {"HPERSIST", "HPERSIST is a write command", "HPERSIST is a write command", "1"},
    {"HGETDEL", "HGETDEL is a write command", "HGETDEL is a write command", "1"},
    {"HGETEX", "HGETEX is a write command", "HGETEX is a write command", "1"},
    {"HSETEX", "HSETEX is a write command", "HSETEX is a write command", "1"},
    {"LPUSH", "LPUSH is a write command", "LPUSH is a write command", "1"},
    {"LPUSHX", "LPUSHX is a write command", "LPUSHX is a write command", "1"},
    {"RPUSH", "RPUSH is a write command", "RPUSH is a write command", "1"},
    {"RPUSHX", "RPUSHX is a write command", "RPUSHX is a write command", "1"},
    {"LPOP", "LPOP is a write command", "LPOP is a write command", "1"},
    {"RPOP", "RPOP is a write command", "RPOP is a write command", "1"},
    {"LSET", "LSET is a write command", "LSET is a write command", "1"},
    {"LREM", "LREM is a write command", "LREM is a write command", "1"},
    {"LTRIM", "LTRIM is a write command", "LTRIM is a write command", "1"},
    {"LINSERT", "LINSERT is a write command", "LINSERT is a write command", "1"},
    {"LMOVE", "LMOVE is a write command", "LMOVE is a write command", "1"},
    {"BLMOVE", "BLMOVE is a write command", "BLMOVE is a write command", "1"},
    {"RPOPLPUSH", "RPOPLPUSH is a write command", "RPOPLPUSH is a write command", "1"},
    {"BRPOPLPUSH", "BRPOPLPUSH is a write command", "BRPOPLPUSH is a write command", "1"},
    {"BLPOP", "BLPOP is a write command", "BLPOP is a write command", "1,2,3,4,5,6,7,8"},
    {"BRPOP", "BRPOP is a write command", "BRPOP is a write command", "1,2,3,4,5,6,7,8"},
    {"LMPOP", "LMPOP is a write command", "LMPOP is a write command", "2"},
    {"BLMPOP", "BLMPOP is a write command", "BLMPOP is a write command", "3,4"},
    {"SADD", "SADD is a write command", "SADD is a write command", "1"},
    {"SREM", "SREM is a write command", "SREM is a write command", "1"},
    {"SPOP", "SPOP is a write command", "SPOP is a write command", "1"},
    {"SMOVE", "SMOVE is a write command", "SMOVE is a write command", "1"},
    {"SINTERSTORE", "SINTERSTORE is a write command", "SINTERSTORE is a write command", "1"},
    {"SUNIONSTORE", "SUNIONSTORE is a write command", "SUNIONSTORE is a write command", "1"},
    {"SDIFFSTORE", "SDIFFSTORE is a write command", "SDIFFSTORE is a write command", "1"},
    {"ZADD", "ZADD is a write command", "ZADD is a write command", "1"},
    {"ZINCRBY", "ZINCRBY is a write command", "ZINCRBY is a write command", "1"},
    {"ZREM", "ZREM is a write command", "ZREM is a write command", "1"},
    {"ZREMRANGEBYSCORE", "ZREMRANGEBYSCORE is a write command",
     "ZREMRANGEBYSCORE is a write command", "1"},
    {"ZREMRANGEBYRANK", "ZREMRANGEBYRANK is a write command", "ZREMRANGEBYRANK is a write command",
     "1"},
    {"ZREMRANGEBYLEX", "ZREMRANGEBYLEX is a write command", "ZREMRANGEBYLEX is a write command",
     "1"},
    {"ZPOPMIN", "ZPOPMIN is a write command", "ZPOPMIN is a write command", "1"},
    {"ZPOPMAX", "ZPOPMAX is a write command", "ZPOPMAX is a write command", "1"},
    {"BZPOPMIN", "BZPOPMIN is a write command", "BZPOPMIN is a write command", "1,2,3,4,5,6,7,8"},
    {"BZPOPMAX", "BZPOPMAX is a write command", "BZPOPMAX is a write command", "1,2,3,4,5,6,7,8"},
    {"ZMPOP", "ZMPOP is a write command", "ZMPOP is a write command", "2"},
    {"BZMPOP", "BZMPOP is a write command", "BZMPOP is a write command", "3,4"},
    {"ZUNIONSTORE", "ZUNIONSTORE is a write command", "ZUNIONSTORE is a write command", "1"},
    {"ZINTERSTORE", "ZINTERSTORE is a write command", "ZINTERSTORE is a write command", "1"},
    {"ZDIFFSTORE", "ZDIFFSTORE is a write command", "ZDIFFSTORE is a write command", "1"},
    {"ZRANGESTORE", "ZRANGESTORE is a write command", "ZRANGESTORE is a write command", "1"},
    {"XADD", "XADD is a write command", "XADD is a write command", "1"},
    {"XDEL", "XDEL is a write command", "XDEL is a write command", "1"},
    {"XTRIM", "XTRIM is a write command", "XTRIM is a write command", "1"},
    {"XGROUP", "XGROUP is a write command", "XGROUP is a write command", ""},
    {"XACK", "XACK is a write command", "XACK is a write command", "1"},
    {"XCLAIM", "XCLAIM is a write command", "XCLAIM is a write command", "1"},
    {"XAUTOCLAIM", "XAUTOCLAIM is a write command", "XAUTOCLAIM is a write command", "1"},
    {"XREADGROUP", "XREADGROUP is a write command", "XREADGROUP is a write command", ""},
    {"XSETID", "XSETID is a write command", "XSETID is a write command", "1"},
    {"PFADD", "PFADD is a write command", "PFADD is a write command", "1"},
    {"PFCOUNT", "PFCOUNT: may rewrite the HyperLogLog it counts (its cached cardinality)",
     "PFCOUNT: may rewrite the HyperLogLog it counts (its cached cardinality)", ""},
    {"PFMERGE", "PFMERGE is a write command", "PFMERGE is a write command", "1"},
    {"GEOADD", "GEOADD is a write command", "GEOADD is a write command", "1"},
    {"GEOSEARCHSTORE", "GEOSEARCHSTORE is a write command", "GEOSEARCHSTORE is a write command",
     "1"},
    {"SETBIT", "SETBIT is a write command", "SETBIT is a write command", "1"},
    {"BITOP", "BITOP is a write command", "BITOP is a write command", "2"},
    {"BITFIELD", "BITFIELD is a write command", "BITFIELD is a write command", "1"},
    {"FLUSHALL", "FLUSHALL: modifies the keyspace", "FLUSHALL: modifies the keyspace", ""},
    {"FLUSHDB", "FLUSHDB: modifies the keyspace", "FLUSHDB: modifies the keyspace", ""},
    {"SWAPDB", "SWAPDB: modifies the keyspace", "SWAPDB: modifies the keyspace", ""},
    {"EVAL", "EVAL: scripts may write", "EVAL: scripts may write", "3,4"},
    {"EVALSHA", "EVALSHA: scripts may write", "EVALSHA: scripts may write", "3,4"},
    {"FCALL", "FCALL: scripts may write", "FCALL: scripts may write", "3,4"},
    {"GET", "read", "read", ""},
    {"MGET", "read", "read", ""},
    {"GETRANGE", "read", "read", ""},
    {"SUBSTR", "read", "read", ""},
    {"STRLEN", "read", "read", ""},
    {"LCS", "read", "read", ""},
    {"EXISTS", "read", "read", ""},
    {"TYPE", "read", "read", ""},
    {"TTL", "read", "read", ""},
    {"PTTL", "read", "read", ""},
    {"EXPIRETIME", "read", "read", ""},
    {"PEXPIRETIME", "read", "read", ""},
    {"KEYS", "read", "read", ""},
    {"SCAN", "read", "read", ""},
    {"RANDOMKEY", "read", "read", ""},
    {"DBSIZE", "read", "read", ""},
    {"HGET", "read", "read", ""},
    {"HMGET", "read", "read", ""},
    {"HGETALL", "read", "read", ""},
    {"HKEYS", "read", "read", ""},
    {"HVALS", "read", "read", ""},
    {"HLEN", "read", "read", ""},
    {"HEXISTS", "read", "read", ""},
    {"HSTRLEN", "read", "read", ""},
    {"HSCAN", "read", "read", ""},
    {"HRANDFIELD", "read", "read", ""},
    {"HTTL", "read", "read", ""},
    {"HPTTL", "read", "read", ""},
    {"LRANGE", "read", "read", ""},
    {"LINDEX", "read", "read", ""},
    {"LLEN", "read", "read", ""},
    {"LPOS", "read", "read", ""},
    {"SMEMBERS", "read", "read", ""},
    {"SISMEMBER", "read", "read", ""},
    {"SMISMEMBER", "read", "read", ""},
    {"SCARD", "read", "read", ""},
    {"SRANDMEMBER", "read", "read", ""},
    {"SINTER", "read", "read", ""},
    {"SUNION", "read", "read", ""},
    {"SDIFF", "read", "read", ""},
    {"SSCAN", "read", "read", ""},
    {"SINTERCARD", "read", "read", ""},
    {"ZRANGE", "read", "read", ""},
    {"ZRANGEBYSCORE", "read", "read", ""},
    {"ZRANGEBYLEX", "read", "read", ""},
    {"ZREVRANGE", "read", "read", ""},
    {"ZREVRANGEBYSCORE", "read", "read", ""},
    {"ZREVRANGEBYLEX", "read", "read", ""},
    {"ZRANK", "read", "read", ""},
    {"ZREVRANK", "read", "read", ""},
    {"ZSCORE", "read", "read", ""},
    {"ZMSCORE", "read", "read", ""},
    {"ZCARD", "read", "read", ""},
    {"ZCOUNT", "read", "read", ""},
    {"ZLEXCOUNT", "read", "read", ""},
    {"ZSCAN", "read", "read", ""},
    {"ZRANDMEMBER", "read", "read", ""},
    {"ZUNION", "read", "read", ""},
    {"ZINTER", "read", "read", ""},
    {"ZDIFF", "read", "read", ""},
    {"ZINTERCARD", "read", "read", ""},
    {"XRANGE", "read", "read", ""},
    {"XREVRANGE", "read", "read", ""},
    {"XLEN", "read", "read", ""},
    {"XREAD", "read", "read", ""},
    {"XINFO", "read", "read", ""},
    {"XPENDING", "read", "read", ""},
    {"GEOPOS", "read", "read", ""},
    {"GEODIST", "read", "read", ""},
    {"GEOHASH", "read", "read", ""},
    {"GEOSEARCH", "read", "read", ""},
    {"GEORADIUS_RO", "read", "read", ""},
    {"GEORADIUSBYMEMBER_RO", "read", "read", ""},
    {"GETBIT", "read", "read", ""},
    {"BITCOUNT", "read", "read", ""},
    {"BITPOS", "read", "read", ""},
    {"BITFIELD_RO", "read", "read", ""},
    {"SORT_RO", "read", "read", ""},
    {"OBJECT", "read", "read", ""},
    {"MEMORY", "read", "read", ""},
    {"INFO", "read", "read", ""},
    {"PING", "read", "read", ""},
    {"ECHO", "read", "read", ""},
    {"TIME", "read", "read", ""},
    {"LASTSAVE", "read", "read", ""},
    {"COMMAND", "read", "read", ""},
    {"CLIENT", "read", "read", ""},
    {"CONFIG", "CONFIG: CONFIG changes server configuration",
     "CONFIG: CONFIG changes server configuration", ""},
    {"SLOWLOG", "read", "read", ""},
    {"LATENCY", "read", "read", ""},
    {"SELECT", "read", "SELECT changes the connection's session", ""},
    {"AUTH", "read", "AUTH changes the connection's session", ""},
    {"DUMP", "read", "read", ""},
    {"TOUCH", "read", "read", "1,2,3,4,5,6,7,8,9"},
    {"WAIT", "read", "read", ""},
    {"MULTI", "read", "MULTI changes the connection's session", ""},
    {"EXEC", "read", "EXEC changes the connection's session", ""},
    {"DISCARD", "read", "DISCARD changes the connection's session", ""},
    {"WATCH", "read", "WATCH changes the connection's session", ""},
    {"UNWATCH", "read", "UNWATCH changes the connection's session", ""},
    {"ROLE", "read", "read", ""},
    {"LOLWUT", "read", "read", ""},
    {"EVAL_RO", "read",
     "EVAL_RO: an agent's script runs code of unknown effect, which waits for a person", ""},
    {"EVALSHA_RO", "read",
     "EVALSHA_RO: an agent's script runs code of unknown effect, which waits for a person", ""},
    {"FCALL_RO", "read",
     "FCALL_RO: an agent's script runs code of unknown effect, which waits for a person", ""},
    {"READONLY", "read", "READONLY changes the connection's session", ""},
    {"READWRITE", "read", "READWRITE changes the connection's session", ""},
    {"ACL", "ACL: ACL administration", "ACL: ACL administration", ""},
    {"CLUSTER", "CLUSTER: cluster administration", "CLUSTER: cluster administration", ""},
    {"MODULE", "MODULE: module administration", "MODULE: module administration", ""},
    {"FUNCTION", "FUNCTION: FUNCTION changes server functions",
     "FUNCTION: FUNCTION changes server functions", ""},
    {"SCRIPT", "SCRIPT: SCRIPT changes the script cache", "SCRIPT: SCRIPT changes the script cache",
     ""},
    {"QUIT", "read", "QUIT changes the connection's session", ""},
    {"HELLO", "read", "HELLO changes the connection's session", ""},
    {"RESTORE-ASKING", "RESTORE-ASKING: modifies the keyspace",
     "RESTORE-ASKING: modifies the keyspace", "1"},
    {"SORT", "read", "read", ""},
    {"GEORADIUS", "read", "read", ""},
    {"GEORADIUSBYMEMBER", "read", "read", ""},
    {"MIGRATE", "MIGRATE: modifies the keyspace", "MIGRATE: modifies the keyspace", "3"},
};

// Works in two passes. The first runs each fixture row through the engine and collects the names;
// the second walks the engine's own table against those names. Together they catch a changed
// verdict, a changed key place, and a command present on one side only.
TEST(RedisCommandTable, EveryKnownCommandKeepsItsVerdictAndKeyPlaces) {
  // One engine serves all the rows, since the only thing that changes from call to call is the
  // command name and the caller.
  auto e = offline_engine();
  std::set<std::string> fixture;
  // The checks inside are EXPECT and not ASSERT, so one bad row does not hide the rest, and each
  // prints the command's name because the loop gives no other clue to which row failed.
  for (const auto& k : kKnown) {
    fixture.insert(k.name);
    EXPECT_EQ(verdict(e, k.name, Caller::person), k.person) << k.name;
    EXPECT_EQ(verdict(e, k.name, Caller::agent), k.agent) << k.name;
    // This goes straight to redis_write_keys and involves neither the engine nor a caller, so one
    // expectation per row is enough.
    EXPECT_EQ(key_places(k.name), k.keys) << k.name;
  }
  // Each command stands in the table once, and none outside the fixture.
  std::set<std::string> table;
  for (const auto& c : redis_commands()) {
    // The second member of insert's result is false when the name was already in the set, which is
    // how a command listed twice in the table is caught. The copy into std::string gives the set a
    // key of its own type.
    EXPECT_TRUE(table.insert(std::string(c.name)).second) << c.name;
    // Looks for table entries that have no fixture row. Without it, a command could be added to
    // the table with no expected verdict stated anywhere in this test.
    EXPECT_TRUE(fixture.contains(std::string(c.name))) << c.name;
  }
  // The loop has shown that every table name is in the fixture, so equal sizes leave no room for a
  // fixture name that the table lacks. With a fixture of A, B and C and a table of A and B, the
  // loop would pass and only this line would fail, 2 against 3.
  EXPECT_EQ(table.size(), fixture.size());
  // A name the table does not know is judged as a write, so an unrecognised command is held back
  // instead of being let through as a read. With server flags turned off there is nothing else to
  // consult, so this is the plain fallback.
  EXPECT_EQ(verdict(e, "NOSUCHCOMMAND", Caller::person),
            "unknown command NOSUCHCOMMAND; treated as a write");
  // Being treated as a write does not give an unknown command any key places: its argument layout
  // is not known, so no argument is taken for a key.
  EXPECT_EQ(key_places("NOSUCHCOMMAND"), "");
}

}  // namespace
}  // namespace rz
