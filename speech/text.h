// The text rules of recognised speech: joining pieces, CJK detection, the
// cleaning of recogniser tags and of live text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rz::speech {

// A CJK ideograph: U+3400..U+4DBF, U+4E00..U+9FFF, U+F900..U+FAFF,
// U+20000..U+323AF.
bool is_cjk(char32_t cp);
bool has_cjk(std::string_view text);

// Joins pieces, skipping empty ones, with one space only where the text so
// far ends in an ASCII letter, digit or one of ".,!?;:" and the next piece
// begins with an ASCII letter or digit.
std::string join_pieces(const std::vector<std::string>& pieces);

// Every "<tag>" of lower-case ASCII letters and "_" becomes one space.
std::string strip_tags(std::string_view text);
// The words of the text (split at Unicode white space) joined by single
// spaces.
std::string collapse_spaces(std::string_view text);
// collapse_spaces, then without leading white space or "，。、；：？！,.;:?!".
std::string clean_live_text(std::string_view text);

// Code points of UTF-8 text; ill-formed bytes become U+FFFD.
std::u32string code_points(std::string_view text);
std::string utf8_of(std::u32string_view cps);

}  // namespace rz::speech
