// Agent conversation rows: what a load makes of missing or damaged rows, and
// what a save replaces, keeps and never touches.
#include "core/records/chats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/tests/store_fixture.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

// Adds a direct look at the table, so that tests can tell what was stored from what load_chat
// makes of it: NULL and "[]" in api_history both load as an empty list.
class ChatRecords : public testing::StoreFixture {
 protected:
  // One column of the tab's row; NULL as "NULL".
  std::string column(std::string_view tab, std::string_view name) {
    // The callback runs only for a row that was found, so this text remains when the tab has none.
    std::string out = "<no row>";
    // A column name can't be bound as a parameter, so it is joined into the statement; the tab id
    // is bound.
    const std::string sql = "SELECT " + std::string(name) + " FROM chats WHERE tab_id = ?";
    // EXPECT and not ASSERT, which can't be used in a function that returns a value.
    EXPECT_TRUE(store_->exec(sql, {tab}, [&](const SqlRow& row) -> Result<void> {
      // Integers are tried first, so a pinned of 1 comes back as "1" and can be compared like the
      // text columns.
      if (auto n = row.integer(0))
        out = std::to_string(*n);
      else
        out = row.text(0).value_or("NULL");
      return {};
    }));
    return out;
  }
};

// What load_chat answers both for a tab without a row and for a row it can't read; the caller
// can't tell the two apart.
void expect_empty(const ChatContent& c) {
  EXPECT_TRUE(c.data.empty());
  EXPECT_EQ(c.session_id, std::nullopt);
  EXPECT_TRUE(c.api_history.empty());
}

TEST_F(ChatRecords, MissingAndDamagedRowsLoadAsEmptyLists) {
  expect_empty(load_chat(*store_, "ask:personal:none"));

  struct Case {
    const char* what;
    // Both are SQL literals with their own quotes, pasted into the statement, so that a case can
    // also give NULL or a blob.
    const char* data_sql;
    const char* history_sql;
    // Damage stays within its column: a bad data column gives 0 items while the history beside it
    // keeps its 2, and the other way round.
    std::size_t data_items, history_items;
  };
  const Case cases[] = {
      {"data is an object", "'{\"a\":1}'", "'[1,2]'", 0, 2},
      {"data is not JSON", "'[1,'", "'[1]'", 0, 1},
      {"history is not an array", "'[1]'", "'\"x\"'", 1, 0},
      {"history is NULL", "'[1, 2] '", "NULL", 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case replaces the row of the previous one, so nothing carries over.
    ASSERT_TRUE(store_->exec(std::string("INSERT OR REPLACE INTO chats (tab_id, data, session_id, "
                                         "api_history) VALUES ('t', ") +
                             c.data_sql + ", 's1', " + c.history_sql + ")"));
    const ChatContent loaded = load_chat(*store_, "t");
    EXPECT_EQ(loaded.data.size(), c.data_items);
    EXPECT_EQ(loaded.session_id, "s1");
    EXPECT_EQ(loaded.api_history.size(), c.history_items);
  }

  // Data that is not text is a failed read: nothing of the row is answered.
  ASSERT_TRUE(
      store_->exec("INSERT INTO chats (tab_id, data, session_id, api_history) VALUES ('b', "
                   "X'5B5D', 's', '[]')"));
  // Unlike the cases above, where "s1" survives a damaged list, the session id is lost here as
  // well.
  expect_empty(load_chat(*store_, "b"));
}

// The reading for code that saves over the row refuses every damage the
// lenient load passes over, so that nothing is saved over it.
TEST_F(ChatRecords, ADamagedRowIsAnErrorForCodeThatSavesOverIt) {
  // A missing row is no error: there is nothing a later save could destroy.
  auto missing = read_chat(*store_, "none");
  ASSERT_TRUE(missing);
  expect_empty(*missing);

  struct Case {
    const char* what;
    const char* data_sql;
    const char* history_sql;
    // NULL history counts as readable, being a row that was never given one. The readable cases
    // all hold one data item, which the size check below relies on.
    bool readable;
  };
  const Case cases[] = {
      {"a whole row", "'[1]'", "'[1,2]'", true},
      {"history is NULL", "'[1]'", "NULL", true},
      {"data is an object", "'{\"a\":1}'", "'[1,2]'", false},
      {"data is not JSON", "'[1,'", "'[1]'", false},
      {"data is not text", "X'5B5D'", "'[]'", false},
      {"history is not an array", "'[1]'", "'\"x\"'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store_->exec(std::string("INSERT OR REPLACE INTO chats (tab_id, data, session_id, "
                                         "api_history, auth_identity) VALUES ('t', ") +
                             c.data_sql + ", 's1', " + c.history_sql + ", 'login')"));
    auto read = read_chat(*store_, "t");
    ASSERT_EQ(read.has_value(), c.readable);
    if (read) {
      EXPECT_EQ(read->data.size(), 1u);
      EXPECT_EQ(read->session_id, "s1");
      EXPECT_EQ(read->auth_identity, "login");
    } else {
      // Only this part of the message is fixed, and it is the same whichever column is damaged.
      EXPECT_NE(read.error().message.find("is not a JSON array"), std::string::npos);
    }
  }
}

TEST_F(ChatRecords, SavesReplaceGivenValuesAndKeepTheRest) {
  const std::vector<Json> first = {Json{{"role", "user"}, {"text", "hi"}}};
  const std::vector<Json> history = {Json{{"role", "user"}}, Json{{"role", "assistant"}}};
  save_chat(*store_, "t", first, std::string("s1"), &history);
  const std::string created = column("t", "created_at");
  // The first save creates the row and gives both columns the same time.
  EXPECT_EQ(column("t", "updated_at"), created);
  EXPECT_EQ(column("t", "data"), R"([{"role":"user","text":"hi"}])");

  // The agent's own columns are set behind save_chat's back.
  ASSERT_TRUE(store_->exec(
      "UPDATE chats SET title = 'T', pinned = 1, archived = 1, model = 'm', model_ref = 'r', "
      "auth_identity = 'a' WHERE tab_id = 't'"));

  // Without the pause both saves could fall in the same millisecond, and the strict comparison of
  // updated_at below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));  // a later millisecond
  const std::vector<Json> second = {Json("one"), Json("two")};
  // Data is always replaced, while nullopt and a null history mean "leave as it is", not "clear".
  save_chat(*store_, "t", second, std::nullopt, nullptr);
  ChatContent loaded = load_chat(*store_, "t");
  EXPECT_EQ(loaded.data, second);
  EXPECT_EQ(loaded.session_id, "s1");
  EXPECT_EQ(loaded.api_history, history);
  EXPECT_EQ(column("t", "created_at"), created);
  EXPECT_GT(column("t", "updated_at"), created);
  // A save that replaced the whole row, instead of updating its own columns, would put these six
  // back to their defaults.
  for (const auto& [name, value] :
       std::vector<std::pair<const char*, const char*>>{{"title", "T"},
                                                        {"pinned", "1"},
                                                        {"archived", "1"},
                                                        {"model", "m"},
                                                        {"model_ref", "r"},
                                                        {"auth_identity", "a"}}) {
    EXPECT_EQ(column("t", name), value) << name;
  }

  const std::vector<Json> none;
  // A pointer to an empty list clears the history, where a null pointer would have kept its two
  // items. The raw column is checked below because NULL would load as empty too.
  save_chat(*store_, "t", {}, std::string("s2"), &none);
  loaded = load_chat(*store_, "t");
  EXPECT_TRUE(loaded.data.empty());
  EXPECT_EQ(loaded.session_id, "s2");
  EXPECT_EQ(column("t", "api_history"), "[]");
  EXPECT_EQ(column("t", "data"), "[]");
}

// With no earlier row there is nothing to keep, so parts not given stay NULL.
TEST_F(ChatRecords, NewRowWithoutOptionalPartsUsesColumnDefaults) {
  save_chat(*store_, "n", {Json(1)}, std::nullopt, nullptr);
  EXPECT_EQ(column("n", "session_id"), "NULL");
  EXPECT_EQ(column("n", "api_history"), "NULL");
  EXPECT_EQ(column("n", "pinned"), "0");
  EXPECT_EQ(column("n", "title"), "NULL");
  const ChatContent loaded = load_chat(*store_, "n");
  EXPECT_EQ(loaded.data, std::vector<Json>{Json(1)});
  EXPECT_TRUE(loaded.api_history.empty());
}

TEST_F(ChatRecords, StoreFailuresAreDropped) {
  // Without its table every chat statement fails, though the connection itself stays open.
  ASSERT_TRUE(store_->exec("DROP TABLE chats"));
  save_chat(*store_, "t", {Json(1)}, std::string("s"), nullptr);  // must not throw or abort
  expect_empty(load_chat(*store_, "t"));
  // Code that saves over the row is told.
  EXPECT_FALSE(read_chat(*store_, "t"));
  // The connection is still fine for everyone else.
  EXPECT_TRUE(store_->exec("SELECT 1").has_value());
}

}  // namespace
}  // namespace rz
