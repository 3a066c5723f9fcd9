// Rendering of Redis replies in the command-line tool's text form.
#include "engines/redis/reply.h"

#include <charconv>
#include <cmath>
#include <string_view>

namespace rz {

namespace {

// The tool's quoted form of a byte string: printable ASCII as is, the usual
// backslash escapes, \xHH for everything else.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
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
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out.push_back(static_cast<char>(c));
        } else {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        }
    }
  }
  out.push_back('"');
}

std::string double_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, p);
}

void render(const RespReply& r, const std::string& indent, std::string& out) {
  using K = RespReply::Kind;
  switch (r.kind) {
    case K::Status:
      out.append(r.text);
      return;
    case K::Error:
      out.append("(error) ").append(r.text);
      return;
    case K::Integer:
      out.append("(integer) ").append(std::to_string(r.integer));
      return;
    case K::Double:
      out.append("(double) ").append(double_text(r.number));
      return;
    case K::Boolean:
      out.append(r.boolean ? "(true)" : "(false)");
      return;
    case K::Bulk:
      if (r.nil)
        out.append("(nil)");
      else
        append_quoted(out, r.text);
      return;
    case K::Array: {
      if (r.nil) {
        out.append("(nil)");
        return;
      }
      if (r.elements.empty()) {
        out.append("(empty array)");
        return;
      }
      const std::size_t width = std::to_string(r.elements.size()).size();
      for (std::size_t i = 0; i < r.elements.size(); ++i) {
        std::string num = std::to_string(i + 1);
        std::string prefix = std::string(width - num.size(), ' ') + num + ") ";
        if (i > 0) out.append("\n").append(indent);
        out.append(prefix);
        render(r.elements[i], indent + std::string(prefix.size(), ' '), out);
      }
      return;
    }
  }
}

}  // namespace

std::string render_resp_reply(const RespReply& reply) {
  std::string out;
  render(reply, "", out);
  return out;
}

}  // namespace rz
