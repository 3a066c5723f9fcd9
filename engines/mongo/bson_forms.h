// Typed values to BSON: the relaxed value tree of relaxed.h becomes one
// BSON value to send to a server.
//
// Plain values map directly. An object whose only key is one of the
// Extended JSON "$"-forms (canonical and relaxed, the older $binary/$type
// pair and the shell's $uuid) becomes the typed value it names; a shell
// constructor call (ObjectId("..."), ISODate("..."), NumberLong(5), ...) is
// evaluated. A form whose value has the wrong shape is a plain document, so
// {$oid: 5} stays a document with the key "$oid".
//
// Every error is a Parse error with the message alone, no position; the
// first one ends the conversion of the whole value.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engines/errors.h"
#include "engines/mongo/bson_value.h"
#include "engines/relaxed.h"

namespace rz {

// Converts the whole tree (taken by value: strings are moved into the
// result). Integers that fit 32 bits become int32, others int64; an object
// with a repeated key keeps the key's first place and takes its last value.
EngineResult<BsonValue> relaxed_to_bson(RelaxedValue value);

// The typed value an object's pairs name, none when they are a plain
// document, or the form's error.
EngineResult<std::optional<BsonValue>> extended_json_form(
    std::span<const std::pair<std::string, RelaxedValue>> pairs);

// A shell constructor by its exact, case-sensitive name.
EngineResult<BsonValue> shell_constructor(std::string_view name,
                                          std::span<const RelaxedValue> args);

// Milliseconds since the epoch of a date text (RFC 3339, then the shell's
// looser layouts with or without an offset, then a bare day as midnight
// UTC), the part below a millisecond dropped toward the earlier instant.
EngineResult<std::int64_t> parse_shell_date(std::string_view text);

// The 16 bytes of a UUID text, with any "-", "{" and "}" removed first.
EngineResult<std::vector<std::uint8_t>> parse_uuid(std::string_view text);

// A regular expression value whose options are sorted and each stored once.
BsonValue make_bson_regex(std::string_view pattern, std::string_view options);

// Standard base64, trimmed, with canonical padding or without it.
EngineResult<std::vector<std::uint8_t>> decode_base64_text(std::string_view text);

// The n-th argument of a constructor as text (numbers written out) or as a
// signed 64-bit integer; the errors name the constructor as written.
EngineResult<std::string> constructor_string_arg(std::string_view name,
                                                 std::span<const RelaxedValue> args, std::size_t n);
EngineResult<std::int64_t> constructor_int_arg(std::string_view name,
                                               std::span<const RelaxedValue> args, std::size_t n);

}  // namespace rz
