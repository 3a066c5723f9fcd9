// One owned BSON value of libbson, the value type of everything the MongoDB
// engine sends (statement arguments, commands) and reads back.
//
// libbson's bson_value_t is a plain C struct whose strings, binaries and
// documents live on the heap until bson_value_destroy; BsonValue gives it
// value semantics (deep copy, move, release on destruction) so parsed
// statements can own their arguments. A document or an array is held as its
// encoded bytes; BsonView lends them out as a read-only bson_t for the
// driver's calls.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace rz {

class BsonValue {
 public:
  BsonValue() noexcept;  // null
  ~BsonValue();
  BsonValue(const BsonValue& other);
  BsonValue& operator=(const BsonValue& other);
  BsonValue(BsonValue&& other) noexcept;
  BsonValue& operator=(BsonValue&& other) noexcept;

  // A deep copy of a value that stays owned by someone else.
  static BsonValue copy_of(const bson_value_t& value);
  // Takes ownership of a value whose buffers were allocated by libbson.
  static BsonValue adopt(bson_value_t value) noexcept;
  // A copy of a document, or of an array's encoded bytes.
  static BsonValue document(const bson_t& doc);
  static BsonValue array(const bson_t& arr);
  // Takes the buffer of a document built with bson_init/bson_new
  // (destroying `doc`, which must not be static or a child being built).
  static BsonValue adopt_document(bson_t* doc, bool is_array = false);

  static BsonValue string(std::string_view text);
  static BsonValue int32(std::int32_t v) noexcept;
  static BsonValue int64(std::int64_t v) noexcept;
  static BsonValue boolean(bool v) noexcept;
  static BsonValue of_double(double v) noexcept;

  const bson_value_t& raw() const noexcept { return value_; }
  bson_type_t type() const noexcept { return value_.value_type; }
  bool is_document() const noexcept { return type() == BSON_TYPE_DOCUMENT; }
  bool is_array() const noexcept { return type() == BSON_TYPE_ARRAY; }
  bool is_string() const noexcept { return type() == BSON_TYPE_UTF8; }
  // The text of a string value; empty for any other kind.
  std::string_view string_view() const noexcept;

  // Same kind and same contents (documents and arrays byte for byte;
  // doubles by their bits, so NaN equals NaN).
  bool operator==(const BsonValue& other) const noexcept;

 private:
  bson_value_t value_;
};

// bson_append_value, except that a regular expression keeps its options as
// they are (libbson's own append drops every option outside "ilmsux"; the
// value handed on is the one that was typed). False when `parent` cannot
// take the element.
bool append_bson_value(bson_t* parent, std::string_view key, const bson_value_t& value);

// A read-only bson_t over the bytes of a document or array value (an empty
// document for any other kind); valid while the value lives unchanged.
class BsonView {
 public:
  explicit BsonView(const BsonValue& value) noexcept;
  explicit BsonView(const bson_value_t& value) noexcept;
  BsonView(const BsonView&) = delete;
  BsonView& operator=(const BsonView&) = delete;
  const bson_t* get() const noexcept { return &doc_; }
  bool ok() const noexcept { return ok_; }  // the value was a document or array

 private:
  bson_t doc_;
  bool ok_ = false;
};

}  // namespace rz
