// The local store: schema and column migrations, refusals while opening, and
// the rules of the one-statement runner (failures leave the connection
// usable, counts, binding, locking, durability across a killed process).
#include "core/runtime/store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

namespace rz {
namespace {

namespace fs = std::filesystem;

class StoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "rz-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::shared_ptr<LocalStore> open_at(const fs::path& dir) {
    auto store = LocalStore::open(dir);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().debug());
    return store ? *store : nullptr;
  }

  fs::path root_;
};

std::vector<std::string> column_names(LocalStore& store, std::string_view table) {
  std::vector<std::string> names;
  auto ran = store.exec("SELECT name FROM pragma_table_info(?)", {table},
                        [&](const SqlRow& row) -> Result<void> {
                          names.push_back(row.text(0).value_or("?"));
                          return {};
                        });
  EXPECT_TRUE(ran.has_value());
  return names;
}

// Every schema object with its CREATE text, in creation order.
std::vector<std::string> schema_dump(LocalStore& store) {
  std::vector<std::string> out;
  auto ran = store.exec(
      "SELECT type || ' ' || name || ' ' || coalesce(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_autoindex%' ORDER BY rowid",
      {}, [&](const SqlRow& row) -> Result<void> {
        out.push_back(row.text(0).value_or("?"));
        return {};
      });
  EXPECT_TRUE(ran.has_value());
  return out;
}

std::optional<std::string> first_text(LocalStore& store, std::string_view sql) {
  std::optional<std::string> out;
  auto ran = store.exec(sql, {}, [&](const SqlRow& row) -> Result<void> {
    if (!out) out = row.text(0);
    return {};
  });
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().debug());
  return out;
}

std::optional<std::int64_t> first_integer(LocalStore& store, std::string_view sql) {
  std::optional<std::int64_t> out;
  auto ran = store.exec(sql, {}, [&](const SqlRow& row) -> Result<void> {
    if (!out) out = row.integer(0);
    return {};
  });
  EXPECT_TRUE(ran.has_value()) << (ran ? "" : ran.error().debug());
  return out;
}

// Builds a file the way an older version left it, straight through SQLite.
void write_old_file(const fs::path& dir, std::string_view sql) {
  fs::create_directories(dir);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / LocalStore::kFileName).c_str(), &raw), SQLITE_OK);
  SqliteDb db(raw);
  char* message = nullptr;
  ASSERT_EQ(sqlite3_exec(db.get(), std::string(sql).c_str(), nullptr, nullptr, &message), SQLITE_OK)
      << (message ? message : "");
}

TEST_F(StoreFile, NewFolderGetsEveryTableIndexAndAddedColumnInOrder) {
  const fs::path dir = root_ / "a" / "b" / "data";  // parents do not exist yet
  auto store = open_at(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->path(), dir / "rozuzover.sqlite");
  EXPECT_TRUE(fs::is_regular_file(dir / "rozuzover.sqlite"));

  std::vector<std::string> objects;
  for (const auto& line : schema_dump(*store)) {
    objects.push_back(line.substr(0, line.find(' ', line.find(' ') + 1)));
  }
  const std::vector<std::string> expected_objects = {
      "table kv",           "table workspaces",     "table envs",          "table objects",
      "table keys",         "table secrets",        "table history",       "index history_at",
      "table chats",        "table tabs",           "table mcp_tokens",    "table pins",
      "table audit_outbox", "table pairing_nonces", "table custom_models", "table mcp_grants"};
  EXPECT_EQ(objects, expected_objects);

  using Names = std::vector<std::string>;
  EXPECT_EQ(column_names(*store, "chats"),
            (Names{"tab_id", "data", "session_id", "api_history", "updated_at", "title", "pinned",
                   "archived", "model", "created_at", "auth_identity", "model_ref"}));
  EXPECT_EQ(column_names(*store, "history"),
            (Names{"id", "ws", "at", "conn_id", "db", "statement", "source", "ok", "rows",
                   "elapsed_ms", "error", "screen", "approved_on"}));
  EXPECT_EQ(column_names(*store, "objects"),
            (Names{"ws", "id", "env_id", "type", "epoch", "sealed_read", "sealed_write", "version",
                   "deleted", "updated_at", "updated_by", "meta"}));
  EXPECT_EQ(first_text(*store,
                       "SELECT type || ' ' || \"notnull\" || ' ' || dflt_value "
                       "FROM pragma_table_info('chats') WHERE name = 'archived'"),
            "INTEGER 1 0");
  EXPECT_EQ(first_text(*store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(first_integer(*store, "PRAGMA synchronous"), 1);  // NORMAL
}

TEST_F(StoreFile, OlderChatsTableGetsOnlyTheMissingColumn) {
  const std::string old_chats =
      "CREATE TABLE chats (tab_id TEXT PRIMARY KEY, data TEXT NOT NULL, session_id TEXT, "
      "api_history TEXT, updated_at TEXT, title TEXT, pinned INTEGER NOT NULL DEFAULT 0, "
      "archived INTEGER NOT NULL DEFAULT 0, model TEXT, created_at TEXT, auth_identity TEXT)";
  write_old_file(root_, old_chats +
                            ";INSERT INTO chats (tab_id, data, title, pinned) "
                            "VALUES ('t1', '[]', 'kept', 1);");
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  // Each ALTER appends its column to the stored CREATE text, so the text
  // shows exactly which ALTERs ran.
  std::string expected = old_chats;
  expected.insert(expected.size() - 1, ", model_ref TEXT");
  EXPECT_EQ(first_text(*store, "SELECT sql FROM sqlite_master WHERE name = 'chats'"), expected);
  EXPECT_EQ(first_text(*store, "SELECT title || pinned || coalesce(model_ref, '-') FROM chats"),
            "kept1-");
}

TEST_F(StoreFile, AddedFlagsReadZeroInExistingRows) {
  write_old_file(root_,
                 "CREATE TABLE chats (tab_id TEXT PRIMARY KEY, data TEXT NOT NULL, "
                 "session_id TEXT, api_history TEXT, updated_at TEXT);"
                 "INSERT INTO chats (tab_id, data) VALUES ('t1', '[]');");
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  EXPECT_EQ(first_text(*store, "SELECT pinned || ',' || archived FROM chats WHERE tab_id = 't1'"),
            "0,0");
}

TEST_F(StoreFile, SecondOpenChangesNothing) {
  std::vector<std::string> first_schema;
  std::optional<std::int64_t> first_version;
  {
    auto store = open_at(root_);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->exec("INSERT INTO kv (k, v) VALUES ('k', 'true')"));
    first_schema = schema_dump(*store);
    first_version = first_integer(*store, "PRAGMA schema_version");
  }
  auto again = open_at(root_);
  ASSERT_TRUE(again);
  EXPECT_EQ(schema_dump(*again), first_schema);
  EXPECT_EQ(first_integer(*again, "PRAGMA schema_version"), first_version);
  EXPECT_EQ(first_text(*again, "SELECT v FROM kv WHERE k = 'k'"), "true");
}

// A data folder (and a store file) that an older version or the person left
// open to the group or to others is made private at open; the folders
// above it are not the program's and keep their mode.
TEST_F(StoreFile, AnOpenDataFolderIsTightenedAndItsParentsAreLeftAlone) {
  for (mode_t mode : {0755, 0770, 0707, 0711}) {
    SCOPED_TRACE(mode);
    const fs::path parent = root_ / ("parent-" + std::to_string(mode));
    const fs::path dir = parent / "data";
    fs::create_directories(dir);
    ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    { std::ofstream(dir / LocalStore::kFileName); }
    ASSERT_EQ(::chmod((dir / LocalStore::kFileName).c_str(), 0644), 0);
    {
      auto store = open_at(dir);
      ASSERT_TRUE(store);
    }
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((dir / LocalStore::kFileName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST_F(StoreFile, FolderThatCannotBeUsedStopsBeforeAnythingIsTouched) {
  { std::ofstream(root_ / "blocker") << "x"; }
  struct Case {
    const char* what;
    fs::path dir;
    std::string message_part;
  };
  const Case cases[] = {
      {"a file where a folder must be", root_ / "blocker" / "data", "Not a directory"},
      // Cut at the NUL, this would name root_/cut.
      {"NUL in the path", root_ / std::string("cut\0tail", 8), "NUL"},
      {"bytes that are not UTF-8", root_ / "bad\xff", "UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto store = LocalStore::open(c.dir);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().code, "internal");
    EXPECT_NE(store.error().message.find(c.message_part), std::string::npos)
        << store.error().message;
  }
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(root_)) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{root_ / "blocker"});
}

TEST_F(StoreFile, GrantsAreUniquePerClientAndWorkspace) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  const char* insert = "INSERT INTO mcp_grants (id, client_id, ws_id, data) VALUES (?, ?, ?, '{}')";
  ASSERT_TRUE(store->exec(insert, {"g1", "app", "personal"}));
  ASSERT_TRUE(store->exec(insert, {"g2", "app", "team1"}));
  auto second = store->exec(insert, {"g3", "app", "personal"});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, "internal");
  EXPECT_EQ(second.error().message,
            "local store: UNIQUE constraint failed: mcp_grants.client_id, mcp_grants.ws_id");
}

TEST_F(StoreFile, FailedStatementsLeaveTheStoreUsable) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->exec("CREATE TABLE t (n INTEGER NOT NULL)"));
  ASSERT_TRUE(store->exec("INSERT INTO t VALUES (1), (2), (3)"));

  struct Case {
    const char* what;
    std::string sql;
    std::vector<SqlParam> params;
    std::string message;
  };
  const Case cases[] = {
      {"syntax", "SELEC 1", {}, "local store: near \"SELEC\": syntax error"},
      {"constraint",
       "INSERT INTO t VALUES (NULL)",
       {},
       "local store: NOT NULL constraint failed: t.n"},
      {"two statements",
       "INSERT INTO t VALUES (9); DELETE FROM t",
       {},
       "local store: statement text holds more than one statement"},
      {"too many parameters",
       "SELECT ?",
       {std::int64_t{1}, std::int64_t{2}},
       "local store: statement takes 1 parameters, 2 given"},
      {"too few parameters",
       "SELECT ?1, ?2",
       {std::int64_t{1}},
       "local store: statement takes 2 parameters, 1 given"},
      {"NUL",
       std::string("DELETE FROM t\0x", 15),
       {},
       "local store: statement text holds a NUL character"},
      {"empty", "  -- nothing", {}, "local store: statement text holds no statement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ran = store->exec(c.sql, c.params, {});
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().code, "internal");
    EXPECT_EQ(ran.error().message, c.message);
    // Nothing of a refused text ran, and the next statement works.
    EXPECT_EQ(first_integer(*store, "SELECT count(*) FROM t"), 3);
  }

  // A row callback's error stops stepping, is answered as is, and releases
  // the lock (the next statement would otherwise wait forever).
  int seen = 0;
  auto stopped = store->exec("SELECT n FROM t ORDER BY n", {}, [&](const SqlRow&) -> Result<void> {
    ++seen;
    return fail(RpcError::msg(ErrorCode::cancelled, "stop"));
  });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), RpcError::msg(ErrorCode::cancelled, "stop"));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(store->exec("INSERT INTO t VALUES (4)").has_value());
  EXPECT_TRUE(store->exec_batch("SELECT 1; SELECT 2;").has_value());
  EXPECT_FALSE(store->exec_batch("SELECT 1; SELEC 2;").has_value());
  EXPECT_EQ(first_integer(*store, "SELECT count(*) FROM t"), 4);
}

TEST_F(StoreFile, CountsOnlyRowsThisStatementChanged) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->exec("CREATE TABLE t (n INTEGER)"));
  EXPECT_EQ(store->exec("INSERT INTO t VALUES (1), (2), (3)"), 3);
  // sqlite3_changes() still says 3 here; a read or DDL changed nothing.
  EXPECT_EQ(store->exec("SELECT * FROM t"), 0);
  EXPECT_EQ(store->exec("CREATE TABLE u (n INTEGER)"), 0);
  EXPECT_EQ(store->exec("UPDATE t SET n = 0 WHERE n > 1"), 2);
  EXPECT_EQ(store->exec("DELETE FROM t WHERE n = 7"), 0);
}

// What a reader that keeps a value relies on: reads leave the count of
// changes as it is, and every write moves it, a rolled-back one too.
TEST_F(StoreFile, EveryWriteMovesTheCountOfChanges) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(store->exec("INSERT INTO t VALUES ('a', '1')"));
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves;
  };
  const Step steps[] = {
      {"read", [&] { (void)store->exec("SELECT v FROM t WHERE k = 'a'"); }, false},
      {"write that matches nothing", [&] { (void)store->exec("DELETE FROM t WHERE k = 'z'"); },
       false},
      {"upsert",
       [&] {
         (void)store->exec(
             "INSERT INTO t VALUES ('a', '2') ON CONFLICT(k) DO UPDATE SET v = "
             "excluded.v");
       },
       true},
      {"batch", [&] { (void)store->exec_batch("UPDATE t SET v = '3'; SELECT 1;"); }, true},
      {"rolled back",
       [&] {
         (void)store->transaction([](LocalStore::Tx& tx) -> Result<void> {
           if (auto r = tx.exec("UPDATE t SET v = '4'"); !r) return fail(r.error());
           return fail(RpcError::msg(ErrorCode::internal, "stop"));
         });
       },
       true},
      {"delete", [&] { (void)store->exec("DELETE FROM t"); }, true},
  };
  for (const Step& step : steps) {
    const auto before = store->changes();
    step.run();
    EXPECT_EQ(store->changes() != before, step.moves) << step.what;
  }
}

// What a reader that keeps one table's rows relies on: a write to another
// table leaves its count alone, every write to it moves it (a rolled-back
// one too), and a change SQLite does not name row by row counts for all.
TEST_F(StoreFile, EachTableCountsItsOwnWrites) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  ASSERT_TRUE(store->exec("CREATE TABLE u (n INTEGER)"));
  ASSERT_TRUE(store->exec("INSERT INTO t VALUES ('a', '1'), ('b', '1')"));
  ASSERT_TRUE(store->exec("INSERT INTO u VALUES (1)"));
  struct Step {
    const char* what;
    std::function<void()> run;
    bool moves_t, moves_u;
  };
  const Step steps[] = {
      {"read", [&] { (void)store->exec("SELECT v FROM t WHERE k = 'a'"); }, false, false},
      {"write to the other table", [&] { (void)store->exec("INSERT INTO u VALUES (2)"); }, false,
       true},
      {"write that matches nothing", [&] { (void)store->exec("DELETE FROM t WHERE k = 'z'"); },
       false, false},
      {"update", [&] { (void)store->exec("UPDATE t SET v = '2' WHERE k = 'a'"); }, true, false},
      {"rolled back",
       [&] {
         (void)store->transaction([](LocalStore::Tx& tx) -> Result<void> {
           if (auto r = tx.exec("DELETE FROM t WHERE k = 'b'"); !r) return fail(r.error());
           return fail(RpcError::msg(ErrorCode::internal, "stop"));
         });
       },
       true, false},
      {"batch", [&] { (void)store->exec_batch("UPDATE u SET n = 3; SELECT 1;"); }, true, true},
      // Emptied at once, without a row callback.
      {"whole table deleted", [&] { (void)store->exec("DELETE FROM u"); }, true, true},
      {"empty table deleted again", [&] { (void)store->exec("DELETE FROM u"); }, false, false},
  };
  for (const Step& step : steps) {
    const auto t_before = store->table_writes("t");
    const auto u_before = store->table_writes("u");
    step.run();
    EXPECT_EQ(store->table_writes("t") != t_before, step.moves_t) << step.what;
    EXPECT_EQ(store->table_writes("u") != u_before, step.moves_u) << step.what;
  }
}

TEST_F(StoreFile, ATransactionRunsOneStatementTextAgainWithFreshBindings) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  std::vector<std::string> read_back;
  auto done = store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    for (auto [k, v] : {std::pair{"a", "1"}, std::pair{"b", "2"}}) {
      if (auto r = tx.exec("INSERT INTO t (k, v) VALUES (?, ?)", {k, v}); !r)
        return fail(r.error());
    }
    // The same text with a NULL where the last run bound a text.
    if (auto r = tx.exec("INSERT INTO t (k, v) VALUES (?, ?)", {"c", nullptr}); !r)
      return fail(r.error());
    // A read stepped halfway (its callback stops it) is run again from its
    // first row.
    for (int i = 0; i < 2; ++i) {
      (void)tx.exec("SELECT k FROM t ORDER BY k", {}, [&](const SqlRow& row) -> Result<void> {
        read_back.push_back(row.text(0).value_or("?"));
        return fail(RpcError::msg(ErrorCode::cancelled, "enough"));
      });
    }
    // A failing run leaves the statement usable for the next.
    EXPECT_FALSE(tx.exec("INSERT INTO t (k, v) VALUES (?, ?)", {"a", "dup"}));
    if (auto r = tx.exec("INSERT INTO t (k, v) VALUES (?, ?)", {"d", "4"}); !r)
      return fail(r.error());
    return {};
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_back, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(first_integer(*store, "SELECT count(*) FROM t WHERE v IS NULL"), 1);
  EXPECT_EQ(first_integer(*store, "SELECT count(*) FROM t"), 4);
}

// Statements are kept with the connection: a text run again is not
// prepared again, yet every run sees fresh bindings, the current schema and
// its own rows, also when a row callback runs the same text inside a
// transaction and when more texts were run than the connection keeps.
TEST_F(StoreFile, KeptStatementsArePreparedOnceAndStayCorrect) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->exec("CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER)"));
  const auto read = [&](std::string_view sql, std::initializer_list<SqlParam> params) {
    std::vector<std::string> out;
    auto ran = store->exec(sql, params, [&](const SqlRow& row) -> Result<void> {
      std::string cells;
      for (int c = 0; c < row.column_count(); ++c)
        cells += (c ? "|" : "") + row.text(c).value_or(std::to_string(row.integer(c).value_or(-1)));
      out.push_back(cells);
      return {};
    });
    EXPECT_TRUE(ran) << ran.error();
    return out;
  };
  constexpr std::string_view kInsert = "INSERT INTO t (k, v) VALUES (?, ?)";
  const auto before = store->preparations();
  for (std::int64_t i = 0; i < 5; ++i)
    ASSERT_TRUE(store->exec(kInsert, {std::string_view(std::to_string(i)), i}));
  EXPECT_EQ(store->preparations(), before + 1);
  EXPECT_EQ(read("SELECT k FROM t WHERE v >= ? ORDER BY k", {std::int64_t{3}}),
            (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(read("SELECT k FROM t WHERE v >= ? ORDER BY k", {std::int64_t{4}}),
            (std::vector<std::string>{"4"}));

  // A kept "SELECT *" follows a column added after it was prepared.
  EXPECT_EQ(read("SELECT * FROM t WHERE k = ?", {"1"}), (std::vector<std::string>{"1|1"}));
  ASSERT_TRUE(store->exec("ALTER TABLE t ADD COLUMN w TEXT NOT NULL DEFAULT 'x'"));
  EXPECT_EQ(read("SELECT * FROM t WHERE k = ?", {"1"}), (std::vector<std::string>{"1|1|x"}));

  // The same text inside its own row callback: the outer run keeps its
  // place and the inner one answers its own rows.
  std::vector<std::string> pairs;
  auto done = store->transaction([&](LocalStore::Tx& tx) -> Result<void> {
    constexpr std::string_view kBelow = "SELECT k FROM t WHERE v < ? ORDER BY k";
    auto outer = tx.exec(kBelow, {std::int64_t{2}}, [&](const SqlRow& row) -> Result<void> {
      const std::string k = row.text(0).value_or("?");
      auto inner = tx.exec(kBelow, {std::int64_t{1}}, [&](const SqlRow& in) -> Result<void> {
        pairs.push_back(k + in.text(0).value_or("?"));
        return {};
      });
      if (!inner) return fail(inner.error());
      return {};
    });
    if (!outer) return fail(outer.error());
    return {};
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(pairs, (std::vector<std::string>{"00", "10"}));

  // More texts than the connection keeps: the first is prepared again and
  // still answers rightly.
  for (std::size_t i = 0; i < LocalStore::kKeptStatements + 8; ++i)
    EXPECT_EQ(read("SELECT count(*) + " + std::to_string(i) + " FROM t", {}),
              (std::vector<std::string>{std::to_string(5 + i)}));
  const auto churned = store->preparations();
  EXPECT_EQ(read("SELECT count(*) + 0 FROM t", {}), (std::vector<std::string>{"5"}));
  EXPECT_EQ(store->preparations(), churned + 1);
}

TEST_F(StoreFile, BindsAndReadsByExactType) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  std::vector<std::string> kinds;
  std::optional<std::string> empty_text, int_as_text;
  std::optional<std::int64_t> text_as_int, big;
  bool outside_is_null = false;
  auto ran = store->exec("SELECT typeof(?1), typeof(?2), typeof(?3), ?1, ?3, ?2",
                         {std::string_view{}, nullptr, std::int64_t{1} << 40},
                         [&](const SqlRow& row) -> Result<void> {
                           for (int i = 0; i < 3; ++i) kinds.push_back(row.text(i).value_or("?"));
                           empty_text = row.text(3);
                           int_as_text = row.text(4);
                           text_as_int = row.integer(3);
                           big = row.integer(4);
                           outside_is_null = row.is_null(9) && row.column_type(-1) == SQLITE_NULL;
                           return {};
                         });
  ASSERT_TRUE(ran.has_value());
  // An empty view (null data pointer) must bind as '' rather than NULL.
  EXPECT_EQ(kinds, (std::vector<std::string>{"text", "null", "integer"}));
  EXPECT_EQ(empty_text, "");
  EXPECT_EQ(int_as_text, std::nullopt);
  EXPECT_EQ(text_as_int, std::nullopt);
  EXPECT_EQ(big, std::int64_t{1} << 40);
  EXPECT_TRUE(outside_is_null);
}

TEST_F(StoreFile, StatementsFromManyThreadsAreSerialised) {
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->exec("CREATE TABLE t (n INTEGER)"));
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!store->exec("INSERT INTO t VALUES (?)", {std::int64_t{t * kEach + i}})) ++failures;
        std::int64_t rows = 0;
        auto read = store->exec("SELECT n FROM t", {}, [&](const SqlRow&) -> Result<void> {
          ++rows;
          return {};
        });
        if (!read) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(first_integer(*store, "SELECT count(DISTINCT n) FROM t"), kThreads * kEach);
}

TEST_F(StoreFile, AnsweredWriteSurvivesAKilledProcess) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto store = LocalStore::open(root_);
    if (!store || !(*store)->exec("INSERT INTO kv (k, v) VALUES ('durable', '1')")) _exit(3);
    kill(getpid(), SIGKILL);  // no destructor, no checkpoint, no close
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  auto store = open_at(root_);
  ASSERT_TRUE(store);
  EXPECT_EQ(first_text(*store, "SELECT v FROM kv WHERE k = 'durable'"), "1");
}

}  // namespace
}  // namespace rz
