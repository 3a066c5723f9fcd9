// The key-value table: typed reads of stored texts (wrong types, trailing
// text, depth), the written forms (sorted sets and maps, field order),
// the Signed policy copy, deletes, and failures.
#include "core/runtime/kv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/tests/store_fixture.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

class KvTable : public testing::StoreFixture {
 protected:
  // Writes the text past kv_put, so a case can store what kv_put would never produce. The replace
  // lets a loop reuse one key. A failed ASSERT here ends this helper alone, and the calling test
  // runs on.
  void store_raw(std::string_view key, std::string_view text) {
    ASSERT_TRUE(store_->exec("INSERT OR REPLACE INTO kv (k, v) VALUES (?, ?)", {key, text}));
  }
  // Reads the stored text past kv_get, which shows the exact bytes a put wrote. The callback runs
  // for a row that is found, so a missing key leaves the answer empty.
  std::optional<std::string> raw(std::string_view key) {
    std::optional<std::string> out;
    EXPECT_TRUE(
        store_->exec("SELECT v FROM kv WHERE k = ?", {key}, [&](const SqlRow& row) -> Result<void> {
          out = row.text(0);
          return {};
        }));
    return out;
  }
  std::int64_t row_count() {
    // Starts at -1, which no count can equal, so a query that never delivers a row cannot pass for
    // an empty table.
    std::int64_t n = -1;
    EXPECT_TRUE(store_->exec("SELECT count(*) FROM kv", {}, [&](const SqlRow& row) -> Result<void> {
      n = row.integer(0).value_or(-1);
      return {};
    }));
    return n;
  }
};

// The value read as the named type, written back as JSON text for comparing.
template <typename T>
std::optional<std::string> read_as(LocalStore& store, std::string_view key) {
  auto value = kv_get<T>(store, key);
  if (!value) return std::nullopt;
  // Going back through Json gives every type one comparable form, and shows what the typed read
  // changed, such as a set's order and dropped duplicates.
  return to_text(Json(*value));
}

// Picks the template's type from a name at run time, so that a table of cases can hold the type as
// plain data.
std::optional<std::string> read_as(LocalStore& store, std::string_view key, std::string_view type) {
  if (type == "text") return read_as<std::string>(store, key);
  if (type == "bool") return read_as<bool>(store, key);
  if (type == "u64") return read_as<std::uint64_t>(store, key);
  if (type == "i64") return read_as<std::int64_t>(store, key);
  if (type == "set") return read_as<std::set<std::string>>(store, key);
  if (type == "map") return read_as<std::map<std::string, std::string>>(store, key);
  if (type == "json") return read_as<Json>(store, key);
  if (type == "signed") return read_as<Signed>(store, key);
  // The empty answer below equals what an "absent" case expects, so a mistyped type name has to
  // fail the test by itself.
  ADD_FAILURE() << "unknown type " << type;
  return std::nullopt;
}

// nested_arrays(2) is "[[]]". The cases use it on both sides of the depth limit: 128 levels are
// read, 129 read as absent.
std::string nested_arrays(int depth) {
  return std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST_F(KvTable, StoredTextsReadAsTheAskedTypeOrAbsent) {
  struct Case {
    std::string stored;
    const char* type;
    std::optional<std::string> want;
  };
  const std::optional<std::string> absent;
  // Reads convert nothing: 1 is no bool, and 1.0 is no u64 although it is whole. The integer
  // limits are tried at the last value that fits and the next one: 18446744073709551615 is read,
  // 18446744073709551616 is absent. A set comes back sorted without its duplicate and a map sorted
  // by key, while generic JSON keeps its members in the stored order, nested ones too.
  const Case cases[] = {
      {"true", "bool", "true"},
      {"true \t\r\n", "bool", "true"},
      {"true x", "bool", absent},
      {"true\f", "bool", absent},  // form feed is not a JSON blank
      {"true,", "bool", absent},
      {"1", "bool", absent},
      {"\"true\"", "bool", absent},
      {"not json", "text", absent},
      {"\"personal\"", "text", "\"personal\""},
      {"personal", "text", absent},
      {"7", "text", absent},
      {"-1", "u64", absent},
      {"1.0", "u64", absent},
      {"18446744073709551615", "u64", "18446744073709551615"},
      {"18446744073709551616", "u64", absent},
      {"-5", "i64", "-5"},
      {"9223372036854775807", "i64", "9223372036854775807"},
      {"9223372036854775808", "i64", absent},
      {"[\"b\",\"a\",\"b\"]", "set", "[\"a\",\"b\"]"},
      {"[\"b\",1]", "set", absent},
      {"{\"b\":\"2\",\"a\":\"1\"}", "set", absent},
      {"{\"b\":\"2\",\"a\":\"1\"}", "map", "{\"a\":\"1\",\"b\":\"2\"}"},
      {"{\"a\":1}", "map", absent},
      {"[\"a\"]", "map", absent},
      {"{\"z\":1,\"a\":{\"y\":2,\"b\":3}}", "json", "{\"z\":1,\"a\":{\"y\":2,\"b\":3}}"},
      {nested_arrays(128), "json", nested_arrays(128)},
      {nested_arrays(129), "json", absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored + " as " + c.type);
    store_raw("k", c.stored);
    EXPECT_EQ(read_as(*store_, "k", c.type), c.want);
    EXPECT_EQ(raw("k"), c.stored);  // a failed read leaves the text as it was
  }
  EXPECT_EQ(kv_get<bool>(*store_, "never written"), std::nullopt);
}

TEST_F(KvTable, SignedReadsObjectOrArrayAndRefusesBrokenForms) {
  const std::optional<std::string> absent;
  // Every accepted form below is written back as this one text: members in the order epoch, doc,
  // mac, with nothing extra.
  const std::string full = R"({"epoch":3,"doc":"d","mac":"m"})";
  struct Case {
    const char* what;
    std::string stored;
    std::optional<std::string> want;
  };
  // Unknown members are skipped, and an "epoch" inside the unknown "x" does not count as a repeat,
  // but a second "epoch" at the top refuses the whole value instead of letting either one win. The
  // array form goes by position, so it needs exactly three elements in field order.
  const Case cases[] = {
      {"object", full, full},
      {"members in another order", R"({"mac":"m","doc":"d","epoch":3})", full},
      {"array of three", R"([3,"d","m"])", full},
      {"extra member", R"({"epoch":3,"x":[1],"doc":"d","mac":"m"})", full},
      {"nested member with a known name", R"({"epoch":3,"doc":"d","mac":"m","x":{"epoch":1}})",
       full},
      {"missing mac", R"({"epoch":3,"doc":"d"})", absent},
      {"repeated epoch", R"({"epoch":3,"doc":"d","epoch":4,"mac":"m"})", absent},
      {"epoch as text", R"({"epoch":"3","doc":"d","mac":"m"})", absent},
      {"negative epoch", R"({"epoch":-3,"doc":"d","mac":"m"})", absent},
      {"fractional epoch", R"({"epoch":3.0,"doc":"d","mac":"m"})", absent},
      {"doc as object", R"({"epoch":3,"doc":{},"mac":"m"})", absent},
      {"array of two", R"([3,"d"])", absent},
      {"array of four", R"([3,"d","m","x"])", absent},
      {"array out of order", R"(["d",3,"m"])", absent},
      {"trailing text", full + "x", absent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store_raw("policysrv:w", c.stored);
    EXPECT_EQ(read_as(*store_, "policysrv:w", "signed"), c.want);
  }

  // The epoch is the largest 64-bit value, which a detour through a double would round. The doc is
  // itself JSON text and is stored as an escaped string, so it comes back character for character.
  ASSERT_TRUE(kv_put(*store_, "policysrv:w", Signed{18446744073709551615u, "{\"a\":1}", "m"}));
  EXPECT_EQ(raw("policysrv:w"), R"({"epoch":18446744073709551615,"doc":"{\"a\":1}","mac":"m"})");
  EXPECT_EQ(kv_get<Signed>(*store_, "policysrv:w"),
            (Signed{18446744073709551615u, "{\"a\":1}", "m"}));
}

TEST_F(KvTable, PutsWriteCompactCanonicalText) {
  ASSERT_TRUE(kv_put(*store_, "active_ws", std::string("personal")));
  ASSERT_TRUE(kv_put(*store_, "remote_enabled", true));
  ASSERT_TRUE(kv_put(*store_, "teamepoch:w", std::uint64_t{18446744073709551615u}));
  // Byte order: upper case before lower case before multi-byte UTF-8.
  ASSERT_TRUE(kv_put(*store_, "granted:w", std::set<std::string>{"b", "\xc3\xa9", "a", "B"}));
  // Map keys follow the same byte order: "D1" comes before "d1", and "d1" before "d2", whatever
  // order they were given in.
  ASSERT_TRUE(kv_put(*store_, "devices:w",
                     std::map<std::string, std::string>{{"d2", "x"}, {"D1", "y"}, {"d1", "z"}}));
  // Generic JSON is not sorted: "z" was added first and must be written first.
  Json generic = Json::object();
  generic["z"] = 1;
  generic["a"] = Json::array({1, "two"});
  ASSERT_TRUE(kv_put(*store_, "devkeys:w", generic));

  EXPECT_EQ(raw("active_ws"), "\"personal\"");
  EXPECT_EQ(raw("remote_enabled"), "true");
  EXPECT_EQ(raw("teamepoch:w"), "18446744073709551615");
  EXPECT_EQ(raw("granted:w"), "[\"B\",\"a\",\"b\",\"\xc3\xa9\"]");
  EXPECT_EQ(raw("devices:w"), R"({"D1":"y","d1":"z","d2":"x"})");
  EXPECT_EQ(raw("devkeys:w"), R"({"z":1,"a":[1,"two"]})");
  EXPECT_EQ(kv_get<std::set<std::string>>(*store_, "granted:w"),
            (std::set<std::string>{"b", "\xc3\xa9", "a", "B"}));

  // The second put replaces the value in the same row.
  const auto writes = store_->table_writes("kv");
  ASSERT_TRUE(kv_put(*store_, "active_ws", std::string("team1")));
  EXPECT_EQ(kv_get<std::string>(*store_, "active_ws"), "team1");
  // Six different keys were put above, so a seventh row would mean that the second put of
  // "active_ws" inserted instead of replacing.
  EXPECT_EQ(row_count(), 6);
  EXPECT_EQ(store_->table_writes("kv"), writes + 1);
  // A put of the value held leaves the row, and the table's count of
  // writes that readers keep what they read by, as they are.
  ASSERT_TRUE(kv_put(*store_, "active_ws", std::string("team1")));
  ASSERT_TRUE(kv_put(*store_, "devkeys:w", generic));
  EXPECT_EQ(store_->table_writes("kv"), writes + 1);
  EXPECT_EQ(raw("devkeys:w"), R"({"z":1,"a":[1,"two"]})");
}

TEST_F(KvTable, TextThatIsNotUtf8IsRefusedAndTheOldValueStays) {
  ASSERT_TRUE(kv_put(*store_, "k", std::string("old")));
  // The byte 0xff occurs nowhere in valid UTF-8, so this text has no JSON form to store.
  auto put = kv_put(*store_, "k", std::string("bad \xff byte"));
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().code, "bad_request");
  // rfind from position 0 can match at the start alone, which makes this a prefix test; the rest
  // of the message is left open.
  EXPECT_EQ(put.error().message.rfind("invalid data: ", 0), 0u) << put.error().message;
  EXPECT_EQ(kv_get<std::string>(*store_, "k"), "old");
}

TEST_F(KvTable, DeleteCountsRemovedRows) {
  // Deleting a key that is not there is a success with count 0, not an error; the repeat at the
  // end shows the same for a key already removed.
  EXPECT_EQ(kv_delete(*store_, "missing"), 0);
  ASSERT_TRUE(kv_put(*store_, "k", true));
  EXPECT_EQ(kv_delete(*store_, "k"), 1);
  EXPECT_EQ(kv_get<bool>(*store_, "k"), std::nullopt);
  EXPECT_EQ(kv_delete(*store_, "k"), 0);
}

// A record of another subsystem, read through its own from_json.
struct Theme {
  std::string name;
  int size = 0;
};
// kv_put finds this function through Theme's namespace, and the order of the members here is the
// order in the stored text.
void to_json(Json& j, const Theme& t) { j = Json{{"name", t.name}, {"size", t.size}}; }
// at() throws on a missing member and get_to on a value of another type, so the default size of 0
// never stands in for a member left out.
void from_json(const Json& j, Theme& t) {
  j.at("name").get_to(t.name);
  j.at("size").get_to(t.size);
}

TEST_F(KvTable, RecordsOfOtherSubsystemsGoThroughTheirJsonForms) {
  ASSERT_TRUE(kv_put(*store_, "prefs", Theme{"dark", 14}));
  EXPECT_EQ(raw("prefs"), R"({"name":"dark","size":14})");
  auto read = kv_get<Theme>(*store_, "prefs");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->name, "dark");
  EXPECT_EQ(read->size, 14);
  // from_json throws on these; the get answers absent instead.
  for (const char* stored : {R"({"name":"dark"})", R"({"name":1,"size":2})", "[]"}) {
    SCOPED_TRACE(stored);
    store_raw("prefs", stored);
    EXPECT_FALSE(kv_get<Theme>(*store_, "prefs").has_value());
  }
}

TEST_F(KvTable, StoreFailuresReadAbsentAndWriteAsStoreErrors) {
  // A value that is not text (here a BLOB) counts as a failed read.
  ASSERT_TRUE(store_->exec("INSERT INTO kv (k, v) VALUES ('blob', X'74727565')"));
  EXPECT_EQ(kv_get<bool>(*store_, "blob"), std::nullopt);

  // With the table gone every statement fails. A read cannot tell this from a missing key and
  // answers absent, while put and delete hand the database's own message on as a store error.
  ASSERT_TRUE(store_->exec("DROP TABLE kv"));
  EXPECT_EQ(kv_get<bool>(*store_, "k"), std::nullopt);
  auto put = kv_put(*store_, "k", true);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error(), store_error("no such table: kv"));
  auto del = kv_delete(*store_, "k");
  ASSERT_FALSE(del.has_value());
  EXPECT_EQ(del.error(), store_error("no such table: kv"));
}

}  // namespace
}  // namespace rz
