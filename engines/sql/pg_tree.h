// The PostgreSQL parser's tree, read from its JSON text into one block of
// nodes: the stricter reading of an agent's read walks it once per
// statement, so it is built without a node per allocation. Objects keep
// their members sorted by name, each name once (the last one written), as
// the plain JSON type keeps them; strings are decoded, numbers kept as
// written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rz::sql {

class PgNode {
 public:
  enum class Kind : std::uint8_t { Null, False, True, Number, String, Array, Object };

  Kind kind() const { return kind_; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_number() const { return kind_ == Kind::Number; }

  // An array's elements, an object's members (each with its name); none
  // for a scalar.
  std::span<const PgNode> items() const { return {children_, count_}; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  const PgNode& operator[](std::size_t i) const { return children_[i]; }

  // The member's name in its object ("" elsewhere).
  std::string_view key() const { return key_; }
  // A string's decoded text, a number as written; "" for the rest.
  std::string_view text() const { return text_; }
  // The member `name` of an object; null when absent or not an object.
  const PgNode* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The string member `name` of an object; none when it is not one.
  std::optional<std::string_view> string_member(std::string_view name) const;
  // The integer member `name` of an object, or `absent` when there is
  // none (or it is no integer an int holds: the parser writes none such).
  int int_member(std::string_view name, int absent) const;
  // The node as the plain JSON type writes it (compact, members sorted).
  std::string dump() const;

  // An object without members, for a node the parser left out.
  static const PgNode& empty_object();

 private:
  friend class PgTreeReader;
  const PgNode* children_ = nullptr;
  std::uint32_t first_ = 0;  // while reading: where the children will stand
  std::uint32_t count_ = 0;
  Kind kind_ = Kind::Null;
  std::string_view key_;
  std::string_view text_;
  std::string_view raw_;  // the node's JSON text as the parser wrote it
};

class PgTree {
 public:
  // The tree of a JSON text; none when the text is not valid UTF-8, not
  // exactly one JSON value (blanks around it at most) or nests deeper
  // than `max_depth`. Nesting is followed without recursion.
  static std::optional<PgTree> parse(std::string_view json, std::size_t max_depth);

  const PgNode& root() const { return impl_->nodes.back(); }

 private:
  struct Impl {
    std::string source;
    std::string decoded;  // strings with escapes; never grows past its reserve
    std::vector<PgNode> nodes;
  };
  std::unique_ptr<Impl> impl_;
};

}  // namespace rz::sql
