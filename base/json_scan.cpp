// The in-place JSON reader.
#include "base/json_scan.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace rz {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit; 'b' and 'B' both give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void JsonScan::blanks() {
  while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
}

// A mismatch is no failure, so callers can probe for a comma or a closing bracket. The blanks
// before it stay skipped either way.
bool JsonScan::consume(char c) {
  blanks();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool JsonScan::finish() {
  if (failed_) return false;
  blanks();
  return pos_ == text_.size() || fail();
}

// Tells the kind of the next value from its first character and leaves that character unread.
// Every number start gives 'n', which is why null gives 'u'. 0 stands for the end, an earlier
// failure, or a character that starts no value.
char JsonScan::peek() {
  if (failed_) return 0;
  blanks();
  if (pos_ >= text_.size()) return 0;
  const char c = text_[pos_];
  switch (c) {
    case '{':
    case '[':
    case '"':
    case 't':
    case 'f':
      return c;
    case 'n':
      return 'u';
    default:
      return c == '-' || is_digit(c) ? 'n' : 0;
  }
}

bool JsonScan::enter(char open) {
  if (failed_ || !consume(open)) return fail();
  // The bound itself is allowed: at 128, depth 128 passes and 129 fails.
  if (++depth_ > kMaxJsonDepth) return fail();
  return true;
}

bool JsonScan::read_key() {
  blanks();
  if (!string(key_view_, key_)) return false;
  return consume(':') || fail();
}

// Without an escape `out` views the input and nothing is copied; with one it views `scratch`, and
// lasts only until that buffer changes.
bool JsonScan::string(std::string_view& out, std::string& scratch) {
  if (failed_) return false;
  blanks();
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
  const std::size_t start = pos_ + 1;
  std::size_t i = start;
  bool ascii = true;
  const char* d = text_.data();
  const std::size_t n = text_.size();
  for (;;) {
    // Skips eight bytes at a time while none needs a look. The steps below take a flagged word, or
    // a tail shorter than eight bytes, one byte at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, d + i, sizeof w);
      if (json_bytes_to_look_at(w) != 0) break;
      i += 8;
    }
    if (i >= n) return fail();
    const auto c = static_cast<unsigned char>(d[i]);
    if (c == '"') break;
    // pos_ still stands on the opening quote here, so read_string can start the string over and
    // move pos_ itself.
    if (c == '\\') {
      // An escape: the string is unescaped into the scratch buffer.
      if (!read_string(scratch)) return false;
      out = scratch;
      return true;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) ascii = false;
    ++i;
  }
  const std::string_view run = text_.substr(start, i - start);
  // The UTF-8 check runs once over the whole run, and only if a byte of 0x80 or more was seen.
  if (!ascii && !is_valid_utf8(run)) return fail();
  pos_ = i + 1;
  out = run;
  return true;
}

// Copies the stretches between escapes whole and appends each decoded escape after them. On
// failure `out` may hold the part read so far.
bool JsonScan::read_string(std::string& out) {
  out.clear();
  if (pos_ >= text_.size() || text_[pos_] != '"') return fail();
  ++pos_;
  std::size_t run = pos_;
  bool plain = true;  // only ASCII seen since the last check
  // Each stretch must be valid UTF-8 by itself, so a multi-byte character cannot be split by an
  // escape.
  auto flush = [&](std::size_t end) {
    const std::string_view part = text_.substr(run, end - run);
    if (!plain && !is_valid_utf8(part)) return false;
    out.append(part);
    plain = true;
    return true;
  };
  while (pos_ < text_.size()) {
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (!flush(pos_)) return fail();
      ++pos_;
      return true;
    }
    if (c < 0x20) return fail();
    if (c >= 0x80) plain = false;
    if (c != '\\') {
      ++pos_;
      continue;
    }
    if (!flush(pos_)) return fail();
    if (++pos_ >= text_.size()) return fail();
    const char e = text_[pos_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        // Takes exactly four hex digits and moves pos_ only when all four are good: "00e9" gives
        // 0xE9.
        auto four = [&](char32_t& unit) {
          if (pos_ + 4 > text_.size()) return false;
          unit = 0;
          for (int i = 0; i < 4; ++i) {
            const int h = hex_value(text_[pos_ + i]);
            if (h < 0) return false;
            unit = unit * 16 + static_cast<char32_t>(h);
          }
          pos_ += 4;
          return true;
        };
        char32_t unit = 0;
        if (!four(unit)) return fail();
        // A low half with no high half before it is no character.
        if (unit >= 0xDC00 && unit <= 0xDFFF) return fail();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          // A high surrogate must be followed by its low half.
          char32_t low = 0;
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            return fail();
          pos_ += 2;
          if (!four(low) || low < 0xDC00 || low > 0xDFFF) return fail();
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        break;
      }
      default:
        return fail();
    }
    // The next stretch starts after the escape, so its raw bytes are never copied.
    run = pos_;
  }
  return fail();
}

// Finds the end of a number by the JSON grammar without converting it; a failure gives an empty
// text.
std::string_view JsonScan::number_text() {
  const std::size_t start = pos_;
  auto digits = [&] {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return pos_ > from;
  };
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  // A leading zero ends the whole part: "01" yields "0" and leaves the "1" for the caller to trip
  // over.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else if (!digits()) {
    fail();
    return {};
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (!digits()) {
      fail();
      return {};
    }
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (!digits()) {
      fail();
      return {};
    }
  }
  return text_.substr(start, pos_ - start);
}

// Expects pos_ on the word's first letter, blanks already skipped by peek. A text that ends early
// compares unequal and fails.
bool JsonScan::literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) return fail();
  pos_ += word.size();
  return true;
}

// A failed read gives null just as a JSON null does, so only failed_ tells them apart; the object
// and array cases check it after each nested value.
Json JsonScan::value() {
  switch (peek()) {
    case '"': {
      std::string_view text;
      std::string scratch;
      if (!string(text, scratch)) return nullptr;
      return Json(std::string(text));
    }
    case 'n': {
      const std::string_view t = number_text();
      if (failed_) return nullptr;
      const bool whole = t.find_first_of(".eE") == std::string_view::npos;
      // Negative whole numbers are kept signed and the others unsigned, so 18446744073709551615
      // stays exact. One more is out of range for from_chars and falls through to parse_json.
      if (whole && t.front() == '-') {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size()) return Json(n);
      } else if (whole) {
        std::uint64_t n = 0;
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc() && end == t.data() + t.size()) return Json(n);
      }
      // A fraction, an exponent or a whole number out of range: the
      // parser's own reading of it.
      auto parsed = parse_json(t);
      if (!parsed) fail();
      return parsed ? std::move(*parsed) : Json(nullptr);
    }
    case 't':
      return literal("true") ? Json(true) : Json(nullptr);
    case 'f':
      return literal("false") ? Json(false) : Json(nullptr);
    case 'u':
      literal("null");
      return nullptr;
    case '{': {
      // Built as the parser builds it: a member given again replaces the
      // value in its first place. The depth bound is this reader's own.
      Json out = Json::object();
      const bool read = object([&](std::string_view key) {
        Json v = value();
        if (failed_) return false;
        out[std::string(key)] = std::move(v);
        return true;
      });
      return read ? out : Json(nullptr);
    }
    case '[': {
      Json out = Json::array();
      const bool read = array([&] {
        Json v = value();
        if (failed_) return false;
        out.push_back(std::move(v));
        return true;
      });
      return read ? out : Json(nullptr);
    }
    default:
      fail();
      return nullptr;
  }
}

// Gives the value's own bytes, inner blanks and escapes included, after checking its syntax; `out`
// is left alone on failure.
bool JsonScan::raw(std::string_view& out) {
  if (peek() == 0) return fail();
  // peek has already passed the blanks, so the slice starts at the value itself.
  const std::size_t start = pos_;
  if (!skip()) return false;
  out = text_.substr(start, pos_ - start);
  return true;
}

// In the switch, `break` means a value has ended and `continue` means one must follow. For
// {"a":[1]} the stack grows to } and ], the 1 ends a value, then both brackets are closed in turn
// and the empty stack ends the walk.
bool JsonScan::skip() {
  // Without recursion: the open containers' closing brackets on a stack.
  std::vector<char> open;
  std::string scratch;
  std::string_view text;
  for (;;) {
    switch (peek()) {
      case '{':
        if (!enter('{')) return false;
        open.push_back('}');
        // An empty container is a finished value at once. Testing for it only here makes a bracket
        // right after a comma fail, as in [1,].
        if (consume('}')) {
          open.pop_back();
          leave();
          break;
        }
        if (!read_key()) return false;
        continue;
      case '[':
        if (!enter('[')) return false;
        open.push_back(']');
        if (consume(']')) {
          open.pop_back();
          leave();
          break;
        }
        continue;
      case '"':
        if (!string(text, scratch)) return false;
        break;
      case 'n':
        number_text();
        if (failed_) return false;
        break;
      case 't':
        if (!literal("true")) return false;
        break;
      case 'f':
        if (!literal("false")) return false;
        break;
      case 'u':
        if (!literal("null")) return false;
        break;
      default:
        return fail();
    }
    // After a value: the next member or item, or the end of containers.
    for (;;) {
      if (open.empty()) return true;
      if (consume(',')) {
        // Inside an object a key and its colon must come before the next value; in an array the
        // value follows directly.
        if (open.back() == '}' && !read_key()) return false;
        break;
      }
      // Only the innermost container's bracket fits, so [1} fails.
      if (!consume(open.back())) return fail();
      open.pop_back();
      // Pairs with the enter that pushed this bracket, so the depth count follows the stack.
      leave();
    }
  }
}

}  // namespace rz
