// A generic reader of rows whose first column is JSON text, and the
// filter of id lists against the ids that exist.
#include "core/runtime/json_rows.h"

#include <algorithm>

#include "core/runtime/kv.h"

namespace rz {

// Reads text columns through a per-row callback on `exec` and narrows id lists to known ids. The
// list reader skips a row it cannot parse, while the single-value reader turns an unreadable value
// into an error. Both hand a failed statement's error to the caller.
Result<std::vector<Json>> query_json_rows(LocalStore& store, std::string_view sql,
                                          std::initializer_list<SqlParam> params) {
  return query_json_rows(store, sql, std::span<const SqlParam>(params.begin(), params.size()));
}

Result<std::vector<Json>> query_json_rows(LocalStore& store, std::string_view sql,
                                          std::span<const SqlParam> params) {
  std::vector<Json> out;
  auto ran = store.exec(sql, params, [&out](const SqlRow& row) -> Result<void> {
    if (auto text = row.text(0)) {
      if (auto value = parse_json(*text)) out.push_back(std::move(*value));
    }
    return {};
  });
  // Rows gathered before a failure are dropped, so a caller never takes a partial list for a full
  // one.
  if (!ran) return fail(std::move(ran.error()));
  return out;
}

// Repeats survive and a non-array gives an empty list: ["b", 7, "a", "b"] against known {"a", "b"}
// yields "b", "a", "b".
std::vector<std::string> keep_known_ids(const Json& array, const std::vector<std::string>& known) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  for (const auto& item : array) {
    if (!item.is_string()) continue;
    const auto& text = item.get_ref<const std::string&>();
    if (std::find(known.begin(), known.end(), text) != known.end()) out.push_back(text);
  }
  return out;
}

namespace {

// One body for the store and an open transaction, so both judge values alike.
template <typename Db>
Result<std::optional<std::string>> one_text_on(Db& db, std::string_view sql, std::string_view key) {
  std::optional<std::string> text;
  bool non_text = false;
  auto ran = db.exec(sql, {key}, [&](const SqlRow& row) -> Result<void> {
    text = row.text(0);
    // Without this flag, an unreadable value would look like a missing row, as `text` is empty in
    // both cases.
    if (!text) non_text = true;
    return {};
  });
  if (!ran) return fail(std::move(ran.error()));
  if (non_text) return fail(store_error("a stored value is not text"));
  return text;
}

}  // namespace

Result<std::optional<std::string>> query_one_text(LocalStore& store, std::string_view sql,
                                                  std::string_view key) {
  return one_text_on(store, sql, key);
}

Result<std::optional<std::string>> query_one_text(LocalStore::Tx& tx, std::string_view sql,
                                                  std::string_view key) {
  return one_text_on(tx, sql, key);
}

}  // namespace rz
