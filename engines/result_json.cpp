// The streaming JSON writer of QueryResult and of single values.
#include "engines/result_json.h"

#include <charconv>
#include <cmath>

#include "base/json_text.h"
#include "base/text.h"

namespace rz {

// ---- JSON writer ----
//
// Strings are escaped the way nlohmann's compact dump does (short escapes for
// \b \f \n \r \t, \u00xx with lower-case digits for other controls, UTF-8
// passed through, ill-formed sequences replaced by U+FFFD), so the text is
// identical to to_text of the same tree.

namespace {

// Returns false at the first ill-formed sequence when `Strict`, having
// written part of the string; otherwise replaces each such sequence.
template <bool Strict>
bool write_string(std::string_view s, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](std::size_t to) { out.append(s.data() + run, to - run); };
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      auto st = decode_utf8(s, i);
      if (st.valid) {
        i += st.length;
        continue;
      }
      if constexpr (Strict) return false;
      flush(i);
      out.append("\xEF\xBF\xBD");
      i += st.length;
      run = i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
    ++i;
    run = i;
  }
  flush(i);
  out.push_back('"');
  return true;
}

void write_string(std::string_view s, std::string& out) { write_string<false>(s, out); }

template <typename I>
void write_int(I v, std::string& out) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, p);
}

void write_double(double v, std::string& out) {
  if (!std::isfinite(v)) {  // nlohmann writes null for these
    out.append("null");
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void write_opt_u64(const std::optional<std::uint64_t>& v, std::string& out) {
  if (v)
    write_int(*v, out);
  else
    out.append("null");
}

}  // namespace

void write_json_string(std::string_view s, std::string& out) { write_string<false>(s, out); }

bool write_json_string_strict(std::string_view s, std::string& out) {
  const std::size_t mark = out.size();
  if (write_string<true>(s, out)) return true;
  out.resize(mark);
  return false;
}

void write_json_int(std::int64_t v, std::string& out) { write_int(v, out); }
void write_json_int(std::uint64_t v, std::string& out) { write_int(v, out); }
void write_json_double(double v, std::string& out) { write_double(v, out); }

void write_json_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::null:
      out.append("null");
      return;
    case Json::value_t::boolean:
      out.append(v.get<bool>() ? "true" : "false");
      return;
    case Json::value_t::number_integer:
      write_int(v.get<std::int64_t>(), out);
      return;
    case Json::value_t::number_unsigned:
      write_int(v.get<std::uint64_t>(), out);
      return;
    case Json::value_t::number_float:
      write_double(v.get<double>(), out);
      return;
    case Json::value_t::string:
      write_string(v.get_ref<const std::string&>(), out);
      return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        write_json_value(e, out);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        write_string(it.key(), out);
        out.push_back(':');
        write_json_value(it.value(), out);
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out.append(to_text(v));
      return;
  }
}

namespace {

// The result's text around its rows, which `write_rows` appends.
template <typename WriteRows>
void write_result(const QueryResult& r, WriteRows write_rows, std::string& out) {
  out.append("{\"columns\":[");
  for (std::size_t i = 0; i < r.columns.size(); ++i) {
    if (i) out.push_back(',');
    out.append("{\"name\":");
    write_string(r.columns[i].name, out);
    out.append(",\"typeName\":");
    write_string(r.columns[i].type_name, out);
    out.push_back('}');
  }
  out.append("],\"rows\":");
  write_rows(out);
  out.append(",\"docs\":");
  if (r.docs) {
    out.push_back('[');
    for (std::size_t i = 0; i < r.docs->size(); ++i) {
      if (i) out.push_back(',');
      write_json_value((*r.docs)[i], out);
    }
    out.push_back(']');
  } else {
    out.append("null");
  }
  out.append(",\"text\":");
  if (r.text)
    write_string(*r.text, out);
  else
    out.append("null");
  out.append(",\"affected\":");
  write_opt_u64(r.affected, out);
  out.append(",\"total\":");
  write_opt_u64(r.total, out);
  out.append(r.truncated ? ",\"truncated\":true" : ",\"truncated\":false");
  out.append(",\"elapsedMs\":");
  write_int(r.elapsed_ms, out);
  out.append(",\"statement\":");
  write_string(r.statement, out);
  out.append(r.write ? ",\"write\":true" : ",\"write\":false");
  out.append(",\"limited\":");
  write_opt_u64(r.limited, out);
  if (r.rolled_back) out.append(",\"rolledBack\":true");
  out.push_back('}');
}

// Rows are the bulk and their size is known: one allocation in general.
std::size_t text_size_guess(const QueryResult& r) {
  return 256 + r.statement.size() + r.columns.size() * 48 + r.rows.text_bytes() + r.rows.size();
}

}  // namespace

void write_query_result_json(const QueryResult& r, std::string& out) {
  write_result(
      r, [&r](std::string& o) { r.rows.write_json(o); }, out);
}

std::string query_result_json_text(const QueryResult& r) {
  std::string out;
  out.reserve(text_size_guess(r));
  write_query_result_json(r, out);
  return out;
}

Json query_result_text_value(QueryResult&& r) {
  // Everything but the rows is small: it is written first, then put around
  // the rows in the value's bytes.
  std::string around;
  std::size_t rows_at = 0;
  write_result(
      r, [&rows_at](std::string& o) { rows_at = o.size(); }, around);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(around.data());
  std::vector<std::uint8_t> text;
  text.reserve(around.size() + r.rows.json_size());
  text.insert(text.end(), bytes, bytes + rows_at);
  // The count goes with the text, for the summaries that count the rows.
  const std::size_t rows = r.rows.size();
  r.rows.move_json(text);
  text.insert(text.end(), bytes + rows_at, bytes + around.size());
  return text_value(std::move(text), rows);
}

}  // namespace rz
