// The local store: the one SQLite database that holds all persistent state of
// the back end except the vault key.
//
// `LocalStore` is a single connection behind a single mutex. Every access is
// one statement run under that lock: bind by 1-based position, step through
// every row, reset. A statement text is prepared once and kept with the
// connection (the most recently used `kKeptStatements` texts), so a call
// made again costs no preparation; a kept statement is reset and its
// bindings cleared after every run, on every path. The lock is plain (no poisoning) and is never
// re-entrant: a row callback must not call back into the store. Opening
// creates the data folder, the file `rozuzover.sqlite`, every table of the
// schema, and adds the columns that older files lack; it runs at every boot
// and changes nothing on a file that is already current.
//
// The RAII types below own the raw SQLite handles so that a statement is
// finalized on every path and a failed statement leaves the connection usable.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

namespace rz {

// One bound parameter of a statement. Text is copied by SQLite at bind time,
// so a borrowed view only has to live for the call.
using SqlParam = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

// Owning handles of the SQLite C API.
struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteFinalizer {
  void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteFinalizer>;

// Access to the current result row while a statement steps. Columns are
// 0-based; an index outside the result reads as NULL.
class SqlRow {
 public:
  explicit SqlRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  int column_type(int col) const;
  bool is_null(int col) const;
  // Absent when the value is NULL or not stored as TEXT (no conversion).
  std::optional<std::string> text(int col) const;
  // Absent when the value is NULL or not stored as INTEGER (no conversion).
  std::optional<std::int64_t> integer(int col) const;

 private:
  bool in_range(int col) const;
  sqlite3_stmt* stmt_;
};

using RowFn = std::function<Result<void>(const SqlRow&)>;

class LocalStore {
  // Keeps construction to open(); the explicit constructor stops a bare {}
  // from making one outside the class.
  struct Key {
    explicit Key() = default;
  };

 public:
  // File name of the store inside the data folder.
  static constexpr std::string_view kFileName = "rozuzover.sqlite";

  // Name of the lock file inside the data folder.
  static constexpr std::string_view kLockName = "rozuzover.lock";

  // Creates the folder with missing parents (mode 0700: it holds the
  // history, tabs and conversations), takes the folder's lock, opens
  // <dir>/rozuzover.sqlite (mode 0600) and brings it to the current schema.
  // The store keeps the lock while it is open: two programs on one folder
  // would each overwrite the other's changes, so a second store on a locked
  // folder is refused, naming the folder. Folder failures answer `internal`
  // with the system's text; SQLite failures answer store_error naming the
  // file.
  static Result<std::shared_ptr<LocalStore>> open(const std::filesystem::path& data_dir);

  LocalStore(Key, SqliteDb db, std::filesystem::path file, int lock_fd);
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // Runs exactly one statement under the store lock and answers the number
  // of rows it inserted, updated or deleted (0 for anything else). The
  // parameter count must match the statement's. Each row goes to `on_row`
  // (may be empty); an error from it stops stepping and is answered as is.
  Result<std::int64_t> exec(std::string_view sql, std::initializer_list<SqlParam> params = {},
                            const RowFn& on_row = {});
  Result<std::int64_t> exec(std::string_view sql, std::span<const SqlParam> params,
                            const RowFn& on_row);

  // Runs a batch of statements (their rows are ignored) under the lock.
  Result<void> exec_batch(std::string_view sql);

  // The statements of one transaction, run while its holder keeps the lock,
  // from the same kept statements as `exec`.
  class Tx {
   public:
    Result<std::int64_t> exec(std::string_view sql, std::initializer_list<SqlParam> params = {},
                              const RowFn& on_row = {});
    // The store's `table_writes` as it stands at this point of the
    // transaction: no other writer can move it while the transaction holds
    // the lock.
    std::uint64_t table_writes(std::string_view table) const;

   private:
    friend class LocalStore;
    explicit Tx(LocalStore& store) : store_(store) {}
    LocalStore& store_;
  };
  // Runs `body` as one transaction under the store lock, held throughout:
  // committed when it succeeds, rolled back (every statement undone) when
  // it or the commit fails, and its error answered.
  Result<void> transaction(const std::function<Result<void>(Tx&)>& body);

  // The database file.
  const std::filesystem::path& path() const { return file_; }

  // How many prepared statements the connection keeps at most. Texts built
  // at run time (a list of placeholders of varying length) take a place
  // each, so the oldest unused one goes when the set is full.
  static constexpr std::size_t kKeptStatements = 128;
  // Preparations made since the store opened: what the kept statements
  // save is visible to a test.
  std::uint64_t preparations() const;

  // Rows inserted, updated or deleted through this store since it opened,
  // counted when the statement ran (a rolled-back change counts too). A
  // reader that keeps what it read knows by an unchanged count that nothing
  // written through this store since can differ from it.
  std::uint64_t changes() const;

  // Rows of `table` inserted, updated or deleted through this store since
  // it opened, rolled back or not. A statement that changed rows without
  // naming them one by one (a whole table emptied at once) counts for
  // every table. A reader that keeps rows of one table in memory knows by
  // an unchanged count that nothing written through this store since can
  // differ from them, whatever else was written meanwhile.
  std::uint64_t table_writes(std::string_view table) const;

 private:
  std::uint64_t table_writes_locked(std::string_view table) const;
  Result<std::int64_t> exec_locked(std::string_view sql, std::span<const SqlParam> params,
                                   const RowFn& on_row);
  // One statement prepared from a text that holds exactly one.
  Result<SqliteStmt> prepare_locked(std::string_view sql);
  // Drops the least recently used kept statement that is not stepping
  // when the set is full.
  void make_room_locked();
  // Binds and steps a prepared statement; it is left for the caller to
  // reset or finalize.
  Result<std::int64_t> run_locked(sqlite3_stmt* stmt, std::span<const SqlParam> params,
                                  const RowFn& on_row);
  RpcError last_error() const;
  // SQLite's row-change callback: counts the row for its table.
  static void count_row_write(void* self, int op, const char* db, const char* table,
                              long long rowid);

  struct Kept {
    SqliteStmt stmt;
    std::uint64_t used = 0;  // the use counter's value at its last run
    bool running = false;    // stepping now; neither reused nor dropped
  };
  // Lookup by the text itself, without building a string for it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  mutable std::mutex mutex_;
  SqliteDb db_;
  // Declared after the connection, so the statements are finalized first.
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> kept_;
  std::uint64_t uses_ = 0;
  std::uint64_t preparations_ = 0;
  // Row writes by table, and those of statements that named no row.
  std::unordered_map<std::string, std::uint64_t, TextHash, std::equal_to<>> table_writes_;
  std::uint64_t row_writes_ = 0;
  std::uint64_t unnamed_writes_ = 0;
  std::filesystem::path file_;
  int lock_fd_;  // holds the folder's lock; closed last
};

}  // namespace rz
