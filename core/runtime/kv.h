// The key-value table: one JSON text per key, read and written by type.
//
// A get never fails: a missing row, a store failure and a stored text that
// does not decode into the asked type all read as absent, so a value that
// another version wrote in another shape behaves like a missing one until
// the next put replaces it. A put writes compact JSON; sets are written as
// sorted arrays of unique texts and maps as objects in ascending key order,
// so equal content always gives equal text.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/store.h"

namespace rz {

// A team's role policy as the cloud service signed it. Written as the object
// {"epoch","doc","mac"}; read from that object with its members in any order
// (other members ignored) or from the array [epoch, doc, mac]. A missing or
// repeated member or a wrong JSON type makes it unreadable.
struct Signed {
  std::uint64_t epoch = 0;
  std::string doc;
  std::string mac;
  bool operator==(const Signed&) const = default;
};

void to_json(Json& j, const Signed& s);
// Throws nlohmann's type_error on an unreadable value. A parsed value cannot
// show repeated members any more; signed_from_text sees them.
void from_json(const Json& j, Signed& s);
std::optional<Signed> signed_from_json(const Json& j);
std::optional<Signed> signed_from_text(std::string_view text);

// Compact JSON text for storing. Unlike to_text it refuses a string that is
// not valid UTF-8 (invalid_data_error) rather than storing altered bytes.
Result<std::string> json_text_for_store(const Json& value);

namespace kv_detail {
// The stored text under the key; absent on a missing row or any failure.
std::optional<std::string> read_text(LocalStore& store, std::string_view key);
std::optional<std::set<std::string>> as_text_set(const Json& j);
std::optional<std::map<std::string, std::string>> as_text_map(const Json& j);
}  // namespace kv_detail

// Decodes one stored text into T; the same rules as kv_get.
template <typename T>
std::optional<T> kv_decode(std::string_view text) {
  if constexpr (std::is_same_v<T, Signed>) {
    return signed_from_text(text);
  } else {
    std::optional<Json> j = parse_json(text);
    if (!j) return std::nullopt;
    if constexpr (std::is_same_v<T, Json>) {
      return j;
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!j->is_string()) return std::nullopt;
      return j->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!j->is_boolean()) return std::nullopt;
      return j->template get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      // nlohmann would wrap -1 into a huge unsigned or cut 1.5 to 1.
      if (j->is_number_unsigned()) {
        const auto v = j->template get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(v);
      }
      if (j->is_number_integer()) {
        const auto v = j->template get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          return std::nullopt;  // a negative number
        } else {
          if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
            return std::nullopt;
          }
          return static_cast<T>(v);
        }
      }
      return std::nullopt;
    } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
      return kv_detail::as_text_set(*j);
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
      return kv_detail::as_text_map(*j);
    } else {
      try {
        return j->template get<T>();
      } catch (...) {  // a record's from_json may throw anything
        return std::nullopt;
      }
    }
  }
}

template <typename T>
std::optional<T> kv_get(LocalStore& store, std::string_view key) {
  std::optional<std::string> text = kv_detail::read_text(store, key);
  if (!text) return std::nullopt;
  return kv_decode<T>(*text);
}

// Stores the value's JSON text under the key, replacing any previous value.
Result<void> kv_put_json(LocalStore& store, std::string_view key, const Json& value);

template <typename T>
Result<void> kv_put(LocalStore& store, std::string_view key, const T& value) {
  Json j;
  try {
    j = value;  // std::set and std::map iterate in ascending key order
  } catch (const std::exception& e) {
    return fail(invalid_data_error(e.what()));
  }
  return kv_put_json(store, key, j);
}

// The stored text under the key; none when there is no row. Unlike kv_get, a
// store failure is the error: whoever would make something new when a row
// is missing reads through this, so nothing is made over a row that merely
// could not be read.
Result<std::optional<std::string>> kv_read_checked(LocalStore& store, std::string_view key);
// The rows whose keys start with one of the prefixes, as (key, text) pairs
// in the store's order; rows whose value is not text are left out.
Result<std::vector<std::pair<std::string, std::string>>> kv_rows_with_prefixes(
    LocalStore& store, std::initializer_list<std::string_view> prefixes);

// Removes the key; answers 1 when it was there, 0 when not.
Result<std::int64_t> kv_delete(LocalStore& store, std::string_view key);

// Where "active_ws" or an "active_ws#screen:<id>" key holds the Personal
// workspace, puts the given JSON text (a JSON string of a workspace id)
// instead. A text that is not a JSON string is refused with bad_request.
Result<std::int64_t> repair_active_ws(LocalStore& store, std::string_view ws_id_json_text);

// Stores a JSON text the caller wrote itself, as it stands.
Result<void> kv_put_text(LocalStore& store, std::string_view key, std::string_view json_text);

// The same reads and writes within a transaction.
Result<std::optional<std::string>> kv_read_checked(LocalStore::Tx& tx, std::string_view key);
Result<void> kv_put_json(LocalStore::Tx& tx, std::string_view key, const Json& value);
Result<void> kv_put_text(LocalStore::Tx& tx, std::string_view key, std::string_view json_text);
Result<std::int64_t> kv_delete(LocalStore::Tx& tx, std::string_view key);
Result<std::int64_t> repair_active_ws(LocalStore::Tx& tx, std::string_view ws_id_json_text);

}  // namespace rz
