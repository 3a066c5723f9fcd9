// Rendering of Redis replies in the command-line tool's text form.
#include "engines/redis/reply.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "base/text.h"

namespace rz {

namespace {

// Turns a parsed reply tree into display text. The two entry points at the end sit on one
// recursive function, which picks a form by the reply's kind and appends finished lines to the
// caller's vector. Arrays render each element into a scratch vector, then copy those lines out
// behind a number or matching blanks, so the indentation builds up as the recursion returns. Bulk
// payloads go through quoting, while Simple and Error text is copied as it is. No state is kept
// between calls.
constexpr char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, unsigned char c) {
  out.append("\\x");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// The escapes both quoting forms share; false when `c` has none.
bool append_common_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '\\':
      out.append("\\\\");
      return true;
    case '"':
      out.append("\\\"");
      return true;
    case '\n':
      out.append("\\n");
      return true;
    case '\r':
      out.append("\\r");
      return true;
    case '\t':
      out.append("\\t");
      return true;
    default:
      return false;
  }
}

// Text is escaped per character, so non-ASCII characters stay readable;
// bytes that are not UTF-8 are escaped one by one, every non-printable byte
// in hexadecimal.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  if (is_valid_utf8(s)) {
    for (unsigned char c : s) {
      // Must run before the range tests below, or a line feed would come out as \x0a instead of
      // \n.
      if (append_common_escape(out, c)) continue;
      if (c == '\a') {
        out.append("\\a");
      } else if (c == '\b') {
        out.append("\\b");
      } else if (c < 0x20 || c == 0x7F) {
        append_hex_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  } else {
    // One bad byte switches the whole string to this form: the bytes C3 A9 FF give "\xc3\xa9\xff",
    // though the first two alone would print as é. Bell and backspace become \x07 and \x08 here.
    for (unsigned char c : s) {
      if (append_common_escape(out, c)) continue;
      if (c < 0x20 || c > 0x7E) {
        append_hex_escape(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
  }
  out.push_back('"');
}

// The shortest decimal text that reads back to `v`, never with an exponent.
std::string double_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Fixed notation of a double needs at most about 330 characters, near the smallest magnitudes,
  // so the conversion cannot run out of room and its error code is ignored.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  return std::string(buf, p);
}

void render(const RespReply& r, std::vector<std::string>& lines) {
  using K = RespReply::Kind;
  switch (r.kind) {
    case K::Simple:
      lines.push_back(r.text);
      return;
    case K::Error:
      // Not escaped, so a line feed inside a length-prefixed error stays within this one entry.
      lines.push_back("(error) " + r.text);
      return;
    case K::Integer:
      lines.push_back("(integer) " + std::to_string(r.integer));
      return;
    case K::Double:
      lines.push_back("(double) " + double_text(r.number));
      return;
    case K::Boolean:
      lines.push_back(r.boolean ? "(true)" : "(false)");
      return;
    case K::Bulk: {
      // Tested before the text, which keeps nil apart from an empty string, shown as "".
      if (r.nil) {
        lines.push_back("(nil)");
        return;
      }
      std::string q;
      q.reserve(r.text.size() + 2);
      append_quoted(q, r.text);
      lines.push_back(std::move(q));
      return;
    }
    case K::Array: {
      if (r.nil) {
        lines.push_back("(nil)");
        return;
      }
      if (r.elements.empty()) {
        lines.push_back("(empty array)");
        return;
      }
      // Digits of the largest number, so shorter ones are right-aligned: with 10 elements the
      // prefixes are " 1) " and "10) ".
      const std::size_t width = std::to_string(r.elements.size()).size();
      std::vector<std::string> inner;
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        const std::string num = std::to_string(i + 1);
        const std::string prefix = std::string(width - num.size(), ' ') + num + ") ";
        const std::string pad(prefix.size(), ' ');
        // The recursive call only appends, so the previous element's lines must go first.
        inner.clear();
        render(r.elements[i], inner);
        for (std::size_t j = 0; j < inner.size(); ++j) {
          // An array holding the array a, b gives `1) 1) "a"` and then `   2) "b"`.
          lines.push_back((j == 0 ? prefix : pad) + inner[j]);
        }
      }
      return;
    }
  }
}

}  // namespace

std::vector<std::string> render_redis_reply(const RespReply& reply) {
  std::vector<std::string> lines;
  render(reply, lines);
  return lines;
}

std::string render_resp_reply(const RespReply& reply) {
  std::string out;
  bool first = true;
  for (const auto& line : render_redis_reply(reply)) {
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

}  // namespace rz
