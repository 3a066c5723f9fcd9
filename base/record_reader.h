// Strict reading of the stored and exchanged records. Records describe
// their fields once with base/record_fields.h, which reads through this.
//
// Every record follows one set of rules, so they are written once here:
// - the value is an object whose keys may come in any order (unknown keys
//   are skipped), or an array of the field values in the record's order; an
//   array longer than the record, or anything else, is unreadable;
// - a missing key (or a missing trailing array element) takes the field's
//   default, is absent for an optional field, and makes the record
//   unreadable for a required one;
// - null reads as absent for an optional field and is refused everywhere
//   else, except by fields that take any JSON value;
// - integers must be written as integers (no fraction, no exponent, 1.0
//   included) and fit the field's range.
//
// A reader keeps the first fault and reads every later field as its
// default, so a record reader is a straight list of field reads followed by
// `finish`, which answers the record or that first fault.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace rz {

class RecordReader {
 public:
  // `fields` lists every key of the record in its order (the array form's
  // positions). `record` names the record in fault texts.
  RecordReader(const Json& value, std::string_view record, std::vector<std::string_view> fields);

  // Required fields.
  std::string text(std::string_view key);
  bool flag(std::string_view key);
  std::int64_t i64(std::string_view key);
  std::uint64_t u64(std::string_view key);
  std::uint16_t u16(std::string_view key);

  // Fields with a default.
  std::string text_or(std::string_view key, std::string_view fallback);
  bool flag_or(std::string_view key, bool fallback);
  std::int64_t i64_or(std::string_view key, std::int64_t fallback);
  // Any JSON value, null included; `fallback` when missing.
  Json any_or(std::string_view key, Json fallback);

  // Optional fields: absent when missing or null.
  std::optional<std::string> opt_text(std::string_view key);
  std::optional<std::int64_t> opt_i64(std::string_view key);
  std::optional<Json> opt_any(std::string_view key);

  // A nested value read by `read`, which answers the value or a fault text;
  // `missing` answers the field's value when the key is missing (none:
  // required).
  template <typename T>
  T nested(std::string_view key, const std::function<Result<T>(const Json&)>& read,
           std::optional<T> missing) {
    const Json* v = find(key, !missing.has_value());
    if (!v) return missing.value_or(T{});
    if (v->is_null()) {
      refuse(key, "null");
      return missing.value_or(T{});
    }
    auto got = read(*v);
    if (!got) {
      std::string why = got.error().message;
      if (why.starts_with("invalid data: ")) why.erase(0, 14);
      if (fault_.empty()) fault_ = std::string(key) + ": " + why;
      return missing.value_or(T{});
    }
    return std::move(*got);
  }

  bool ok() const { return fault_.empty(); }
  const std::string& fault() const { return fault_; }
  // The record, or the first fault as the invalid-data error.
  template <typename T>
  Result<T> finish(T record) {
    if (!ok()) return fail(invalid_data_error(fault_));
    return record;
  }

 private:
  // The value of the key; nullptr when missing (a fault when `required`).
  const Json* find(std::string_view key, bool required);
  void refuse(std::string_view key, std::string_view what);
  const Json* typed(std::string_view key, bool required, bool (*is)(const Json&),
                    std::string_view expected);

  const Json& value_;
  std::string record_;
  std::vector<std::string_view> fields_;
  std::string fault_;
};

// Reads every element of an array with `read`; any unreadable element (or
// a value that is not an array) makes the whole list unreadable.
template <typename T>
Result<std::vector<T>> read_list(const Json& value, Result<T> (*read)(const Json&)) {
  if (!value.is_array()) return fail(invalid_data_error("expected an array"));
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto got = read(element);
    if (!got) return fail(std::move(got.error()));
    out.push_back(std::move(*got));
  }
  return out;
}

// JSON for an optional text: the text or null.
Json text_or_null(const std::optional<std::string>& text);

}  // namespace rz
