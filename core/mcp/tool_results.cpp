#include "core/mcp/tool_results.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/text.h"

namespace rz {
namespace {

constexpr std::size_t kCellChars = 400;
constexpr std::size_t kCellJsonChars = 2000;
constexpr std::size_t kTextChars = 8000;
constexpr std::size_t kShellWhole = 30000;
constexpr std::size_t kShellHead = 20000;
constexpr std::size_t kShellTail = 7500;

// Byte offsets of the first `n` characters (or the whole text).
std::size_t prefix_bytes(std::string_view text, std::size_t n, std::size_t* counted = nullptr) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size() && count < n) {
    Utf8Step step = decode_utf8(text, pos);
    pos += step.length == 0 ? 1 : step.length;
    ++count;
  }
  if (counted) *counted = count;
  return pos;
}

std::size_t array_size(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

std::string count_phrase(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string clip_text(std::string_view text, std::size_t limit) {
  std::size_t pos = prefix_bytes(text, limit);
  if (pos >= text.size()) return std::string(text);
  return std::string(text.substr(0, pos)) + "…";
}

Json clip_cell(const Json& cell) {
  if (cell.is_string()) {
    const std::string& s = cell.get_ref<const std::string&>();
    if (prefix_bytes(s, kCellChars) < s.size()) return clip_text(s, kCellChars);
  } else if (!cell.is_structured()) {
    return cell;  // a number, a truth value or null is never that long
  }
  std::string text = cell.dump();
  if (text.size() > kCellJsonChars) return clip_text(text, kCellJsonChars);
  return cell;
}

std::string clip_shell_output(std::string_view text) {
  // Trailing Unicode white space goes first, so blank lines never count.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    Utf8Step step = decode_utf8(text, start);
    if (step.length == 0 || start + step.length != end || !is_unicode_space(step.code_point)) break;
    end = start;
  }
  text = text.substr(0, end);
  std::size_t total = 0;
  prefix_bytes(text, std::string_view::npos, &total);
  if (total <= kShellWhole) return std::string(text);
  const std::size_t head = prefix_bytes(text, kShellHead);
  const std::size_t tail = prefix_bytes(text, total - kShellTail);
  const std::size_t cut = total - kShellHead - kShellTail;
  return std::string(text.substr(0, head)) + "\n… [" + std::to_string(cut) +
         " characters cut — write big output to a file and read only the part you need] …\n" +
         std::string(text.substr(tail));
}

Json shape_tool_result(const Json& result, std::uint64_t cap) {
  Json out = Json::object();
  // Room for every member it may get: a member added to a full object has
  // the ones before it (the rows) copied.
  out.get_ref<Json::object_t&>().reserve(12);
  // Read in place: the rows are never copied whole.
  static const Json kNull;
  static const Json kNoRows = Json::array();
  auto member = [&](const char* key) -> const Json& {
    if (!result.is_object()) return kNull;
    auto it = result.find(key);
    return it != result.end() ? *it : kNull;
  };
  out["statement"] = member("statement");
  out["elapsedMs"] = member("elapsedMs");
  bool truncated_in = member("truncated") == Json(true);
  const Json& columns = member("columns");
  const Json& rows = member("rows").is_array() ? member("rows") : kNoRows;
  // An automatic limit that the rows reached cut them just as the row cap
  // does: the model must not read them as the whole answer.
  const Json& limited = member("limited");
  if (limited.is_number_unsigned() && member("rows").is_array() &&
      rows.size() >= limited.get<std::uint64_t>())
    truncated_in = true;
  if (columns.is_array() && !columns.empty()) {
    Json names = Json::array();
    for (const auto& c : columns)
      names.push_back(c.is_object() && c.contains("name") ? c["name"] : Json(nullptr));
    Json kept = Json::array();
    for (std::size_t i = 0; i < rows.size() && i < cap; ++i) {
      Json row = Json::array();
      if (rows[i].is_array()) {
        for (const auto& cell : rows[i]) row.push_back(clip_cell(cell));
      }
      kept.push_back(std::move(row));
    }
    out["columns"] = std::move(names);
    out["rows"] = std::move(kept);
    out["rowCount"] = rows.size();
    out["truncated"] = truncated_in || rows.size() > cap;
  }
  const Json& docs = member("docs");
  if (docs.is_array()) {
    Json kept = Json::array();
    for (std::size_t i = 0; i < docs.size() && i < cap; ++i) kept.push_back(clip_cell(docs[i]));
    out["docs"] = std::move(kept);
    out["docCount"] = docs.size();
    // Rows and documents each keep their own flag: a cut document list
    // must not hide that the rows were cut, nor the other way round.
    out[out.contains("truncated") ? "docsTruncated" : "truncated"] =
        truncated_in || docs.size() > cap;
  }
  const Json& text = member("text");
  if (text.is_string()) out["text"] = clip_text(text.get_ref<const std::string&>(), kTextChars);
  for (const char* key : {"affected", "total"}) {
    const Json& v = member(key);
    if (!v.is_null()) out[key] = v;
  }
  return out;
}

Json shape_tool_results(const Json& results, std::uint64_t cap) {
  Json out = Json::array();
  if (!results.is_array()) return out;
  for (const auto& r : results) out.push_back(shape_tool_result(r, cap));
  return out;
}

std::uint64_t sum_rows(const Json& results) {
  std::uint64_t n = 0;
  if (!results.is_array()) return n;
  for (const auto& r : results) {
    if (is_text_value(r)) {
      auto rows = text_value_array_size(r, "rows");
      n += rows ? *rows : text_value_array_size(r, "docs").value_or(0);
    } else if (r.is_object() && r.contains("rows") && r["rows"].is_array()) {
      n += r["rows"].size();
    } else {
      n += array_size(r, "docs");
    }
  }
  return n;
}

std::uint64_t sum_affected(const Json& results) {
  std::uint64_t n = 0;
  if (!results.is_array()) return n;
  for (const auto& r : results) {
    if (r.is_object()) {
      auto a = r.find("affected");
      if (a != r.end() && a->is_number_integer() &&
          (a->is_number_unsigned() || a->get<std::int64_t>() >= 0)) {
        n += a->get<std::uint64_t>();
        continue;
      }
    }
    n += std::max(array_size(r, "rows"), array_size(r, "docs"));
  }
  return n;
}

}  // namespace rz
