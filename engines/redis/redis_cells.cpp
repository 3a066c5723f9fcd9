// Redis replies as cells and text, and the Redis engine's small text readers.
#include "engines/redis/redis_cells.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "engines/redis/reply.h"

namespace rz {

// Replies are turned into either plain text for code that parses values, or a JSON cell for
// display. The text form yields nothing for a nil, error, array or boolean, so callers must handle
// its absence. The cell form keeps those: errors gain a prefix and arrays are rendered into one
// string.
std::optional<std::string> resp_as_text(const RespReply& r) {
  using K = RespReply::Kind;
  switch (r.kind) {
    case K::Integer:
      return std::to_string(r.integer);
    case K::Simple:
      return utf8_lossy(r.text);
    case K::Bulk:
      if (r.nil) return std::nullopt;
      return utf8_lossy(r.text);
    case K::Double: {
      if (std::isnan(r.number)) return "NaN";
      if (std::isinf(r.number)) return r.number > 0 ? "inf" : "-inf";
      // Shortest form that reads back, never in exponent notation.
      char buf[400];
      // Fixed notation is long at the extremes: the largest double takes 309 digits and 5e-324
      // takes 326 characters, so 400 bytes hold any finite value.
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, r.number, std::chars_format::fixed);
      (void)ec;
      return std::string(buf, p);
    }
    default:
      return std::nullopt;
  }
}

Json resp_cell(const RespReply& r) {
  using K = RespReply::Kind;
  switch (r.kind) {
    case K::Simple:
      return Json(utf8_lossy(r.text));
    case K::Error:
      return Json("(error) " + utf8_lossy(r.text));
    case K::Integer:
      return i64_cell(r.integer);
    case K::Bulk:
      return r.nil ? Json(nullptr) : bytes_cell(r.text);
    case K::Array:
      return r.nil ? Json(nullptr) : Json(render_resp_reply(r));
    case K::Double:
      return double_cell(r.number);
    case K::Boolean:
      return Json(r.boolean);
  }
  return Json(nullptr);
}

}  // namespace rz
