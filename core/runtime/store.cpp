// Opening and migrating the local store, and the one-statement runner that
// every accessor goes through.
//
// The schema is created with CREATE TABLE IF NOT EXISTS so an existing table
// is never rebuilt; columns added after a table first shipped are missing
// from its CREATE text and are added by the column migrations, which decide
// only by the presence of a column name. Each ALTER takes effect on its own,
// so an opening that stops half-way is completed by the next one.
#include "core/runtime/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"

namespace rz {
namespace {

// The two pragmas first, then every table in its fixed order with the one
// explicit index right after `history`.
constexpr std::string_view kSchema = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS kv (
  k TEXT PRIMARY KEY,
  v TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS workspaces (
  id TEXT PRIMARY KEY,
  team INTEGER NOT NULL,
  data TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS envs (
  ws TEXT NOT NULL,
  id TEXT NOT NULL,
  data TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (ws, id)
);
CREATE TABLE IF NOT EXISTS objects (
  ws TEXT NOT NULL,
  id TEXT NOT NULL,
  env_id TEXT NOT NULL,
  type TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  sealed_read TEXT,
  sealed_write TEXT,
  version INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT,
  updated_by TEXT,
  PRIMARY KEY (ws, id)
);
CREATE TABLE IF NOT EXISTS keys (
  ws TEXT NOT NULL,
  env_id TEXT NOT NULL,
  slot TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  enc TEXT NOT NULL,
  PRIMARY KEY (ws, env_id, slot, epoch)
);
CREATE TABLE IF NOT EXISTS secrets (
  k TEXT PRIMARY KEY,
  enc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS history (
  id TEXT PRIMARY KEY,
  ws TEXT,
  at TEXT,
  conn_id TEXT,
  db TEXT,
  statement TEXT,
  source TEXT,
  ok INTEGER,
  rows INTEGER,
  elapsed_ms INTEGER,
  error TEXT
);
CREATE INDEX IF NOT EXISTS history_at ON history (ws, at);
CREATE TABLE IF NOT EXISTS chats (
  tab_id TEXT PRIMARY KEY,
  data TEXT NOT NULL,
  session_id TEXT,
  api_history TEXT,
  updated_at TEXT
);
CREATE TABLE IF NOT EXISTS tabs (
  ws TEXT PRIMARY KEY,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mcp_tokens (
  id TEXT PRIMARY KEY,
  hash TEXT UNIQUE NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pins (
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  fp TEXT NOT NULL,
  PRIMARY KEY (kind, target)
);
CREATE TABLE IF NOT EXISTS audit_outbox (
  id TEXT PRIMARY KEY,
  ws TEXT NOT NULL,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS pairing_nonces (
  pairing_id TEXT PRIMARY KEY,
  ws TEXT NOT NULL,
  nonce TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS custom_models (
  id TEXT PRIMARY KEY,
  data TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mcp_grants (
  id TEXT PRIMARY KEY,
  client_id TEXT NOT NULL,
  ws_id TEXT NOT NULL,
  data TEXT NOT NULL,
  UNIQUE (client_id, ws_id)
);
)sql";

struct AddedColumn {
  std::string_view name;
  std::string_view type;
};

constexpr AddedColumn kChatsAdded[] = {
    {"title", "TEXT"},
    {"pinned", "INTEGER NOT NULL DEFAULT 0"},
    {"archived", "INTEGER NOT NULL DEFAULT 0"},
    {"model", "TEXT"},
    {"created_at", "TEXT"},
    {"auth_identity", "TEXT"},
    {"model_ref", "TEXT"},
};
constexpr AddedColumn kHistoryAdded[] = {{"screen", "TEXT"}, {"approved_on", "TEXT"}};
constexpr AddedColumn kObjectsAdded[] = {{"meta", "TEXT"}};

// Adds each listed column the table lacks, in list order. The table names
// and column texts are fixed here, never taken from outside.
Result<void> add_missing_columns(LocalStore& store, std::string_view table,
                                 std::span<const AddedColumn> columns) {
  std::set<std::string> present;
  auto listed = store.exec(std::string("PRAGMA table_info(") + std::string(table) + ")", {},
                           [&present](const SqlRow& row) -> Result<void> {
                             if (auto name = row.text(1)) present.insert(std::move(*name));
                             return {};
                           });
  if (!listed) return fail(std::move(listed.error()));
  for (const auto& column : columns) {
    if (present.contains(std::string(column.name))) continue;
    std::string alter = "ALTER TABLE " + std::string(table) + " ADD COLUMN " +
                        std::string(column.name) + " " + std::string(column.type);
    if (auto done = store.exec(alter); !done) return fail(std::move(done.error()));
  }
  return {};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool only_blanks(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f' && *p != '\v') {
      return false;
    }
  }
  return true;
}

}  // namespace

// --- SqlRow ---------------------------------------------------------------

int SqlRow::column_count() const { return sqlite3_column_count(stmt_); }

bool SqlRow::in_range(int col) const { return col >= 0 && col < sqlite3_column_count(stmt_); }

int SqlRow::column_type(int col) const {
  return in_range(col) ? sqlite3_column_type(stmt_, col) : SQLITE_NULL;
}

bool SqlRow::is_null(int col) const { return column_type(col) == SQLITE_NULL; }

std::optional<std::string> SqlRow::text(int col) const {
  if (column_type(col) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  const int size = sqlite3_column_bytes(stmt_, col);
  if (bytes == nullptr) return std::string();
  return std::string(bytes, static_cast<std::size_t>(size));
}

std::optional<std::int64_t> SqlRow::integer(int col) const {
  if (column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
}

// --- LocalStore -----------------------------------------------------------

LocalStore::LocalStore(Key, SqliteDb db, std::filesystem::path file, int lock_fd)
    : db_(std::move(db)), file_(std::move(file)), lock_fd_(lock_fd) {
  sqlite3_update_hook(db_.get(), &LocalStore::count_row_write, this);
}

// Runs inside a statement's step, under the store lock.
void LocalStore::count_row_write(void* self, int, const char*, const char* table, long long) {
  auto* store = static_cast<LocalStore*>(self);
  ++store->row_writes_;
  const std::string_view name = table != nullptr ? table : "";
  auto it = store->table_writes_.find(name);
  if (it == store->table_writes_.end())
    it = store->table_writes_.emplace(std::string(name), 0).first;
  ++it->second;
}

std::uint64_t LocalStore::table_writes(std::string_view table) const {
  std::lock_guard lock(mutex_);
  return table_writes_locked(table);
}

std::uint64_t LocalStore::Tx::table_writes(std::string_view table) const {
  return store_.table_writes_locked(table);
}

std::uint64_t LocalStore::table_writes_locked(std::string_view table) const {
  auto it = table_writes_.find(table);
  return (it != table_writes_.end() ? it->second : 0) + unnamed_writes_;
}

LocalStore::~LocalStore() {
  kept_.clear();
  db_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

namespace {

// Every missing folder of the path is made private to this user; folders
// above the data folder that exist keep their mode, and the data folder
// itself, when it was left open to the group or to others, is tightened.
Result<void> make_private_folders(const std::filesystem::path& dir) {
  std::filesystem::path upto;
  for (const auto& part : dir) {
    upto /= part;
    if (::mkdir(upto.c_str(), 0700) == 0 || errno == EEXIST) continue;
    return fail(io_error_to_rpc("cannot create the data folder " + dir.string() + ": " +
                                errno_text(errno)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail(io_error_to_rpc("cannot create the data folder " + dir.string() + ": " +
                                errno_text(errno ? errno : ENOTDIR)));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(io_error_to_rpc("cannot make the data folder " + dir.string() +
                                " private: " + errno_text(errno)));
  }
  return {};
}

// The folder's lock, held by this process until the descriptor is closed.
Result<int> lock_folder(const std::filesystem::path& dir) {
  auto path = dir / LocalStore::kLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail(
        io_error_to_rpc("cannot open the lock file " + path.string() + ": " + errno_text(errno)));
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return fail(RpcError::make(
          ErrorCode::internal,
          "the data folder " + dir.string() + " is in use by another running Rozuzover"));
    }
    return fail(
        io_error_to_rpc("cannot lock the data folder " + dir.string() + ": " + errno_text(err)));
  }
  return fd;
}

// Made private before SQLite first opens it; its journal files take the
// store's mode. An older store made readable to others is tightened.
Result<void> make_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return fail(store_error(errno_text(errno) + ": " + file.string()));
  }
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0 || ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) err = errno;
  ::close(fd);
  if (err != 0) return fail(store_error(errno_text(err) + ": " + file.string()));
  return {};
}

}  // namespace

Result<std::shared_ptr<LocalStore>> LocalStore::open(const std::filesystem::path& data_dir) {
  // Checked before anything is created: a NUL would cut the path short at
  // the system call and make the folder and the file land somewhere else.
  const std::string& dir_text = data_dir.native();
  if (has_nul(dir_text)) {
    return fail(store_error("the data folder path holds a NUL character"));
  }
  if (!is_valid_utf8(dir_text)) {
    return fail(store_error("the data folder path is not valid UTF-8 text"));
  }
  if (dir_text.empty()) return fail(store_error("the data folder path is empty"));

  // An absolute path always starts with '/', so with URI names switched on
  // a folder called "file:..." can never be read as a URI with options.
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(data_dir, ec);
  if (ec)
    return fail(
        io_error_to_rpc("cannot resolve the data folder " + dir_text + ": " + ec.message()));
  if (auto made = make_private_folders(folder); !made) return fail(std::move(made.error()));
  auto lock = lock_folder(folder);
  if (!lock) return fail(std::move(lock.error()));
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{*lock};

  std::filesystem::path file = folder / kFileName;
  if (auto made = make_private_file(file); !made) return fail(std::move(made.error()));
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);  // owns the handle even when opening failed
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return fail(store_error(why + ": " + file.string()));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  sqlite3_busy_timeout(db.get(), 5000);

  auto store = std::make_shared<LocalStore>(Key{}, std::move(db), std::move(file),
                                            std::exchange(unlock.fd, -1));
  if (auto done = store->exec_batch(kSchema); !done) return fail(std::move(done.error()));
  if (auto done = add_missing_columns(*store, "chats", kChatsAdded); !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = add_missing_columns(*store, "history", kHistoryAdded); !done) {
    return fail(std::move(done.error()));
  }
  if (auto done = add_missing_columns(*store, "objects", kObjectsAdded); !done) {
    return fail(std::move(done.error()));
  }
  return store;
}

RpcError LocalStore::last_error() const { return store_error(sqlite3_errmsg(db_.get())); }

Result<std::int64_t> LocalStore::exec(std::string_view sql, std::initializer_list<SqlParam> params,
                                      const RowFn& on_row) {
  return exec(sql, std::span<const SqlParam>(params.begin(), params.size()), on_row);
}

Result<std::int64_t> LocalStore::exec(std::string_view sql, std::span<const SqlParam> params,
                                      const RowFn& on_row) {
  std::lock_guard lock(mutex_);
  return exec_locked(sql, params, on_row);
}

Result<std::int64_t> LocalStore::exec_locked(std::string_view sql, std::span<const SqlParam> params,
                                             const RowFn& on_row) {
  const std::uint64_t now = ++uses_;
  auto it = kept_.find(sql);
  // A text whose kept statement is still stepping (a transaction's row
  // callback running another statement of the same text) runs on a
  // statement of its own, so that the outer run keeps its place.
  SqliteStmt own;
  sqlite3_stmt* stmt = nullptr;
  if (it != kept_.end() && !it->second.running) {
    stmt = it->second.stmt.get();
  } else {
    auto made = prepare_locked(sql);
    if (!made) return fail(std::move(made.error()));
    ++preparations_;
    if (it == kept_.end()) {
      make_room_locked();
      it = kept_.emplace(std::string(sql), Kept{std::move(*made)}).first;
      stmt = it->second.stmt.get();
    } else {
      own = std::move(*made);
      stmt = own.get();
    }
  }
  Kept* kept = own ? nullptr : &it->second;
  if (kept) {
    kept->used = now;
    kept->running = true;
  }
  auto ran = run_locked(stmt, params, on_row);
  // Reset on every path: a statement left mid-step would hold its read
  // open, and the next run must start from fresh bindings.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (kept) kept->running = false;
  return ran;
}

void LocalStore::make_room_locked() {
  if (kept_.size() < kKeptStatements) return;
  auto oldest = kept_.end();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->second.running) continue;
    if (oldest == kept_.end() || it->second.used < oldest->second.used) oldest = it;
  }
  if (oldest != kept_.end()) kept_.erase(oldest);
}

std::uint64_t LocalStore::preparations() const {
  std::lock_guard lock(mutex_);
  return preparations_;
}

std::uint64_t LocalStore::changes() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint64_t>(sqlite3_total_changes64(db_.get()));
}

Result<SqliteStmt> LocalStore::prepare_locked(std::string_view sql) {
  // SQLite stops reading at a NUL, which would silently drop the rest.
  if (has_nul(sql)) return fail(store_error("statement text holds a NUL character"));
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return fail(store_error("statement text is too long"));
  }

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  SqliteStmt stmt(raw);
  if (rc != SQLITE_OK) return fail(last_error());
  if (!stmt) return fail(store_error("statement text holds no statement"));

  // Anything after the first statement would otherwise be ignored without a
  // word; comments and blanks are fine, a second statement is refused.
  const char* end = sql.data() + sql.size();
  if (tail != nullptr && tail < end && !only_blanks(tail, end)) {
    sqlite3_stmt* raw_rest = nullptr;
    rc = sqlite3_prepare_v2(db_.get(), tail, static_cast<int>(end - tail), &raw_rest, nullptr);
    SqliteStmt rest(raw_rest);
    if (rc != SQLITE_OK) return fail(last_error());
    if (rest) return fail(store_error("statement text holds more than one statement"));
  }
  return stmt;
}

Result<std::int64_t> LocalStore::run_locked(sqlite3_stmt* stmt, std::span<const SqlParam> params,
                                            const RowFn& on_row) {
  const int expected = sqlite3_bind_parameter_count(stmt);
  if (static_cast<std::size_t>(expected) != params.size()) {
    return fail(store_error("statement takes " + std::to_string(expected) + " parameters, " +
                            std::to_string(params.size()) + " given"));
  }
  int rc = SQLITE_OK;
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int pos = static_cast<int>(i + 1);
    const SqlParam& p = params[i];
    if (std::holds_alternative<std::nullptr_t>(p)) {
      rc = sqlite3_bind_null(stmt, pos);
    } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
      rc = sqlite3_bind_int64(stmt, pos, *n);
    } else {
      const auto& s = std::get<std::string_view>(p);
      // An empty view may carry a null pointer, which SQLite binds as NULL;
      // an empty text must stay an empty text.
      const char* bytes = s.data() != nullptr ? s.data() : "";
      rc = sqlite3_bind_text64(stmt, pos, bytes, s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return fail(last_error());
  }

  // sqlite3_changes() keeps the count of the last INSERT/UPDATE/DELETE, so
  // it is only this statement's count when this statement changed rows.
  const sqlite3_int64 total_before = sqlite3_total_changes64(db_.get());
  const std::uint64_t rows_before = row_writes_;
  // SQLite names no row of a table it empties at once: such a change
  // counts for every table.
  struct CountUnnamed {
    LocalStore& store;
    sqlite3_int64 total_before;
    std::uint64_t rows_before;
    ~CountUnnamed() {
      if (store.row_writes_ == rows_before &&
          sqlite3_total_changes64(store.db_.get()) != total_before)
        ++store.unnamed_writes_;
    }
  } count_unnamed{*this, total_before, rows_before};
  for (;;) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return fail(last_error());
    if (on_row) {
      if (auto row_done = on_row(SqlRow(stmt)); !row_done) {
        return fail(std::move(row_done.error()));
      }
    }
  }
  if (sqlite3_total_changes64(db_.get()) == total_before) return std::int64_t{0};
  return static_cast<std::int64_t>(sqlite3_changes64(db_.get()));
}

Result<std::int64_t> LocalStore::Tx::exec(std::string_view sql,
                                          std::initializer_list<SqlParam> params,
                                          const RowFn& on_row) {
  return store_.exec_locked(sql, std::span<const SqlParam>(params.begin(), params.size()), on_row);
}

Result<void> LocalStore::transaction(const std::function<Result<void>(Tx&)>& body) {
  std::lock_guard lock(mutex_);
  if (auto begun = exec_locked("BEGIN IMMEDIATE", {}, {}); !begun) return fail(begun.error());
  Tx tx(*this);
  Result<void> outcome = body(tx);
  if (outcome) {
    if (auto done = exec_locked("COMMIT", {}, {}); done)
      return {};
    else
      outcome = fail(done.error());
  }
  (void)exec_locked("ROLLBACK", {}, {});
  return outcome;
}

Result<void> LocalStore::exec_batch(std::string_view sql) {
  if (has_nul(sql)) return fail(store_error("statement text holds a NUL character"));
  const std::string text(sql);
  std::lock_guard lock(mutex_);
  char* raw_message = nullptr;
  const sqlite3_int64 total_before = sqlite3_total_changes64(db_.get());
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, &raw_message);
  // Which of a batch's statements emptied a table at once is not known
  // here: any change of a batch counts for every table.
  if (sqlite3_total_changes64(db_.get()) != total_before) ++unnamed_writes_;
  std::unique_ptr<char, decltype(&sqlite3_free)> message(raw_message, &sqlite3_free);
  if (rc != SQLITE_OK) {
    return fail(store_error(message ? message.get() : sqlite3_errmsg(db_.get())));
  }
  return {};
}

}  // namespace rz
