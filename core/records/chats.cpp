// Loading and saving agent conversations.
#include "core/records/chats.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "base/error.h"
#include "base/text.h"
#include "core/runtime/timestamps.h"

namespace rz {
namespace {

// Elements of a stored JSON array; anything else reads as an empty list.
std::vector<Json> array_items(const std::optional<std::string>& text) {
  // load_chat reads through this lenient helper; read_chat uses stored_array, which reports
  // malformed text as an error.
  if (!text) return {};
  std::optional<Json> value = parse_json(*text);
  if (!value || !value->is_array()) return {};
  std::vector<Json> out;
  out.reserve(value->size());
  for (auto& item : *value) out.push_back(std::move(item));
  return out;
}

// Items come straight from the conversation, so a stray invalid byte in a
// text is replaced rather than losing the whole save.
std::string array_text(const std::vector<Json>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return to_text(array);
}

}  // namespace

namespace {

// These tab ids are built as the mark, the workspace id, a colon and the rest. Rows are found by
// that text alone, so changing the mark would cut stored chats off from is_ask_tab, ask_chat_tabs
// and move_ask_chats.
constexpr std::string_view kAskTabMark = "ask:";

}  // namespace

bool is_ask_tab(std::string_view tab_id) { return tab_id.starts_with(kAskTabMark); }

std::string ask_tab_prefix(std::string_view workspace_id) {
  std::string prefix(kAskTabMark);
  prefix += workspace_id;
  // The closing colon keeps a workspace id from matching a longer one that starts with it:
  // "ask:w1:" does not match a tab of "w12".
  prefix += ':';
  return prefix;
}

namespace {

// The row's columns as stored.
struct StoredChat {
  std::optional<std::string> data, session_id, api_history, auth_identity;
};

// The tab's row; none when there is none. Only the first row counts.
Result<std::optional<StoredChat>> read_row(LocalStore& store, std::string_view tab_id) {
  std::optional<StoredChat> row;
  auto ran =
      store.exec("SELECT data, session_id, api_history, auth_identity FROM chats WHERE tab_id = ?",
                 {tab_id}, [&](const SqlRow& r) -> Result<void> {
                   if (row) return {};
                   row.emplace();
                   row->data = r.text(0);
                   row->session_id = r.text(1);
                   row->api_history = r.text(2);
                   row->auth_identity = r.text(3);
                   return {};
                 });
  if (!ran) return fail(std::move(ran.error()));
  return row;
}

// A stored JSON array; an absent column is an empty list.
Result<std::vector<Json>> stored_array(const std::optional<std::string>& text,
                                       std::string_view column) {
  if (!text) return std::vector<Json>{};
  std::optional<Json> value = parse_json(*text);
  // An error rather than an empty list, so the caller of read_chat can tell a damaged column from
  // a chat without items.
  if (!value || !value->is_array())
    return fail(store_error("the stored " + std::string(column) + " is not a JSON array"));
  return std::vector<Json>(std::make_move_iterator(value->begin()),
                           std::make_move_iterator(value->end()));
}

}  // namespace

// The strict counterpart of load_chat: a failed query or a damaged array is returned as an error,
// while a tab without a row succeeds with empty content. `out` is filled only after both arrays
// have parsed, so no partial conversation is returned.
Result<ChatContent> read_chat(LocalStore& store, std::string_view tab_id) {
  auto row = read_row(store, tab_id);
  if (!row) return fail(std::move(row.error()));
  ChatContent out;
  if (!*row) return out;
  // Parsing happens after the store lock is released. Data that is not
  // text reads as no array at all.
  StoredChat& stored = **row;
  // The text "null" parses to a value that is not an array, so a row without readable data takes
  // the error path of stored_array. Passing the empty optional on would make it look like an empty
  // conversation, which is how an absent API history is read.
  auto items =
      stored_array(stored.data ? stored.data : std::optional<std::string>("null"), "conversation");
  if (!items) return fail(std::move(items.error()));
  auto history = stored_array(stored.api_history, "API history");
  if (!history) return fail(std::move(history.error()));
  out.data = std::move(*items);
  out.session_id = std::move(stored.session_id);
  out.api_history = std::move(*history);
  out.auth_identity = std::move(stored.auth_identity);
  return out;
}

// A failed query is logged and answered with empty content, so the caller cannot tell it from a
// chat that does not exist; read_chat keeps the two apart.
ChatContent load_chat(LocalStore& store, std::string_view tab_id) {
  auto row = read_row(store, tab_id);
  if (!row) {
    spdlog::warn("chat {} could not be read: {}", tab_id, row.error().message);
    return {};
  }
  // Data that is not text is an unreadable row: nothing of it is answered.
  if (!*row || !(*row)->data) return {};
  StoredChat& stored = **row;
  ChatContent out;
  // A damaged array empties only its own list. With data "{}" the chat has no items but keeps its
  // session id.
  out.data = array_items(stored.data);
  out.session_id = std::move(stored.session_id);
  out.api_history = array_items(stored.api_history);
  out.auth_identity = std::move(stored.auth_identity);
  return out;
}

// The first save inserts the row and later ones update it. `items` always replaces the stored
// data, but an absent session id or history keeps the stored value through COALESCE, so neither
// can be cleared to NULL here. A null `api_history` keeps the old history, while an empty vector
// overwrites it with an empty array. An update leaves created_at, title, pinned and archived
// alone.
void save_chat(LocalStore& store, std::string_view tab_id, const std::vector<Json>& items,
               const std::optional<std::string>& session_id, const std::vector<Json>* api_history) {
  // The texts and the timestamp are named locals because the parameters hold only views of them,
  // which must stay valid until exec returns.
  std::optional<std::string> history_text;
  if (api_history != nullptr) history_text = array_text(*api_history);
  const std::string items_text = array_text(items);
  const std::string now = now_timestamp();

  // Takes the optional by reference so that the view points into the caller's string, not into a
  // copy that ends with the lambda.
  auto optional_param = [](const std::optional<std::string>& text) -> SqlParam {
    if (!text) return nullptr;
    return std::string_view(*text);
  };
  auto ran = store.exec(
      "INSERT INTO chats (tab_id, data, session_id, api_history, updated_at, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?5)\n"
      "             ON CONFLICT(tab_id) DO UPDATE SET data = excluded.data, session_id = "
      "COALESCE(?3, chats.session_id), api_history = COALESCE(?4, chats.api_history), "
      "updated_at = excluded.updated_at",
      {tab_id, std::string_view(items_text), optional_param(session_id),
       optional_param(history_text), std::string_view(now)});
  if (!ran) {
    // The caller is never told; the stored conversation stays as it was.
    spdlog::warn("chat {} was not saved: {}", tab_id, ran.error().message);
  }
}

// Only updates, so for a tab that has no row yet it stores nothing and logs nothing. save_chat
// never writes this column, so the identity survives later saves.
void save_chat_auth_identity(LocalStore& store, std::string_view tab_id,
                             std::string_view identity) {
  auto ran =
      store.exec("UPDATE chats SET auth_identity = ?2 WHERE tab_id = ?1", {tab_id, identity});
  if (!ran) spdlog::warn("sign-in of chat {} was not saved: {}", tab_id, ran.error().message);
}

// Setting a model also takes the chat out of the archive. updated_at stays, so the chat keeps its
// place by date in list_chats.
void save_chat_model(LocalStore& store, std::string_view tab_id, std::string_view label,
                     std::string_view model_ref) {
  auto ran =
      store.exec("UPDATE chats SET archived = 0, model = ?2, model_ref = ?3 WHERE tab_id = ?1",
                 {tab_id, label, model_ref});
  if (!ran) spdlog::warn("model of chat {} was not saved: {}", tab_id, ran.error().message);
}

std::vector<std::string> ask_chat_tabs(LocalStore& store, std::string_view workspace_id) {
  const std::string prefix = ask_tab_prefix(workspace_id);
  // SQL substr counts characters of text, not bytes, so a byte length would miss ids with
  // multibyte characters. "ask:w1:" gives 7. Comparing by equality instead of LIKE keeps `%` and
  // `_` in an id literal.
  const auto chars = static_cast<std::int64_t>(char_count(prefix));
  std::vector<std::string> ids;
  (void)store.exec("SELECT tab_id FROM chats WHERE substr(tab_id, 1, ?1) = ?2",
                   {chars, std::string_view(prefix)}, [&ids](const SqlRow& row) -> Result<void> {
                     if (auto t = row.text(0)) ids.push_back(std::move(*t));
                     return {};
                   });
  return ids;
}

// Runs in the caller's transaction, so the renaming commits or rolls back with the caller's other
// changes. From "w1" to "w2" the prefix length is 7, so "ask:w1:abc" keeps its text from character
// 8 on and becomes "ask:w2:abc". Tab ids are unique, as the upsert in save_chat requires, so a new
// id that is already taken makes the update fail.
Result<void> move_ask_chats(LocalStore::Tx& tx, std::string_view from_ws, std::string_view to_ws) {
  const std::string from = ask_tab_prefix(from_ws);
  const std::string to = ask_tab_prefix(to_ws);
  const auto chars = static_cast<std::int64_t>(char_count(from));
  auto r = tx.exec(
      "UPDATE chats SET tab_id = ?3 || substr(tab_id, ?1 + 1) WHERE substr(tab_id, 1, ?1) = ?2",
      {chars, std::string_view(from), std::string_view(to)});
  if (!r) return fail(std::move(r.error()));
  return {};
}

Result<std::int64_t> delete_chat(LocalStore& store, std::string_view tab_id) {
  return store.exec("DELETE FROM chats WHERE tab_id = ?", {tab_id});
}

// `cutoff` is compared with updated_at as text, so it must have the format now_timestamp gives
// save_chat. A chat dated exactly at the cutoff stays, and pinned chats are never archived here.
Result<std::int64_t> archive_stale_chats(LocalStore& store, std::string_view prefix,
                                         std::string_view cutoff) {
  const auto n = static_cast<std::int64_t>(char_count(prefix));
  return store.exec(
      "UPDATE chats SET archived = 1 WHERE substr(tab_id, 1, ?1) = ?2 "
      "AND pinned = 0 AND archived = 0 "
      "AND updated_at < ?3",
      {n, prefix, cutoff});
}

// Archived chats are listed too, with their flag in the row. An empty prefix matches every tab id,
// and a null pattern turns the search off. The pattern is used as given: the caller adds the
// wildcards and escapes literal ones with a backslash. It is also matched against the raw JSON
// text of the conversation.
Result<std::vector<ChatListRow>> list_chats(LocalStore& store, std::string_view prefix,
                                            const std::optional<std::string>& like_pattern) {
  const auto n = static_cast<std::int64_t>(char_count(prefix));
  std::vector<ChatListRow> rows;
  SqlParam pat = like_pattern ? SqlParam(std::string_view(*like_pattern)) : SqlParam(nullptr);
  auto q = store.exec(
      "SELECT tab_id, data, updated_at, title, pinned, archived, model, created_at, model_ref FROM "
      "chats "
      "WHERE substr(tab_id, 1, ?1) = ?2 AND (?3 IS NULL OR title LIKE ?3 ESCAPE '\\' OR data LIKE "
      "?3 ESCAPE '\\') "
      "ORDER BY pinned DESC, updated_at DESC LIMIT 500",
      {n, prefix, pat}, [&](const SqlRow& r) -> Result<void> {
        // The values follow the field order of ChatListRow, not the column order: columns 6, 7 and
        // 8 come before 4 and 5. A change to the SELECT list must be carried over to these
        // indexes.
        rows.push_back(ChatListRow{r.text(0).value_or(""), r.text(1), r.text(2), r.text(3),
                                   r.text(6), r.text(7), r.text(8), r.integer(4).value_or(0),
                                   r.integer(5).value_or(0)});
        return {};
      });
  if (!q) return fail(std::move(q.error()));
  return rows;
}

// No title stores NULL, which clears the old one. updated_at is untouched, so renaming does not
// move the chat in the list.
Result<std::int64_t> set_chat_title(LocalStore& store, std::string_view tab_id,
                                    const std::optional<std::string>& title) {
  return store.exec("UPDATE chats SET title = ?2 WHERE tab_id = ?1",
                    {tab_id, title ? SqlParam(std::string_view(*title)) : SqlParam(nullptr)});
}

// Pinning also unarchives, while unpinning leaves the archived flag as it is. set_chat_archived
// does the reverse, so neither call leaves a chat both pinned and archived.
Result<std::int64_t> set_chat_pinned(LocalStore& store, std::string_view tab_id, bool pinned) {
  return store.exec(
      "UPDATE chats SET pinned = ?2, archived = CASE WHEN ?2 = 1 THEN 0 ELSE archived END WHERE "
      "tab_id = ?1",
      {tab_id, std::int64_t(pinned ? 1 : 0)});
}

// Unarchiving sets updated_at to `now`; with its old date the chat could be archived again by the
// next archive_stale_chats. Archiving keeps the date.
Result<std::int64_t> set_chat_archived(LocalStore& store, std::string_view tab_id, bool archived,
                                       std::string_view now) {
  return store.exec(
      "UPDATE chats SET archived = ?2, pinned = CASE WHEN ?2 = 1 THEN 0 ELSE pinned END, "
      "updated_at = CASE WHEN ?2 = 0 THEN ?3 ELSE updated_at END WHERE tab_id = ?1",
      {tab_id, std::int64_t(archived ? 1 : 0), now});
}

}  // namespace rz
