// Agent conversations, one row of `chats` per tab; the only code that reads
// a row.
//
// Nothing here ever disturbs a running conversation: a failed write is
// logged and dropped. A save replaces the items and, when given, the session
// id and the API history; it never clears those two and never touches the
// title, pin, archive, model or sign-in columns, which have writes of their
// own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// A conversation about a whole workspace rather than one connection's tab:
// its tab id is "ask:", the workspace's id, ":" and a name of its own.
bool is_ask_tab(std::string_view tab_id);
// The start of the tab ids of the workspace's whole-workspace conversations.
std::string ask_tab_prefix(std::string_view workspace_id);

struct ChatContent {
  std::vector<Json> data;
  std::optional<std::string> session_id;
  std::vector<Json> api_history;
  // The sign-in the Claude Code session last ran under; none before one ran.
  std::optional<std::string> auth_identity;
};

// The row for code that saves over it: a missing row is an empty one; a
// failed read, data that is not text, or a column that is not a JSON array
// is an error, so that nothing is saved over a row that could not be read.
Result<ChatContent> read_chat(LocalStore& store, std::string_view tab_id);
// The row for showing it: a missing or unreadable row loads as an empty
// conversation, a damaged column as an empty list.
ChatContent load_chat(LocalStore& store, std::string_view tab_id);

// The tab ids of the workspace's whole-workspace conversations. Rows the
// store cannot list are left out.
std::vector<std::string> ask_chat_tabs(LocalStore& store, std::string_view workspace_id);
// Within a transaction: the workspace's whole-workspace conversations are
// the other workspace's from now on (their tab ids take its prefix).
Result<void> move_ask_chats(LocalStore::Tx& tx, std::string_view from_ws, std::string_view to_ws);
Result<std::int64_t> delete_chat(LocalStore& store, std::string_view tab_id);

// A conversation as the list of a workspace's conversations shows it.
struct ChatListRow {
  std::string tab;
  std::optional<std::string> data, updated, title, model, created, model_ref;
  std::int64_t pinned = 0, archived = 0;
};
// Archives the conversations under the tab-id prefix that are neither
// pinned nor archived and were last changed before `cutoff`.
Result<std::int64_t> archive_stale_chats(LocalStore& store, std::string_view prefix,
                                         std::string_view cutoff);
// The conversations under the tab-id prefix, pinned first, then the newest;
// at most 500. `like_pattern` (an escaped LIKE pattern with '\\' as its
// escape) keeps those whose title or items match.
Result<std::vector<ChatListRow>> list_chats(LocalStore& store, std::string_view prefix,
                                            const std::optional<std::string>& like_pattern);
// Each answers the number of rows changed: 0 when there is no such row.
// No title (none, or blank) clears it.
Result<std::int64_t> set_chat_title(LocalStore& store, std::string_view tab_id,
                                    const std::optional<std::string>& title);
// Pinning takes it out of the archive.
Result<std::int64_t> set_chat_pinned(LocalStore& store, std::string_view tab_id, bool pinned);
// Archiving unpins it; taking it out of the archive marks it changed `now`.
Result<std::int64_t> set_chat_archived(LocalStore& store, std::string_view tab_id, bool archived,
                                       std::string_view now);

// `api_history` null keeps the stored history; an empty list stores "[]".
void save_chat(LocalStore& store, std::string_view tab_id, const std::vector<Json>& items,
               const std::optional<std::string>& session_id, const std::vector<Json>* api_history);
// Records the sign-in a Claude Code session of the tab ran under.
void save_chat_auth_identity(LocalStore& store, std::string_view tab_id, std::string_view identity);
// A message was sent: the row is taken out of the archive and labelled with
// the model the message went to (`label` for the list, `model_ref` the
// model menu's choice as JSON text).
void save_chat_model(LocalStore& store, std::string_view tab_id, std::string_view label,
                     std::string_view model_ref);

}  // namespace rz
