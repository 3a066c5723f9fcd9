// One Redis reply, and its text as the Redis command-line tool prints it.
//
// The RESP reader (resp.h) folds every RESP2 and RESP3 form into these seven
// kinds: big numbers are Simple text, verbatim strings and RESP3 nulls are
// Bulk, maps (flattened to key, value, key, value ...), sets and pushes are
// Arrays, and attributes are dropped. An Error reply is a value: only stream
// and protocol faults are failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rz {

struct RespReply {
  enum class Kind : std::uint8_t { Simple, Error, Integer, Bulk, Array, Double, Boolean };
  // Largest members first, so that the three one-byte ones share a word.
  std::string text;                 // Simple, Error: UTF-8 text; Bulk: the raw bytes
  std::vector<RespReply> elements;  // Array
  std::int64_t integer = 0;         // Integer
  double number = 0;                // Double
  Kind kind = Kind::Simple;
  bool nil = false;      // Bulk or Array nil
  bool boolean = false;  // Boolean

  // User-provided, so that a new element is only initialised, never first
  // zero-filled as a whole: the reader makes millions of them.
  RespReply() noexcept {}

  static RespReply make(Kind k) {
    RespReply r;
    r.kind = k;
    return r;
  }
  static RespReply simple(std::string s) { return with_text(Kind::Simple, std::move(s)); }
  static RespReply error(std::string s) { return with_text(Kind::Error, std::move(s)); }
  static RespReply bulk(std::string bytes) { return with_text(Kind::Bulk, std::move(bytes)); }
  static RespReply integer_reply(std::int64_t v) {
    RespReply r = make(Kind::Integer);
    r.integer = v;
    return r;
  }
  static RespReply nil_bulk() {
    RespReply r = make(Kind::Bulk);
    r.nil = true;
    return r;
  }
  static RespReply array(std::vector<RespReply> items) {
    RespReply r = make(Kind::Array);
    r.elements = std::move(items);
    return r;
  }
  static RespReply nil_array() {
    RespReply r = make(Kind::Array);
    r.nil = true;
    return r;
  }
  static RespReply double_reply(double v) {
    RespReply r = make(Kind::Double);
    r.number = v;
    return r;
  }
  static RespReply boolean_reply(bool v) {
    RespReply r = make(Kind::Boolean);
    r.boolean = v;
    return r;
  }

 private:
  static RespReply with_text(Kind k, std::string s) {
    RespReply r = make(k);
    r.text = std::move(s);
    return r;
  }
};

// The reply as the Redis command-line tool prints it, one entry per line:
// "(integer) 5", quoted bulk strings, "(nil)", "(empty array)", numbered
// array elements with nested arrays indented under their number.
std::vector<std::string> render_redis_reply(const RespReply& reply);
// The lines of render_redis_reply joined with line feeds, none at the end.
std::string render_resp_reply(const RespReply& reply);

}  // namespace rz
