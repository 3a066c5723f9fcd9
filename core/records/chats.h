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
