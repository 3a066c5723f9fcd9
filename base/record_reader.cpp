// The strict record reader shared by every stored and exchanged record.
#include "base/record_reader.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace rz {
namespace {

// Turns one JSON value into typed fields. Each read goes through `find`, which looks a key up by
// name in an object or by position in an array, and then checks the kind and range. The first
// mismatch is stored in `fault_`; from then on `find` answers nullptr, so a returned zero, empty
// text or fallback means nothing until the fault has been checked.
bool is_text(const Json& v) { return v.is_string(); }
bool is_flag(const Json& v) { return v.is_boolean(); }
// Only integers written without fraction or exponent are stored by the
// parser as integer kinds; 1.0 stays a floating-point number.
bool is_integer(const Json& v) { return v.is_number_integer(); }

// The value of a non-negative integer, whichever integer kind holds it (a
// value built in memory from a signed number is not "unsigned").
std::optional<std::uint64_t> non_negative(const Json& v) {
  // Tested first because unsigned values also count as integers: 9223372036854775808 read as
  // signed would turn negative and be refused.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

}  // namespace

// Keeps a reference to `value` and views of the field names, so both must outlive the reader; the
// record name is copied.
RecordReader::RecordReader(const Json& value, std::string_view record,
                           std::vector<std::string_view> fields)
    : value_(value), record_(record), fields_(std::move(fields)) {
  if (value_.is_array()) {
    if (value_.size() > fields_.size()) {
      fault_ = "invalid length " + std::to_string(value_.size()) + ", expected " + record_ +
               " with " + std::to_string(fields_.size()) + " elements";
    }
  } else if (!value_.is_object()) {
    fault_ = "invalid type: expected " + record_;
  }
}

const Json* RecordReader::find(std::string_view key, bool required) {
  // Past this guard the value is an object, or an array no longer than `fields_`; the lookups
  // below rely on that.
  if (!ok()) return nullptr;
  const Json* found = nullptr;
  if (value_.is_object()) {
    auto it = value_.find(key);
    if (it != value_.end()) found = &*it;
  } else {
    // With fields a, b, c and a two-element array, b is position 1 and found, while c is position
    // 2 and missing. An unlisted key gets position 3, which is also missing, never out of bounds.
    auto pos = std::find(fields_.begin(), fields_.end(), key) - fields_.begin();
    if (static_cast<std::size_t>(pos) < value_.size()) found = &value_[pos];
  }
  if (!found && required) fault_ = "missing field `" + std::string(key) + "` in " + record_;
  return found;
}

void RecordReader::refuse(std::string_view key, std::string_view what) {
  if (fault_.empty()) {
    fault_ = "invalid value for field `" + std::string(key) + "` in " + record_ + ": " +
             std::string(what);
  }
}

// Answers nullptr for a missing and for a wrongly typed value alike; the fault is already
// recorded, so callers just return a neutral value.
const Json* RecordReader::typed(std::string_view key, bool required, bool (*is)(const Json&),
                                std::string_view expected) {
  const Json* v = find(key, required);
  if (!v) return nullptr;
  if (!is(*v)) {
    refuse(key, "expected " + std::string(expected));
    return nullptr;
  }
  return v;
}

std::string RecordReader::text(std::string_view key) {
  const Json* v = typed(key, true, is_text, "a string");
  return v ? v->get<std::string>() : std::string();
}

bool RecordReader::flag(std::string_view key) {
  const Json* v = typed(key, true, is_flag, "a boolean");
  return v ? v->get<bool>() : false;
}

std::int64_t RecordReader::i64(std::string_view key) {
  // Only reports a missing key; `i64_or` then looks it up again for the kind and range checks, so
  // its 0 only ever accompanies a fault.
  if (!find(key, true)) return 0;
  return i64_or(key, 0);
}

std::uint64_t RecordReader::u64(std::string_view key) {
  const Json* v = typed(key, true, is_integer, "an unsigned integer");
  if (!v) return 0;
  auto n = non_negative(*v);
  // `is_integer` lets negatives through, so -1 is refused here while 1.5 already failed in
  // `typed`.
  if (!n) {
    refuse(key, "expected a non-negative integer");
    return 0;
  }
  return *n;
}

std::uint16_t RecordReader::u16(std::string_view key) {
  const Json* v = typed(key, true, is_integer, "an integer from 0 to 65535");
  if (!v) return 0;
  auto n = non_negative(*v);
  // Compared at 64 bits before narrowing, since 65536 would otherwise become 0.
  if (!n || *n > 65535) {
    refuse(key, "expected an integer from 0 to 65535");
    return 0;
  }
  return static_cast<std::uint16_t>(*n);
}

std::string RecordReader::text_or(std::string_view key, std::string_view fallback) {
  const Json* v = find(key, false);
  if (!v) return std::string(fallback);
  if (!v->is_string()) {
    refuse(key, "expected a string");
    return std::string(fallback);
  }
  return v->get<std::string>();
}

bool RecordReader::flag_or(std::string_view key, bool fallback) {
  const Json* v = find(key, false);
  if (!v) return fallback;
  if (!v->is_boolean()) {
    refuse(key, "expected a boolean");
    return fallback;
  }
  return v->get<bool>();
}

std::int64_t RecordReader::i64_or(std::string_view key, std::int64_t fallback) {
  const Json* v = find(key, false);
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    // The limit is cast to unsigned so that both sides compare without a sign change:
    // 9223372036854775807 passes, one more is refused.
    if (v->get<std::uint64_t>() >
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      refuse(key, "integer out of the signed 64-bit range");
      return fallback;
    }
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  refuse(key, "expected an integer");
  return fallback;
}

Json RecordReader::any_or(std::string_view key, Json fallback) {
  const Json* v = find(key, false);
  return v ? *v : std::move(fallback);
}

std::optional<std::string> RecordReader::opt_text(std::string_view key) {
  const Json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) {
    refuse(key, "expected a string");
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::optional<std::int64_t> RecordReader::opt_i64(std::string_view key) {
  const Json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  // A refused value gives an optional holding 0, not an empty one; only the fault tells it from a
  // real 0.
  return i64_or(key, 0);
}

std::optional<Json> RecordReader::opt_any(std::string_view key) {
  const Json* v = find(key, false);
  if (!v || v->is_null()) return std::nullopt;
  return *v;
}

// An empty string stays an empty JSON string; only an absent one becomes null.
Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace rz
