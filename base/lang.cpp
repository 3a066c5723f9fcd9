// Process-wide language flag; Chinese until the boot reads the stored choice.
#include "base/lang.h"

#include <atomic>

#include "base/text.h"

namespace rz {
namespace {
std::atomic<Lang> g_lang{Lang::zh};
}
Lang ui_lang() { return g_lang.load(std::memory_order_relaxed); }
void set_ui_lang(Lang lang) { g_lang.store(lang, std::memory_order_relaxed); }

std::string truncate_with_note(std::string_view text, std::size_t n) {
  if (char_count(text) <= n) return std::string(text);
  return std::string(char_prefix(text, n)) + tr("\n…(已截断)", "\n…(truncated)");
}
}  // namespace rz
