// Bounded, non-throwing JSON reading and compact writing.
#include "base/json.h"

namespace rz {
std::optional<Json> parse_json(std::string_view text, std::size_t max_depth,
                               JsonParseFailure& failure) {
  // A cheap pre-scan of bracket depth outside strings refuses deep values
  // before the parser builds anything.
  {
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
        if (++depth > max_depth) {
          failure.what = "nesting deeper than " + std::to_string(max_depth) + " levels";
          return std::nullopt;
        }
      } else if (c == ']' || c == '}') {
        if (depth > 0) --depth;
      }
    }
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

std::string to_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool is_valid_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace rz
