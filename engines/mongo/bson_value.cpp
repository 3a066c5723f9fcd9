// Value semantics over libbson's bson_value_t.
#include "engines/mongo/bson_value.h"

#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace rz {

namespace {

// The state that owns nothing: destroying it frees no memory, so it can be overwritten or
// destroyed at will. New and moved-from values are both in it.
bson_value_t null_value() noexcept {
  bson_value_t v;
  std::memset(&v, 0, sizeof v);
  v.value_type = BSON_TYPE_NULL;
  return v;
}

}  // namespace

BsonValue::BsonValue() noexcept : value_(null_value()) {}

BsonValue::~BsonValue() { bson_value_destroy(&value_); }

// bson_value_copy makes a deep copy and overwrites its target without freeing it, so the target
// has to start out as the null value.
BsonValue::BsonValue(const BsonValue& other) : value_(null_value()) {
  bson_value_copy(&other.value_, &value_);
}

BsonValue& BsonValue::operator=(const BsonValue& other) {
  if (this != &other) {
    BsonValue copy(other);
    // The copy is complete before this value changes. After the swap the temporary holds the old
    // payload and frees it on leaving the block.
    std::swap(value_, copy.value_);
  }
  return *this;
}

BsonValue::BsonValue(BsonValue&& other) noexcept : value_(other.value_) {
  // Both objects hold the same pointers at this point. Resetting the source leaves one owner;
  // otherwise two destructors would free the same payload.
  other.value_ = null_value();
}

BsonValue& BsonValue::operator=(BsonValue&& other) noexcept {
  // Without this test a self-move would free the payload and then keep pointers to it.
  if (this != &other) {
    bson_value_destroy(&value_);
    value_ = other.value_;
    other.value_ = null_value();
  }
  return *this;
}

BsonValue BsonValue::copy_of(const bson_value_t& value) {
  BsonValue out;
  bson_value_copy(&value, &out.value_);
  return out;
}

// Takes over the payload without copying, so the pointers must come from libbson's allocator and
// the caller must not destroy the value afterwards. The null value in `out` owns nothing, so
// overwriting it leaks nothing.
BsonValue BsonValue::adopt(bson_value_t value) noexcept {
  BsonValue out;
  out.value_ = value;
  return out;
}

BsonValue BsonValue::document(const bson_t& doc) {
  bson_value_t v = null_value();
  v.value_type = BSON_TYPE_DOCUMENT;
  v.value.v_doc.data_len = doc.len;
  // The bytes are copied and `doc` remains the caller's. bson_malloc is needed because the
  // destructor releases them through libbson.
  v.value.v_doc.data = static_cast<std::uint8_t*>(bson_malloc(doc.len));
  std::memcpy(v.value.v_doc.data, bson_get_data(&doc), doc.len);
  return adopt(v);
}

BsonValue BsonValue::array(const bson_t& arr) {
  BsonValue out = document(arr);
  // An array has the same encoding as a document, so changing the type tag is enough.
  out.value_.value_type = BSON_TYPE_ARRAY;
  return out;
}

BsonValue BsonValue::adopt_document(bson_t* doc, bool is_array) {
  std::uint32_t len = 0;
  // Takes the buffer out of `doc` and destroys the rest, so the caller must neither use `doc` nor
  // destroy it again.
  std::uint8_t* data = bson_destroy_with_steal(doc, true, &len);
  bson_value_t v = null_value();
  v.value_type = is_array ? BSON_TYPE_ARRAY : BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = data;
  v.value.v_doc.data_len = len;
  return adopt(v);
}

BsonValue BsonValue::string(std::string_view text) {
  bson_value_t v = null_value();
  v.value_type = BSON_TYPE_UTF8;
  // The length leaves out the terminator added below, and zero bytes within the text count toward
  // it.
  v.value.v_utf8.len = static_cast<std::uint32_t>(text.size());
  v.value.v_utf8.str = static_cast<char*>(bson_malloc(text.size() + 1));
  std::memcpy(v.value.v_utf8.str, text.data(), text.size());
  v.value.v_utf8.str[text.size()] = '\0';
  return adopt(v);
}

BsonValue BsonValue::int32(std::int32_t i) noexcept {
  bson_value_t v = null_value();
  v.value_type = BSON_TYPE_INT32;
  v.value.v_int32 = i;
  return adopt(v);
}

BsonValue BsonValue::int64(std::int64_t i) noexcept {
  bson_value_t v = null_value();
  v.value_type = BSON_TYPE_INT64;
  v.value.v_int64 = i;
  return adopt(v);
}

BsonValue BsonValue::boolean(bool b) noexcept {
  bson_value_t v = null_value();
  v.value_type = BSON_TYPE_BOOL;
  v.value.v_bool = b;
  return adopt(v);
}

BsonValue BsonValue::of_double(double d) noexcept {
  bson_value_t v = null_value();
  v.value_type = BSON_TYPE_DOUBLE;
  v.value.v_double = d;
  return adopt(v);
}

std::string_view BsonValue::string_view() const noexcept {
  // A value of another type gives an empty view, just like an empty string, so callers that care
  // must check the type. The view borrows from this object.
  if (!is_string()) return {};
  return {value_.value.v_utf8.str, value_.value.v_utf8.len};
}

namespace {

// Empty payloads may have null pointers, which must not reach memcmp, so a length of zero counts
// as equal first.
bool same_bytes(const void* a, std::size_t alen, const void* b, std::size_t blen) {
  return alen == blen && (alen == 0 || std::memcmp(a, b, alen) == 0);
}

}  // namespace

// Compares stored form rather than numeric value: an int32 5 and an int64 5 differ because their
// types do.
bool BsonValue::operator==(const BsonValue& other) const noexcept {
  const bson_value_t& a = value_;
  const bson_value_t& b = other.value_;
  if (a.value_type != b.value_type) return false;
  switch (a.value_type) {
    case BSON_TYPE_DOUBLE:
      // Comparing bits makes a NaN equal to an identical NaN and keeps 0.0 apart from -0.0, the
      // reverse of == on doubles.
      return std::memcmp(&a.value.v_double, &b.value.v_double, sizeof(double)) == 0;
    case BSON_TYPE_UTF8:
      return same_bytes(a.value.v_utf8.str, a.value.v_utf8.len, b.value.v_utf8.str,
                        b.value.v_utf8.len);
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
      // The encoded bytes are compared, so two documents with the same members in another order
      // are unequal.
      return same_bytes(a.value.v_doc.data, a.value.v_doc.data_len, b.value.v_doc.data,
                        b.value.v_doc.data_len);
    case BSON_TYPE_BINARY:
      return a.value.v_binary.subtype == b.value.v_binary.subtype &&
             same_bytes(a.value.v_binary.data, a.value.v_binary.data_len, b.value.v_binary.data,
                        b.value.v_binary.data_len);
    case BSON_TYPE_OID:
      return bson_oid_equal(&a.value.v_oid, &b.value.v_oid);
    case BSON_TYPE_BOOL:
      return a.value.v_bool == b.value.v_bool;
    case BSON_TYPE_DATE_TIME:
      return a.value.v_datetime == b.value.v_datetime;
    case BSON_TYPE_REGEX:
      // Options are compared as written, so "im" and "mi" differ unless they were sorted
      // beforehand.
      return std::strcmp(a.value.v_regex.regex, b.value.v_regex.regex) == 0 &&
             std::strcmp(a.value.v_regex.options, b.value.v_regex.options) == 0;
    case BSON_TYPE_DBPOINTER:
      return bson_oid_equal(&a.value.v_dbpointer.oid, &b.value.v_dbpointer.oid) &&
             same_bytes(a.value.v_dbpointer.collection, a.value.v_dbpointer.collection_len,
                        b.value.v_dbpointer.collection, b.value.v_dbpointer.collection_len);
    case BSON_TYPE_CODE:
      return same_bytes(a.value.v_code.code, a.value.v_code.code_len, b.value.v_code.code,
                        b.value.v_code.code_len);
    case BSON_TYPE_SYMBOL:
      return same_bytes(a.value.v_symbol.symbol, a.value.v_symbol.len, b.value.v_symbol.symbol,
                        b.value.v_symbol.len);
    case BSON_TYPE_CODEWSCOPE:
      return same_bytes(a.value.v_codewscope.code, a.value.v_codewscope.code_len,
                        b.value.v_codewscope.code, b.value.v_codewscope.code_len) &&
             same_bytes(a.value.v_codewscope.scope_data, a.value.v_codewscope.scope_len,
                        b.value.v_codewscope.scope_data, b.value.v_codewscope.scope_len);
    case BSON_TYPE_INT32:
      return a.value.v_int32 == b.value.v_int32;
    case BSON_TYPE_TIMESTAMP:
      return a.value.v_timestamp.timestamp == b.value.v_timestamp.timestamp &&
             a.value.v_timestamp.increment == b.value.v_timestamp.increment;
    case BSON_TYPE_INT64:
      return a.value.v_int64 == b.value.v_int64;
    case BSON_TYPE_DECIMAL128:
      // Equal numbers with different exponents, such as 1.0 and 1.00, have different bits and are
      // unequal.
      return a.value.v_decimal128.low == b.value.v_decimal128.low &&
             a.value.v_decimal128.high == b.value.v_decimal128.high;
    default:  // null, undefined, min key, max key: no payload
      return true;
  }
}

// The element is encoded here and concatenated: libbson's own append keeps
// only the options "ilmsux".
bool append_bson_value(bson_t* parent, std::string_view key, const bson_value_t& v) {
  if (v.value_type != BSON_TYPE_REGEX) {
    return bson_append_value(parent, key.data(), static_cast<int>(key.size()), &v);
  }
  // The key is stored as NUL-terminated text, so a zero byte inside it would end it early and
  // shift everything behind it.
  if (std::memchr(key.data(), '\0', key.size())) return false;
  const std::string_view pattern = v.value.v_regex.regex;
  const std::string_view options = v.value.v_regex.options;
  std::string element;
  // In order: length field, type byte, key, pattern and options each with a NUL, and the
  // document's end byte. Key "a", pattern "b" and options "i" give 4+1+2+2+2+1 = 12.
  const std::size_t total = 4 + 1 + key.size() + 1 + pattern.size() + 1 + options.size() + 1 + 1;
  // BSON stores the document length as a signed 32-bit number.
  if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  const auto len = static_cast<std::uint32_t>(total);
  element.reserve(total);
  // The length is stored lowest byte first and counts itself: 12 becomes 0C 00 00 00.
  for (int i = 0; i < 4; ++i) element.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
  element.push_back(static_cast<char>(BSON_TYPE_REGEX));
  element.append(key).push_back('\0');
  element.append(pattern).push_back('\0');
  element.append(options).push_back('\0');
  element.push_back('\0');
  bson_t one;
  // `one` only borrows the bytes of `element`; bson_concat copies the single field into `parent`
  // before `element` goes away.
  if (!bson_init_static(&one, reinterpret_cast<const std::uint8_t*>(element.data()), total))
    return false;
  return bson_concat(parent, &one);
}

BsonView::BsonView(const BsonValue& value) noexcept : BsonView(value.raw()) {}

BsonView::BsonView(const bson_value_t& value) noexcept {
  if ((value.value_type == BSON_TYPE_DOCUMENT || value.value_type == BSON_TYPE_ARRAY) &&
      bson_init_static(&doc_, value.value.v_doc.data, value.value.v_doc.data_len)) {
    ok_ = true;
  } else {
    // For another type, or bytes libbson rejects, `doc_` becomes an empty document and is still a
    // valid bson_t; `ok_` is not set on this path.
    bson_init(&doc_);
  }
}

}  // namespace rz
