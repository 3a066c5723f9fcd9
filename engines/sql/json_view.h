// A view of one JSON value in a text that the PostgreSQL parser wrote.
//
// Only the few members a reader needs are read, straight from the text:
// no tree is built, everything else is skipped over. The text is trusted
// to be what the parser writes (valid UTF-8, no duplicate names, nesting
// within the bound its callers checked); a malformed text gives invalid
// views, never a read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"

namespace rz::sql {

class JsonView {
 public:
  JsonView() = default;
  JsonView(std::string_view text, std::size_t at) : t_(text), at_(skip_ws(text, at)) {}

  bool valid() const { return at_ < t_.size(); }
  // Where the value starts in the text.
  std::size_t offset() const { return at_; }
  bool is_object() const { return valid() && t_[at_] == '{'; }
  bool is_array() const { return valid() && t_[at_] == '['; }
  bool is_string() const { return valid() && t_[at_] == '"'; }

  // Calls fn(key, value) for each member of an object, or fn({}, element)
  // for each element of an array, until fn returns false.
  template <typename Fn>
  void each(Fn&& fn) const {
    if (!is_object() && !is_array()) return;
    const bool object = is_object();
    std::size_t p = skip_ws(t_, at_ + 1);
    if (p < t_.size() && (t_[p] == '}' || t_[p] == ']')) return;
    std::string buf;
    while (p < t_.size()) {
      std::string_view key;
      if (object) {
        p = read_key(t_, p, key, buf);
        p = skip_ws(t_, p);
        if (p >= t_.size() || t_[p] != ':') return;
        p = skip_ws(t_, p + 1);
      }
      if (!fn(key, JsonView(t_, p))) return;
      p = skip_ws(t_, skip_value(t_, p));
      if (p >= t_.size() || t_[p] != ',') return;
      p = skip_ws(t_, p + 1);
    }
  }

  // The member `key` of an object, or an invalid view.
  JsonView member(std::string_view key) const {
    JsonView found;
    each([&](std::string_view k, JsonView v) {
      if (k != key) return true;
      found = v;
      return false;
    });
    return found;
  }

  std::size_t size() const {
    std::size_t n = 0;
    each([&n](std::string_view, JsonView) { return ++n, true; });
    return n;
  }

  std::string string() const {
    std::string out;
    if (is_string()) read_string(t_, at_, &out);
    return out;
  }

  // A number, true, false or null as written; empty for the rest.
  std::string_view scalar() const {
    if (!valid() || is_object() || is_array() || is_string()) return {};
    std::size_t p = at_;
    while (p < t_.size() && t_[p] != ',' && t_[p] != '}' && t_[p] != ']' && t_[p] != ' ' &&
           t_[p] != '\n')
      ++p;
    return t_.substr(at_, p - at_);
  }

  // A plain non-negative integer (digits only, at most 18 of them).
  std::optional<std::uint64_t> count() const {
    std::uint64_t n = 0;
    std::size_t p = at_, digits = 0;
    for (; p < t_.size() && t_[p] >= '0' && t_[p] <= '9'; ++p, ++digits) {
      if (digits == 18) return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(t_[p] - '0');
    }
    if (digits == 0) return std::nullopt;
    return n;
  }

 private:
  static std::size_t skip_ws(std::string_view t, std::size_t p) {
    while (p < t.size() && (t[p] == ' ' || t[p] == '\n' || t[p] == '\r' || t[p] == '\t')) ++p;
    return p;
  }

  static std::uint32_t hex4(std::string_view t, std::size_t p) {
    std::uint32_t v = 0;
    for (std::size_t k = p; k < p + 4 && k < t.size(); ++k) {
      const char c = t[k];
      v = v << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
  }

  // A member's key at p: a view of the text when it holds no escape (as
  // the parser writes them), else its content in `buf`.
  static std::size_t read_key(std::string_view t, std::size_t p, std::string_view& key,
                              std::string& buf) {
    if (p >= t.size() || t[p] != '"') return t.size();
    std::size_t q = p + 1;
    while (q < t.size() && t[q] != '"' && t[q] != '\\') ++q;
    if (q < t.size() && t[q] == '"') {
      key = t.substr(p + 1, q - p - 1);
      return q + 1;
    }
    buf.clear();
    const std::size_t end = read_string(t, p, &buf);
    key = buf;
    return end;
  }

  // The string at p (at its quote), its content into *out when given;
  // returns the position after it.
  static std::size_t read_string(std::string_view t, std::size_t p, std::string* out) {
    if (p >= t.size() || t[p] != '"') return t.size();
    ++p;
    while (p < t.size()) {
      // A run without quote or escape goes in one step.
      std::size_t q = p;
      while (q < t.size() && t[q] != '"' && t[q] != '\\') ++q;
      if (out) out->append(t.substr(p, q - p));
      p = q;
      if (p >= t.size()) break;
      const char c = t[p];
      if (c == '"') return p + 1;
      if (p + 1 >= t.size()) return t.size();
      const char e = t[p + 1];
      p += 2;
      if (!out) continue;
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          std::uint32_t cp = hex4(t, p);
          p += 4;
          if (cp >= 0xD800 && cp < 0xDC00 && p + 6 <= t.size() && t[p] == '\\' && t[p + 1] == 'u') {
            const std::uint32_t low = hex4(t, p + 2);
            if (low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              p += 6;
            }
          }
          append_utf8(*out, static_cast<char32_t>(cp));
          break;
        }
        default:
          out->push_back(e);
          break;
      }
    }
    return t.size();
  }

  // The position after the value at p.
  static std::size_t skip_value(std::string_view t, std::size_t p) {
    if (p >= t.size()) return p;
    if (t[p] == '"') return read_string(t, p, nullptr);
    if (t[p] != '{' && t[p] != '[') {
      while (p < t.size() && t[p] != ',' && t[p] != '}' && t[p] != ']') ++p;
      return p;
    }
    std::size_t depth = 0;
    while (p < t.size()) {
      const char c = t[p];
      if (c == '"') {
        p = read_string(t, p, nullptr);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return p + 1;
      ++p;
    }
    return p;
  }

  std::string_view t_;
  std::size_t at_ = std::string_view::npos;
};

}  // namespace rz::sql
