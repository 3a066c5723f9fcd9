/*
 * Turns a tool's JSON output into one short line of text, with the fixed words picked by tr.
 * tool_end_summary takes the first source that applies: the output's own summary, the error text
 * of a failed call, then a text chosen by the JSON type. Objects go to tool_result_summary, which
 * counts the arrays it knows by key; if it finds nothing, clipped JSON is shown instead. No state
 * is kept, and the order of the checks decides which text wins.
 */
#include "agent/summary.h"

#include <vector>

#include "agent/error.h"
#include "base/lang.h"
#include "base/text.h"
#include "base/tool_names.h"

namespace rz::agent {

// The "…" counts toward n: "abcde" with n = 4 gives "abc…".
std::string ellipsize(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  // Has to come before n - 1, which would wrap to a huge value at zero.
  if (n == 0) return {};
  std::string out(char_prefix(text, n - 1));
  out += "…";
  return out;
}

std::string group_thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits left are a multiple of three: "1234567" gets one at i =
    // 1 (6 left) and at i = 4 (3 left). The i > 0 test keeps "123" from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

constexpr std::string_view kSep = " · ";

struct Word {
  std::string_view key, zh, en;
};
constexpr Word kWords[] = {
    {"results", "条语句", "statements"},
    {"environments", "个环境", "environments"},
    {"connections", "个连接", "connections"},
    {"entries", "条记录", "records"},
    {"keys", "个 key", "keys"},
    {"indices", "个索引", "indices"},
    {"columns", "列", "columns"},
    {"fields", "个字段", "fields"},
    {"indexes", "个索引", "indexes"},
    {"rows", "行", "rows"},
    {"docs", "条", "documents"},
    {"hits", "条", "hits"},
    {"values", "个值", "values"},
};

// A key without an entry in kWords is returned unchanged.
std::string word(std::string_view key) {
  for (const auto& w : kWords)
    if (w.key == key) return tr(w.zh, w.en);
  return std::string(key);
}

std::string counted(std::uint64_t n, std::string_view key) {
  return group_thousands(n) + " " + word(key);
}

// Both texts must contain "{}": without it find gives npos and replace throws std::out_of_range.
std::string with_count(std::string_view zh, std::string_view en, std::uint64_t n) {
  std::string t = tr(zh, en);
  auto at = t.find("{}");
  return t.replace(at, 2, group_thousands(n));
}

const Json* array_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  return v && v->is_array() ? v : nullptr;
}

// Negative numbers, floating-point values such as 3.0 and strings count as absent.
std::optional<std::uint64_t> count_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::int64_t>();
  return std::nullopt;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += kSep;
    out += parts[i];
  }
  return out;
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

}  // namespace

std::optional<std::string> tool_result_summary(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // Only the last result is described: three results ending in one with two rows give "3
  // statements · 2 rows". If the last one has no summary, the checks below are tried on the outer
  // object.
  if (const Json* results = array_member(value, "results"); results && !results->empty()) {
    if (auto last = tool_result_summary(results->back())) {
      if (results->size() == 1) return last;
      return std::to_string(results->size()) + " " + word("results") + std::string(kSep) + *last;
    }
  }
  // The first array found wins, even an empty one, so {"keys": []} gives "0 keys".
  for (std::string_view key : {"environments", "connections", "entries", "keys", "indices"}) {
    if (const Json* a = array_member(value, key)) return counted(a->size(), key);
  }
  std::vector<std::string> parts;
  bool has_kind = value.contains("kind");
  if (auto n = count_member(value, "sample"))
    parts.push_back(with_count("抽样 {} 条", "{} sampled", *n));
  // Columns beside rows are left to the row count below unless "kind" is present: 3 columns and 5
  // rows give "5 rows", but "3 columns" with a kind.
  if (const Json* a = array_member(value, "columns"); a && (!value.contains("rows") || has_kind))
    parts.push_back(counted(a->size(), "columns"));
  if (const Json* a = array_member(value, "fields")) parts.push_back(counted(a->size(), "fields"));
  if (const Json* a = array_member(value, "indexes"); a && has_kind)
    parts.push_back(counted(a->size(), "indexes"));
  if (!parts.empty()) return join(parts);

  const Json* rows = array_member(value, "rows");
  // Empty rows give way to docs when both are present; empty rows alone still give "0 rows".
  if (rows && (!rows->empty() || !value.contains("docs"))) {
    parts.push_back(counted(rows->size(), "rows"));
  } else {
    for (std::string_view key : {"docs", "hits", "values"}) {
      if (const Json* a = array_member(value, key)) {
        parts.push_back(counted(a->size(), key));
        break;
      }
    }
  }
  if (auto n = count_member(value, "affected"))
    parts.push_back(with_count("影响 {} 行", "{} rows affected", *n));
  // These are fallbacks for objects in which nothing was counted; a single one is used, in this
  // order.
  if (parts.empty()) {
    const Json* text = member(value, "text");
    if (text && text->is_string()) {
      parts.push_back(ellipsize(first_line(text->get<std::string>()), 60));
    } else if (auto n = count_member(value, "estimate")) {
      parts.push_back(with_count("预估 {} 行", "~{} rows", *n));
    } else if (auto c = count_member(value, "count")) {
      parts.push_back(group_thousands(*c));
    } else if (auto t = count_member(value, "total")) {
      parts.push_back(group_thousands(*t));
    } else {
      return std::nullopt;
    }
  }
  std::string out = join(parts);
  const Json* truncated = member(value, "truncated");
  if (truncated && truncated->is_boolean() && truncated->get<bool>())
    out += tr("（已截断）", " (truncated)");
  return out;
}

std::string tool_end_summary(std::string_view name, const Json& output, bool ok) {
  if (output.is_object()) {
    const Json* s = member(output, "summary");
    if (s && s->is_string()) {
      auto t = trim_space(s->get_ref<const std::string&>());
      if (!t.empty()) return ellipsize(t, 120);
    }
  }
  // Comes after the summary check, so a failed call with its own summary shows that one. The limit
  // of 160 includes the prefix.
  if (!ok) return ellipsize(tr("出错：", "Error: ") + value_error_text(output), 160);
  if (name == tool_name::propose_query) return tr("已提议", "Proposed");
  if (output.is_null()) return tr("完成", "Done");
  if (output.is_string()) return ellipsize(first_line(output.get_ref<const std::string&>()), 60);
  if (output.is_array()) return group_thousands(output.size()) + " " + tr("项", "items");
  if (output.is_object()) {
    if (auto s = tool_result_summary(output)) return *s;
  }
  return ellipsize(json_text(output), 60);
}

}  // namespace rz::agent
