/*
 * Turns a statement and its context into a tab title of at most 16 characters. tab_title drives
 * the path: title_request_text builds the redacted request, ask_once or ask_claude gets an answer
 * within kTitleLimit, and clean_title reduces it to a bare phrase. When there is no target, no
 * answer or nothing left after cleaning, fallback_title clips the statement instead. Titles are
 * worked on as UTF-32, decoded on the way in and encoded on the way out, so cuts fall between code
 * points and not inside a UTF-8 sequence.
 */
#include "agent/title.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/summary.h"
#include "base/lang.h"
#include "base/text.h"
#include "engines/redact.h"

namespace rz::agent {

namespace {

// Stripped from both ends of an answer. Markdown marks are in the set too, so "**Orders**" becomes
// "Orders".
constexpr char32_t kQuotes[] = {U'"',      U'\'',     U'`',      U'\u201C', U'\u201D',
                                U'\u2018', U'\u2019', U'\u300C', U'\u300D', U'\u300E',
                                U'\u300F', U'\u300A', U'\u300B', U'*',      U'#',
                                U'\u3010', U'\u3011', U'[',      U']'};
constexpr char32_t kTrailing[] = {U'\u3002', U'.', U'!',      U'\uFF01', U'?',      U'\uFF1F', U',',
                                  U'\uFF0C', U':', U'\uFF1A', U';',      U'\uFF1B', U'\u3001'};
// Entries must be lower case, since they are compared with a lowered copy of the answer. Both the
// ASCII and the full-width colon are needed.
constexpr std::string_view kPrefixes[] = {"title:",     "title：", "标题:",   "标题：",
                                          "tab title:", "标签名:", "标签名："};

template <std::size_t N>
bool in(const char32_t (&set)[N], char32_t c) {
  for (char32_t x : set)
    if (x == c) return true;
  return false;
}

// Malformed bytes become U+FFFD instead of failing the call. The loop relies on decode_utf8
// reporting a length above zero for them as well.
std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t pos = 0; pos < s.size();) {
    auto st = decode_utf8(s, pos);
    out += st.valid ? st.code_point : U'\uFFFD';
    pos += st.length;
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

template <typename Pred>
void strip_both(std::u32string& s, Pred drop) {
  while (!s.empty() && drop(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && drop(s[i])) ++i;
  s.erase(0, i);
}

// A space is written only when another character follows it, so the ends come out trimmed: "  a \n
// b " gives "a b".
std::u32string collapse_spaces(const std::u32string& s) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : s) {
    if (is_unicode_space(c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += U' ';
    gap = false;
    out += c;
  }
  return out;
}

// Changes A to Z only and keeps the length, so a prefix matched in the lowered copy has the same
// length in the original text.
std::u32string lower_ascii(std::u32string s) {
  for (auto& c : s)
    if (c >= U'A' && c <= U'Z') c += 32;
  return s;
}

Task<std::optional<std::string>> ask_claude(ClaudeCli cli, std::string user) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl =
      (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/rozuzover-title-XXXXXX";
  if (!::mkdtemp(tmpl.data())) co_return std::nullopt;
  // Removes the folder on whichever exit is taken, including when the time limit cancels this
  // coroutine. The error code keeps a failed removal from throwing out of the destructor.
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } folder{tmpl};
  Command cmd = claude_command(cli);
  cmd.args = {"-p",
              "--model",
              "haiku",
              "--output-format",
              "json",
              "--tools",
              "",
              "--strict-mcp-config",
              "--permission-prompts",
              "none",
              "--disable-slash-commands",
              "--no-session-persistence",
              "--system-prompt",
              title_system_prompt()};
  cmd.cwd = folder.p;
  cmd.pipe_stdin = true;
  auto ex = co_await asio::this_coro::executor;
  auto child = Child::start(ex, cmd);
  if (!child) co_return std::nullopt;
  {
    // The pipe moves into this block so that it is released at the closing brace. The child then
    // sees the end of its input; with the pipe still held, it could wait for more while collect
    // waits for it.
    auto in = std::move((*child)->stdin_pipe);
    boost::system::error_code ec;
    co_await asio::async_write(*in, asio::buffer(user),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::nullopt;
  }
  auto got = co_await collect(std::move(*child));
  auto v = parse_json(trim_space(utf8_lossy(got.out)));
  if (!v || !v->is_object()) co_return std::nullopt;
  auto err = v->find("is_error");
  auto result = v->find("result");
  // Checked before the result is used, because an error report can carry its message in "result"
  // and that would become the title.
  if (err != v->end() && err->is_boolean() && err->get<bool>()) {
    spdlog::debug("tab title: claude reported an error: {}",
                  result != v->end() && result->is_string() ? result->get<std::string>() : "");
    co_return std::nullopt;
  }
  if (result == v->end() || !result->is_string()) co_return std::nullopt;
  co_return result->get<std::string>();
}

}  // namespace

std::optional<std::string> clean_title(std::string_view answer) {
  std::optional<std::u32string> line;
  for (auto l : split_lines(answer)) {
    auto t = trim_space(l);
    if (!t.empty()) {
      line = decode(t);
      break;
    }
  }
  if (!line) return std::nullopt;
  std::u32string text = *line;
  // The list is walked once in order and doesn't stop at a match, so "Title: 标题: x" loses both
  // labels. Erasing from the original text keeps its letter case.
  for (auto prefix : kPrefixes) {
    std::u32string p = decode(prefix);
    if (lower_ascii(text.substr(0, p.size())) == p) {
      text.erase(0, p.size());
      strip_both(text, [](char32_t c) { return is_unicode_space(c); });
    }
  }
  auto quote_or_space = [](char32_t c) { return is_unicode_space(c) || in(kQuotes, c); };
  // Quotes are stripped again after the punctuation, because one can hide the other: in
  // `"Orders".` the full stop shields the closing quote from this first pass.
  strip_both(text, quote_or_space);
  while (!text.empty() && (is_unicode_space(text.back()) || in(kTrailing, text.back())))
    text.pop_back();
  strip_both(text, quote_or_space);
  text = collapse_spaces(text);
  std::erase_if(text, [](char32_t c) { return c == U'"' || c == U'\u201C' || c == U'\u201D'; });
  if (text.size() > 16) text.resize(16);
  // The cut can leave a space at the end: "Monthly revenue by region" is cut to "Monthly revenue "
  // and trimmed here.
  strip_both(text, [](char32_t c) { return is_unicode_space(c); });
  if (text.empty()) return std::nullopt;
  return encode(text);
}

std::string fallback_title(std::string_view stmt) {
  std::u32string t = collapse_spaces(decode(stmt));
  // Exactly 16 characters stay whole; a longer text keeps 15 and the ellipsis makes 16, so "SELECT
  // * FROM orders" gives "SELECT * FROM o…".
  if (t.size() <= 16) return encode(t);
  return encode(t.substr(0, 15)) + "…";
}

std::string title_request_text(std::string_view stmt, std::string_view context) {
  // Redaction comes before the clip, so it sees whole literals and not one cut in half. The
  // context stands first, so a long request loses the end of its statement.
  std::string joined = std::string(context) + "\n" + redact_sql(sql::Dialect::MySql, stmt);
  return std::string(char_prefix(trim_space(joined), 2000));
}

std::string title_system_prompt() {
  return ui_is_english()
             ? "You name the tabs of a database client. Reply with ONLY a short title, at most 16 "
               "characters, saying what the user's statement or request is about (e.g. Paid "
               "orders, Weekly signups, Slow queries). Use English (the app's language) unless the "
               "request itself is written in another natural language; table, collection, key or "
               "index names may stay as they are. No quotes, no trailing punctuation, no "
               "explanation, one line."
             : "You name the tabs of a database client. Reply with ONLY a short title, at most 16 "
               "characters, saying what the user's statement or request is about (e.g. 已支付订单, "
               "用户留存, slow queries). Use Simplified Chinese unless the request itself is "
               "written "
               "in another natural language; table, collection, key or index names may stay as "
               "they are. No quotes, no trailing punctuation, no explanation, one line.";
}

Task<std::string> tab_title(TitleTarget target, std::string stmt, std::string context) {
  using namespace asio::experimental::awaitable_operators;
  std::string request = title_request_text(stmt, context);
  std::optional<std::string> answer;
  if (!std::holds_alternative<std::monostate>(target) && !request.empty()) {
    std::string user = "Name this tab:\n\n" + request;
    if (auto* ep = std::get_if<ApiEndpoint>(&target)) {
      auto got = co_await ask_once(std::chrono::milliseconds(kTitleLimit), *ep,
                                   title_system_prompt(), user, 60);
      if (got) answer = std::move(*got);
    } else if (auto* cli = std::get_if<ClaudeCli>(&target)) {
      asio::steady_timer timer(co_await asio::this_coro::executor, kTitleLimit);
      // The first to finish cancels the other. Index 0 means the program answered in time, though
      // its answer may still be empty, which leads to the fallback below.
      auto won = co_await (ask_claude(*cli, user) || timer.async_wait(asio::use_awaitable));
      if (won.index() == 0) answer = std::move(std::get<0>(won));
    }
  }
  if (answer)
    if (auto t = clean_title(*answer)) co_return *t;
  co_return fallback_title(stmt);
}

}  // namespace rz::agent
