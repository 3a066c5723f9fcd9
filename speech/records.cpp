/*
 * Parses JSON records strictly and reads typed fields out of them, with fault texts that name the
 * field. parse_record_text comes first and refuses repeated keys; record_text, record_u64 and
 * record_texts then all go through record_field, which tells a missing field from one of the wrong
 * type. Failures come back as values, and parsing is set not to throw.
 */
#include "speech/records.h"

#include <set>

namespace rz::speech {

std::expected<Json, std::string> parse_record_text(std::string_view text) {
  if (json_nesting_exceeds(text, kMaxJsonDepth)) return std::unexpected("the text nests too deep");
  // One set of seen keys per open object, so the same key may appear in different objects:
  // {"a":{"x":1},"b":{"x":2}} passes, while {"a":1,"a":2} gives "duplicate field a".
  std::vector<std::set<std::string>> keys;
  std::string repeated;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    (void)depth;
    if (event == Json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (event == Json::parse_event_t::key && !keys.empty()) {
      std::string k = parsed.get<std::string>();
      if (!keys.back().insert(k).second && repeated.empty()) repeated = k;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), watch, false);
  if (value.is_discarded()) return std::unexpected("the text is not valid JSON");
  if (!repeated.empty()) return std::unexpected("duplicate field " + repeated);
  return value;
}

// Accepts integers only: 3.0 is a floating-point number and is refused, as is -1. The signed
// branch serves values that are stored as signed but are not negative.
std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The pointer leads into the given object and is valid only while that object lives unchanged. A
// field holding null counts as present.
std::expected<const Json*, std::string> record_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::unexpected("expected an object");
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected("missing field " + std::string(key));
  return &*it;
}

std::expected<std::string, std::string> record_text(const Json& object, std::string_view key) {
  auto v = record_field(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected("field " + std::string(key) + ": expected a text");
  return (*v)->get<std::string>();
}

std::expected<std::uint64_t, std::string> record_u64(const Json& object, std::string_view key) {
  auto v = record_field(object, key);
  if (!v) return std::unexpected(v.error());
  auto n = as_u64(**v);
  if (!n) return std::unexpected("field " + std::string(key) + ": expected a non-negative integer");
  return *n;
}

// One element that is not a text fails the whole list; an empty list is valid.
std::expected<std::vector<std::string>, std::string> record_texts(const Json& object,
                                                                  std::string_view key) {
  auto v = record_field(object, key);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_array()) return std::unexpected("field " + std::string(key) + ": expected a list");
  std::vector<std::string> out;
  for (const auto& e : **v) {
    if (!e.is_string())
      return std::unexpected("field " + std::string(key) + ": expected a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace rz::speech
