// Reading a method's parameters by the fixed kinds of the dispatcher, and
// checking them against the method's declaration before its handler runs.
//
// When `params` is not a JSON object every key counts as absent. Keys are
// case-sensitive. A required text that is absent or not a string ends the
// call with bad_request "missing <key>".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/runtime/method_table.h"

namespace rz {

// Checks `params` against the method's declared fields and members: a
// member of the parameters that no declaration names (unless the method
// ignores such members), a required value that is absent, a value of the
// wrong form that its field refuses, a text over its length, a number out
// of its range, a text that is not one of the allowed values, or a member
// no declaration names in an object whose members are declared (unless
// the object takes others). The first fault is a bad_request naming the
// member by its path ("conn.port: expected a whole number from 1 to
// 65535", "conn.TLS: not a known member"); nothing has run yet, so nothing
// has changed.
Result<void> check_params(const MethodEntry& entry, const Json& params);
// The same over the fields an arm reads and the members its handler reads,
// without the check of the parameters' own members.
Result<void> check_fields(std::span<const Field> fields, std::span<const Field> members,
                          const Json& params);
// Whether a value out of the field's range or allowed values, or of
// another type, reads as absent (Odd::absent) for this value.
bool reads_as_absent(const Field& field, const Json& value);
// The number of characters (UTF-8 code points) of a text.
std::size_t text_length(std::string_view text);

// The value under `key`, or nullptr when params is no object or lacks it.
const Json* param_value(const Json& params, std::string_view key);

// Required text: a JSON string, empty accepted; absent or null is
// "missing <key>", another form "<key>: expected a text".
Result<std::string> param_str(const Json& params, std::string_view key);
// Required text as param_str, moved out of `params` (an empty string stays
// in its place): for a text as large as a statement, which a call then
// holds once rather than twice.
Result<std::string> param_take_str(Json& params, std::string_view key);
// Optional text: a non-empty JSON string, else none.
std::optional<std::string> param_opt_str(const Json& params, std::string_view key);
// Text if given: a JSON string, empty included, else none.
std::optional<std::string> param_text(const Json& params, std::string_view key);
// Switch: JSON true or false, else the default.
bool param_switch(const Json& params, std::string_view key, bool fallback);
std::optional<bool> param_opt_switch(const Json& params, std::string_view key);
// Count: a JSON number holding a non-negative integer up to 2^64-1.
std::optional<std::uint64_t> param_count(const Json& params, std::string_view key);
// Copy: the value, or null.
Json param_copy(const Json& params, std::string_view key);

// The parameters of a call as its method's declarations read them, made by
// the dispatcher once the table has checked them. A handler asks for each
// member by the key a declaration gives it (a path with dots reaches into
// objects: `sort.column`) and gets it in the declared form, or none where
// the declaration reads it as absent: absent, null, or of another form (or
// out of its range or allowed values) where the declaration reads that as
// absent. Asking for a key no declaration names, or in another form than
// the declared one, is the program's fault and not the caller's: the call
// ends with an internal error, naming the key.
//
// A view made for a member (`object`, `elements`) reads the member's own
// keys and points into the parameters of the view it came from, which must
// outlive it.
class ReadParams {
 public:
  ReadParams() = default;
  ReadParams(std::span<const Field> fields, std::span<const Field> members, Json params)
      : fields_(fields), members_(members), own_(std::move(params)) {}
  ReadParams(ReadParams&& other) noexcept;
  ReadParams& operator=(ReadParams&& other) noexcept;
  ReadParams(const ReadParams&) = delete;
  ReadParams& operator=(const ReadParams&) = delete;

  // Text: a JSON string, empty included.
  std::optional<std::string> text(std::string_view key) const;
  // Text that is not empty.
  std::optional<std::string> filled_text(std::string_view key) const;
  // A required text: absent or null is "missing <key>", another form
  // "<key>: expected a text", as for a required text parameter.
  Result<std::string> need_text(std::string_view key) const;
  std::optional<bool> flag(std::string_view key) const;
  bool flag(std::string_view key, bool fallback) const { return flag(key).value_or(fallback); }
  // A whole number, within the member's range; for a member whose range
  // clamps, one from 0 outside it answers the nearest bound.
  std::optional<std::int64_t> number(std::string_view key) const;
  // The same, of a member whose range starts at 0 or above.
  std::optional<std::uint64_t> count(std::string_view key) const;
  // A member of any form; nullptr where it reads as absent.
  const Json* value(std::string_view key) const;
  // Whether the member was sent, null included.
  bool sent(std::string_view key) const;
  // The view of an object member, reading its declared members; a view
  // of nothing sent where the member reads as absent.
  ReadParams object(std::string_view key) const;
  // The views of a list's elements (declared `key[]`), in order, without
  // those the element's declaration reads as absent.
  std::vector<ReadParams> elements(std::string_view key) const;
  // The members of an object whose members are declared as one (`key.*`),
  // in order: each name with its value as that declaration reads it
  // (nullptr where it reads as absent).
  std::vector<std::pair<std::string, const Json*>> entries(std::string_view key) const;
  // The value this view reads, as sent; nullptr for a member read as
  // absent. For a member handed on whole once the table checked it, as a
  // preferences patch that is stored as given.
  const Json* sent_value() const { return node_; }

  // The whole parameters as sent: for the arms, which read a row's plain
  // fields from them.
  Json& sent_json() { return own_; }

 private:
  ReadParams(const ReadParams& from, std::string_view prefix, const Json* node)
      : fields_(from.fields_), members_(from.members_), prefix_(prefix), node_(node) {}

  // The declaration of `key` under this view's member; `forms` are the
  // types the reading takes (any, when empty).
  const Field& declared(std::string_view key, std::initializer_list<Type> forms) const;
  // The value at `key`, null included; nullptr when not sent.
  const Json* at(std::string_view key) const;
  // The value where its declaration reads it as present.
  const Json* present(const Field& f, const Json* v) const;
  std::string path(std::string_view key) const;

  std::span<const Field> fields_, members_;
  std::string_view prefix_;  // the declared path of this view's member
  Json own_;
  // The value this view reads: own_ for the whole parameters, a member's
  // value for a member's view, nullptr for a member not sent.
  const Json* node_ = &own_;
};

}  // namespace rz
