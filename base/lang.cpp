// Process-wide language flag; Chinese until the boot reads the stored choice.
#include "base/lang.h"

#include <atomic>

namespace rz {
namespace {
std::atomic<Lang> g_lang{Lang::zh};
}
Lang ui_lang() { return g_lang.load(std::memory_order_relaxed); }
void set_ui_lang(Lang lang) { g_lang.store(lang, std::memory_order_relaxed); }
}  // namespace rz
