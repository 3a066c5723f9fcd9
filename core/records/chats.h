// Agent conversations, one row of `chats` per tab.
//
// Neither operation ever disturbs a running conversation: a missing or
// unreadable row loads as an empty conversation, and a failed save is
// logged and dropped. A save replaces the items and, when given, the session
// id and the API history; it never clears those two and never touches the
// title, pin, archive, model or sign-in columns that the agent writes itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

struct ChatContent {
  std::vector<Json> data;
  std::optional<std::string> session_id;
  std::vector<Json> api_history;
};

ChatContent load_chat(LocalStore& store, std::string_view tab_id);

// `api_history` null keeps the stored history; an empty list stores "[]".
void save_chat(LocalStore& store, std::string_view tab_id, const std::vector<Json>& items,
               const std::optional<std::string>& session_id, const std::vector<Json>* api_history);

}  // namespace rz
