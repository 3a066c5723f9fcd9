// Bounded, non-throwing JSON reading and compact writing.
#include "base/json.h"

namespace rz {

bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return false;
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth,
                               JsonParseFailure& failure) {
  // A cheap pre-scan refuses deep values before the parser builds anything.
  if (json_nesting_exceeds(text, max_depth)) {
    failure.what = "nesting deeper than " + std::to_string(max_depth) + " levels";
    return std::nullopt;
  }
  try {
    Json value = Json::parse(text.begin(), text.end());
    return value;
  } catch (const Json::exception& e) {
    failure.what = e.what();
    return std::nullopt;
  }
}

std::optional<Json> parse_json(std::string_view text, std::size_t max_depth) {
  JsonParseFailure ignored;
  return parse_json(text, max_depth, ignored);
}

const std::string* text_member_ptr(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const std::string* text = text_member_ptr(object, key);
  if (!text) return std::nullopt;
  return *text;
}

std::string text_member_or(const Json& object, std::string_view key, std::string fallback) {
  auto text = text_member(object, key);
  return text ? std::move(*text) : std::move(fallback);
}

std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace rz
