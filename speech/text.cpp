/*
 * Text helpers that work on two levels. Joining and tag stripping look at ASCII bytes, so
 * multi-byte UTF-8 characters pass through them whole. Space collapsing and live-text cleaning
 * decode with code_points, work on characters and encode again with utf8_of, which means
 * ill-formed input leaves them as U+FFFD.
 */
#include "speech/text.h"

#include "base/text.h"

namespace rz::speech {

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x323AF);
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    auto st = decode_utf8(text, i);
    out.push_back(st.valid ? st.code_point : U'\uFFFD');
    // A reported length of 0 still moves one byte on, so the loop ends on any input.
    i += st.length ? st.length : 1;
  }
  return out;
}

std::string utf8_of(std::u32string_view cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool has_cjk(std::string_view text) {
  for (char32_t c : code_points(text))
    if (is_cjk(c)) return true;
  return false;
}

std::string join_pieces(const std::vector<std::string>& pieces) {
  static constexpr std::string_view kEnds = ".,!?;:";
  std::string out;
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    if (!out.empty()) {
      char last = out.back();
      // Punctuation counts on the left side alone: "a." and "b" give "a. b", but "a" and ".b" give
      // "a.b".
      bool ends = is_ascii_alnum(last) || kEnds.find(last) != std::string_view::npos;
      if (ends && is_ascii_alnum(p.front())) out.push_back(' ');
    }
    out += p;
  }
  return out;
}

std::string strip_tags(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '<') {
      auto close = text.find('>', i + 1);
      // An empty "<>" or a "<" that is not closed is copied as it stands.
      if (close != std::string_view::npos && close > i + 1) {
        bool tag = true;
        for (std::size_t k = i + 1; k < close; ++k)
          if (!(is_ascii_lower(text[k]) || text[k] == '_')) tag = false;
        if (tag) {
          out.push_back(' ');
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string collapse_spaces(std::string_view text) {
  std::u32string out;
  bool gap = false;
  for (char32_t c : code_points(text)) {
    if (is_unicode_space(c)) {
      // The space is held back until the next word comes, so neither leading nor trailing white
      // space leaves one.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(U' ');
    gap = false;
    out.push_back(c);
  }
  return utf8_of(out);
}

std::string clean_live_text(std::string_view text) {
  static constexpr std::u32string_view kDrop = U"，。、；：？！,.;:?!";
  auto cps = code_points(collapse_spaces(text));
  std::size_t i = 0;
  while (i < cps.size() &&
         (is_unicode_space(cps[i]) || kDrop.find(cps[i]) != std::u32string_view::npos))
    ++i;
  return utf8_of(std::u32string_view(cps).substr(i));
}

}  // namespace rz::speech
