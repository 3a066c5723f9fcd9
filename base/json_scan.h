// A reader that walks one JSON text in place, for a long answer whose
// members are wanted one by one: nothing is built for what the reader
// skips, and strings and numbers become values without a tree around them.
//
// It accepts exactly what parse_json accepts: a value with blanks around
// it, strings of valid UTF-8 with JSON's escapes, nesting no deeper than
// kMaxJsonDepth. Any fault leaves the reader failed, and a walk that failed
// must be thrown away whole, as parse_json would have answered nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rz {

class JsonScan {
 public:
  explicit JsonScan(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  // Whether only blanks are left after the value read; fails otherwise.
  bool finish();

  // The kind of the value at the cursor: one of '{', '[', '"', 'n'
  // (number), 't', 'f', 'u' (null), or 0 at the end or after a fault.
  char peek();

  // The object at the cursor, member by member: `on_member(key)` is called
  // with each key (decoded) and must read or skip that member's value. It
  // answers false to stop, which fails the walk.
  template <typename F>
  bool object(F&& on_member) {
    if (!enter('{')) return false;
    if (consume('}')) return leave();
    for (;;) {
      if (!read_key()) return false;
      // A key read in place stays where it is; an unescaped one gets its
      // own copy, as reading the value may read keys of its own.
      std::string own;
      std::string_view key = key_view_;
      if (key.data() == key_.data()) {
        own = key_;
        key = own;
      }
      if (!on_member(key) || failed_) return fail();
      if (consume(',')) continue;
      if (consume('}')) return leave();
      return fail();
    }
  }
  // The array at the cursor, item by item: `on_item()` reads or skips
  // each item.
  template <typename F>
  bool array(F&& on_item) {
    if (!enter('[')) return false;
    if (consume(']')) return leave();
    for (;;) {
      if (!on_item() || failed_) return fail();
      if (consume(',')) continue;
      if (consume(']')) return leave();
      return fail();
    }
  }
  // The value at the cursor as a Json value, the one parse_json of its
  // text gives (a member given twice keeps its first place and its last
  // value).
  Json value();
  // The string at the cursor, read in place when it holds no escape (a
  // view into the text), else unescaped into `scratch` (a view of it);
  // false on a fault.
  bool string(std::string_view& out, std::string& scratch);
  // Steps over the value at the cursor.
  bool skip();
  // Steps over the value at the cursor and gives its text as it stands.
  bool raw(std::string_view& out);

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  void blanks();
  bool consume(char c);
  bool enter(char open);
  bool leave() {
    --depth_;
    return true;
  }
  bool read_key();
  // The string at the cursor, unescaped into `out`; false on a fault.
  bool read_string(std::string& out);
  // The number's text at the cursor, checked against JSON's grammar.
  std::string_view number_text();
  bool literal(std::string_view word);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool failed_ = false;
  // The last key read: in place in the text, or unescaped into key_.
  std::string_view key_view_;
  std::string key_;
};

}  // namespace rz
