// One Redis reply as the RESP reader produces it (RESP2 and RESP3 kinds).
//
// The engine interface reads replies when it turns them into cells and
// errors; the Redis engine produces them. RESP3 maps arrive as flat arrays of
// keys and values, so seven kinds suffice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rz {

struct RespReply {
  enum class Kind : std::uint8_t { Status, Error, Integer, Bulk, Array, Double, Boolean };
  Kind kind = Kind::Status;
  std::string text;                 // Status, Error; Bulk bytes
  bool nil = false;                 // Bulk or Array nil
  std::int64_t integer = 0;         // Integer
  double number = 0;                // Double
  bool boolean = false;             // Boolean
  std::vector<RespReply> elements;  // Array

  static RespReply make(Kind k) {
    RespReply r;
    r.kind = k;
    return r;
  }
  static RespReply status(std::string s) { return with_text(Kind::Status, std::move(s)); }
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

}  // namespace rz

namespace rz {

// The reply as the Redis command-line tool prints it: "(integer) 5",
// quoted bulk strings, "(nil)", "(empty array)", numbered array elements
// with nested arrays indented; lines joined with line feeds.
std::string render_resp_reply(const RespReply& reply);

}  // namespace rz
