// Loading and saving agent conversations.
#include "core/records/chats.h"

#include <spdlog/spdlog.h>

#include <utility>

#include "base/error.h"
#include "core/runtime/timestamps.h"

namespace rz {
namespace {

// Elements of a stored JSON array; anything else reads as an empty list.
std::vector<Json> array_items(const std::optional<std::string>& text) {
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

ChatContent load_chat(LocalStore& store, std::string_view tab_id) {
  bool found = false;
  std::optional<std::string> data, session_id, api_history;
  auto ran = store.exec("SELECT data, session_id, api_history FROM chats WHERE tab_id = ?",
                        {tab_id}, [&](const SqlRow& row) -> Result<void> {
                          if (found) return {};  // only the first row counts
                          found = true;
                          data = row.text(0);
                          if (!data) return fail(store_error("chat data is not text"));
                          session_id = row.text(1);
                          api_history = row.text(2);
                          return {};
                        });
  if (!ran || !found) return {};
  // Parsing happens after the store lock is released.
  ChatContent out;
  out.data = array_items(data);
  out.session_id = std::move(session_id);
  out.api_history = array_items(api_history);
  return out;
}

void save_chat(LocalStore& store, std::string_view tab_id, const std::vector<Json>& items,
               const std::optional<std::string>& session_id, const std::vector<Json>* api_history) {
  std::optional<std::string> history_text;
  if (api_history != nullptr) history_text = array_text(*api_history);
  const std::string items_text = array_text(items);
  const std::string now = now_timestamp();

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

}  // namespace rz
