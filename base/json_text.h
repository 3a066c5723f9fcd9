// The text values (json.h) that large answers are written with, and what
// they save: a count their text need not be read again for, and the string
// of a tree's text written straight from their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/json.h"

namespace rz {

// A text value (text_value) of the text of an object whose member "rows"
// is an array of `rows` elements: the value keeps the count, and
// text_value_array_size answers it for "rows" without reading the text.
Json text_value(std::vector<std::uint8_t>&& text, std::size_t rows);
// The same for a text given as pieces written one after another, taken
// without a copy and never joined on the way out: a large text made in
// parts need not be copied into one. Code that reads the tree sees an
// array of binary values in its place.
Json text_value(std::vector<std::vector<std::uint8_t>>&& pieces, std::size_t rows);

// The compact text of `value` (to_text) as a JSON string value: what
// Json(to_text(value)) writes, byte for byte. When `value` holds text
// values the string is itself a text value, written once from their bytes
// (escaped as it is written), so a large text never becomes a string only
// to be read again for its escapes; otherwise it is that plain string.
Json text_as_string(const Json& value);

}  // namespace rz
