// The process-wide interface language and the bilingual message helper.
//
// Every user-visible text exists in Chinese and English; `tr` picks one by
// the language setting at the moment the message is built. The setting is
// the only mutable global besides the logger.
#pragma once

#include <string>
#include <string_view>

namespace rz {

enum class Lang { zh, en };

Lang ui_lang();
void set_ui_lang(Lang lang);
inline bool ui_is_english() { return ui_lang() == Lang::en; }

// The Chinese text when the setting is Chinese, else the English one.
inline std::string tr(std::string_view zh, std::string_view en) {
  return std::string(ui_is_english() ? en : zh);
}

// The text when it has at most `n` characters (Unicode scalar values), else
// its first `n` characters, a line feed and "…(truncated)" ("…(已截断)" in
// the Chinese interface): a cut that the reader, person or model, is told
// of.
std::string truncate_with_note(std::string_view text, std::size_t n);

}  // namespace rz
