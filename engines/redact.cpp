// Redaction of SQL, Redis command lines, Elasticsearch console text and
// MongoDB shell text.
#include "engines/redact.h"

#include <vector>

#include "base/text.h"
#include "engines/sql/script_reading.h"

namespace rz {

namespace {

// Joins the results of f with one newline between them and none after the last, so f must return
// its line without a line end.
template <typename F>
std::string per_line(std::string_view text, F f) {
  std::string out;
  bool first = true;
  for (auto line : split_lines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    out += f(line);
  }
  return out;
}

// A comment keeps its markers and loses its text: comments are free text
// and are where people leave passwords and keys.
std::string redact_comment(const sql::Token& t) {
  std::string_view s = t.text;
  if (t.kind == sql::TokenKind::LineComment) {
    // "#" is a marker of one byte and the others are taken as two, so "-- secret" becomes "-- ?".
    const std::size_t marker = s.starts_with("#") ? 1 : 2;
    if (trim_space(s.substr(marker)).empty()) return std::string(s);
    return std::string(s.substr(0, marker)) + " ?";
  }
  // Block comment: "/*" ... "*/"; optimizer hints ("/*+") keep their marker.
  std::size_t open = s.starts_with("/*+") || s.starts_with("/*!") ? 3 : 2;
  if (s.size() < open + 2 || trim_space(s.substr(open, s.size() - open - 2)).empty()) {
    return std::string(s);
  }
  return std::string(s.substr(0, open)) + " ? */";
}

}  // namespace

namespace {

// Rebuilds the statement from its tokens alone. Nothing is copied from the text between them, so
// white space survives only because it arrives as tokens too; a tokenizer that dropped it would
// run words together here.
std::string redact_tokens(
    std::string_view text,
    const std::expected<std::vector<sql::Token>, sql::TokenizeError>& tokens) {
  if (!tokens) return redact_values(text);
  std::string out;
  out.reserve(text.size());
  for (const auto& t : *tokens) {
    if (t.is_value())
      out.push_back('?');
    else if (t.kind == sql::TokenKind::LineComment || t.kind == sql::TokenKind::BlockComment)
      out += redact_comment(t);
    else
      out.append(t.text);
  }
  return out;
}

}  // namespace

std::string redact_sql(sql::Dialect dialect, std::string_view text) {
  return redact_tokens(text, sql::tokenize(dialect, text));
}

std::string redact_sql(const sql::ScriptReading& reading) {
  return redact_tokens(reading.text(), reading.tokens());
}

// Cuts the line at Unicode white space outside quotes and joins the words again with single
// spaces, so the original spacing is not kept. For example, SET user:1 "a b" EX 60 has five words
// and gives SET user:1 ? ? ?.
std::string redact_redis_line(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    auto st = decode_utf8(line, i);
    if (st.valid && is_unicode_space(st.code_point)) {
      i += st.length;
      continue;
    }
    const std::size_t start = i;
    while (i < line.size()) {
      const char c = line[i];
      if (c == '"' || c == '\'') {
        auto close = line.find(c, i + 1);
        // A quoted stretch may hold spaces and still belong to one word. An unclosed quote takes
        // the rest of the line into that word.
        i = close == std::string_view::npos ? line.size() : close + 1;
        continue;
      }
      auto w = decode_utf8(line, i);
      if (w.valid && is_unicode_space(w.code_point)) break;
      // Moves by a whole code point so that a multi-byte space is recognised. The length must be
      // at least one even for an invalid byte, or the loop would not advance.
      i += w.length;
    }
    words.push_back(line.substr(start, i - start));
  }
  // A blank line comes back unchanged; past this point words[0] exists.
  if (words.empty()) return std::string(line);

  // Only the comparison uses upper case. The output keeps the command as typed, so "auth x"
  // becomes "auth ?".
  const std::string cmd = to_ascii_upper(words[0]);
  const bool all_secret = cmd == "AUTH" || cmd == "HELLO" || cmd == "ACL" || cmd == "CONFIG" ||
                          cmd == "MIGRATE" || cmd == "CLIENT";
  std::string out(words[0]);
  for (std::size_t k = 1; k < words.size(); ++k) {
    out.push_back(' ');
    if (k == 1 && !all_secret)
      out.append(words[k]);
    else
      out.push_back('?');
  }
  return out;
}

namespace {

// The path with every query parameter's value replaced: ?a=1&b=x gives
// ?a=?&b=?; a parameter without "=" is a flag and stays (?pretty).
std::string redact_query_string(std::string_view path) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return std::string(path);
  std::string out(path.substr(0, q + 1));
  std::string_view rest = path.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    // For the last parameter amp is npos and substr takes all that is left. The loop must then
    // stop before remove_prefix, where npos + 1 would wrap to 0 and the same parameter would be
    // read forever.
    auto param = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    // The first "=" ends the name, so "q=a=b" becomes "q=?". An empty value such as "q=" has
    // nothing to hide and stays.
    auto eq = param.find('=');
    if (eq == std::string_view::npos || eq + 1 == param.size())
      out.append(param);
    else
      out.append(param.substr(0, eq + 1)).push_back('?');
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

// Cuts the line into indent, method, gap, path and remainder, and puts them back in that order
// with only the query string changed: "GET /idx/_search?q=x" becomes "GET /idx/_search?q=?". The
// method is matched in any letter case but written as typed.
std::string redact_request_line(std::string_view line) {
  auto body = trim_space_start(line);
  auto indent = line.substr(0, line.size() - body.size());
  std::size_t end = 0;
  while (end < body.size()) {
    auto st = decode_utf8(body, end);
    if (st.valid && is_unicode_space(st.code_point)) break;
    end += st.length;
  }
  const std::string method = to_ascii_upper(body.substr(0, end));
  const bool request = method == "GET" || method == "POST" || method == "PUT" ||
                       method == "DELETE" || method == "HEAD" || method == "PATCH";
  if (!request) return redact_values(line);
  // The method, the white space after it, then the path with its query
  // values redacted; anything after the path is kept as it was.
  std::string_view after = body.substr(end);
  auto path = trim_space_start(after);
  std::string_view gap = after.substr(0, after.size() - path.size());
  std::size_t path_end = 0;
  while (path_end < path.size()) {
    auto st = decode_utf8(path, path_end);
    if (st.valid && is_unicode_space(st.code_point)) break;
    path_end += st.length;
  }
  std::string out(indent);
  out.append(body.substr(0, end)).append(gap);
  out += redact_query_string(path.substr(0, path_end));
  out.append(path.substr(path_end));
  return out;
}

// Works in one pass without parsing, deciding by the last character written whether a number or
// regular expression stands where a value would. {"age": 42, "tags": ["x", 7]} becomes {"age": ?,
// "tags": [?, ?]}.
std::string redact_values(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The last character written that is not white space (0 when none).
  char32_t last = 0;
  // Follows the output and not the input: after a replaced value the last character is "?", so
  // what comes next is not taken for a value until another ",", ":" or "[" is written.
  auto note = [&](std::string_view piece) {
    std::size_t k = 0;
    while (k < piece.size()) {
      auto st = decode_utf8(piece, k);
      if (!(st.valid && is_unicode_space(st.code_point))) last = st.code_point;
      k += st.length;
    }
  };
  auto emit = [&](std::string_view piece) {
    out.append(piece);
    note(piece);
  };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };

  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      std::size_t k = i + 1;
      while (k < s.size() && s[k] != c) k += s[k] == '\\' ? 2 : 1;
      // A backslash skips two characters, so k can pass the end of the text when the backslash is
      // its last character. The clamp covers that case and an unclosed string, which runs to the
      // end of the text.
      const std::size_t end = std::min(k + 1, s.size());
      const std::string_view str = s.substr(i, end - i);
      // Looks past white space for the colon, so the key in "age" : 42 is still seen as a key.
      std::size_t after = end;
      while (after < s.size()) {
        auto st = decode_utf8(s, after);
        if (!(st.valid && is_unicode_space(st.code_point))) break;
        after += st.length;
      }
      if (after < s.size() && s[after] == ':')
        emit(str);
      else
        emit("?");
      // The white space is appended without a call to note, since it never changes the last
      // character.
      out.append(s.substr(end, after - end));
      i = after;
      continue;
    }
    // Digits elsewhere belong to names: in db.c1.find({a: 5}) the 1 follows "c" and stays, while
    // the 5 follows ":" and becomes "?".
    const bool value_place = last == ',' || last == ':' || last == '[';
    if (value_place && (is_digit(c) || (c == '-' && i + 1 < s.size() && is_digit(s[i + 1])))) {
      std::size_t k = i + 1;
      while (k < s.size()) {
        const char d = s[k];
        const bool alnum = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || is_digit(d);
        // Letters and signs are taken with the digits so that -1.5e-3, 0xFF or 2024-01-01 becomes
        // a single "?" with no tail left behind.
        if (!(alnum || d == '+' || d == '-' || d == '.' || d == '_')) break;
        ++k;
      }
      emit("?");
      i = k;
      continue;
    }
    if (value_place && c == '/') {
      std::size_t k = i + 1;
      bool closed = false;
      // The closing slash must come before a line break reached by this scan. Without one, the
      // slash is copied below like an ordinary character and scanning goes on right after it.
      while (k < s.size() && s[k] != '\n') {
        if (s[k] == '\\') {
          k += 2;
          continue;
        }
        if (s[k] == '/') {
          closed = true;
          break;
        }
        ++k;
      }
      if (closed) {
        // Steps over the closing slash and then the flag letters, so /a\/b/i becomes one "?".
        ++k;
        while (k < s.size() && ((s[k] >= 'a' && s[k] <= 'z') || (s[k] >= 'A' && s[k] <= 'Z'))) ++k;
        emit("?");
        i = k;
        continue;
      }
    }
    auto st = decode_utf8(s, i);
    emit(s.substr(i, st.length));
    i += st.length;
  }
  return out;
}

std::string redact_statement(EngineKind kind, std::string_view text) {
  switch (kind) {
    case EngineKind::MySql:
      return redact_sql(sql::Dialect::MySql, text);
    case EngineKind::Postgres:
      return redact_sql(sql::Dialect::Postgres, text);
    case EngineKind::Redis:
      return per_line(text, redact_redis_line);
    case EngineKind::Mongo:
      // The whole text goes through in one pass, so a value on the line after its colon is still
      // recognised.
      return redact_values(text);
    case EngineKind::Elastic:
      return per_line(text, redact_request_line);
  }
  // Reached only by a kind outside the cases above, so the function still returns redacted text.
  return redact_values(text);
}

}  // namespace rz
