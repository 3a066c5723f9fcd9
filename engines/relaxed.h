// The value tree that the relaxed Extended JSON reader produces (MongoDB
// shell arguments, Elasticsearch console bodies). Objects keep their pairs
// in order and may repeat a key; the reader lives with the MongoDB engine.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rz {

struct RelaxedValue {
  // Declared here and defaulted where the type is complete: clang with
  // libstdc++ cannot otherwise check the pairs of `members` (which hold this
  // type) while it is still being defined.
  RelaxedValue();
  ~RelaxedValue();
  RelaxedValue(const RelaxedValue&);
  RelaxedValue& operator=(const RelaxedValue&);
  RelaxedValue(RelaxedValue&&) noexcept;
  RelaxedValue& operator=(RelaxedValue&&) noexcept;

  enum class Kind : std::uint8_t {
    Null,
    Undefined,
    Boolean,
    Integer,
    Double,
    String,
    Array,
    Object,
    Regex,
    Call
  };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;                                           // String; Regex pattern; Call name
  std::string flags;                                          // Regex flags
  std::vector<RelaxedValue> items;                            // Array; Call arguments
  std::vector<std::pair<std::string, RelaxedValue>> members;  // Object
};

}  // namespace rz
