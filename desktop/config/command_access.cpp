// The web content's access list and the admission of bridge calls.
#include "desktop/config/command_access.h"

#include <algorithm>
#include <array>

namespace rz {

namespace {

// The default core set, grouped by area. The window and webview areas give
// reads only (and the two internal toggles); everything that creates,
// moves, resizes, restyles, shows, hides or closes stays closed.
constexpr std::string_view kGrantedByArea[] = {
    // application (8)
    "app:bundle_type",
    "app:identifier",
    "app:name",
    "app:register_listener",
    "app:remove_listener",
    "app:supports_multiple_windows",
    "app:framework_version",
    "app:version",
    // events (4)
    "event:emit",
    "event:emit_to",
    "event:listen",
    "event:unlisten",
    // images (5)
    "image:from_bytes",
    "image:from_path",
    "image:create",
    "image:rgba",
    "image:size",
    // menus (22)
    "menu:append_items",
    "menu:default_menu",
    "menu:item",
    "menu:insert_items",
    "menu:item_checked",
    "menu:item_enabled",
    "menu:list_items",
    "menu:create",
    "menu:popup",
    "menu:prepend_items",
    "menu:remove_item",
    "menu:remove_item_at",
    "menu:set_accelerator",
    "menu:set_app_menu",
    "menu:set_macos_help_menu",
    "menu:set_window_menu",
    "menu:set_macos_windows_menu",
    "menu:set_item_checked",
    "menu:set_item_enabled",
    "menu:set_item_icon",
    "menu:set_item_text",
    "menu:item_text",
    // paths (8)
    "path:basename",
    "path:dirname",
    "path:extension",
    "path:is_absolute",
    "path:join",
    "path:normalize",
    "path:resolve",
    "path:resolve_directory",
    // resources (1)
    "resource:close",
    // tray (12)
    "tray:by_id",
    "tray:create",
    "tray:remove_by_id",
    "tray:set_icon",
    "tray:set_icon_template",
    "tray:set_icon_with_template",
    "tray:set_menu",
    "tray:set_menu_on_left_click",
    "tray:set_temp_dir",
    "tray:set_title",
    "tray:set_tooltip",
    "tray:set_visible",
    // webviews (4)
    "webview:list",
    "webview:toggle_devtools",
    "webview:position",
    "webview:size",
    // windows (28)
    "window:activity_name",
    "window:monitors",
    "window:current_monitor",
    "window:cursor_position",
    "window:list",
    "window:inner_position",
    "window:inner_size",
    "window:toggle_maximized",
    "window:is_always_on_top",
    "window:is_closable",
    "window:is_decorated",
    "window:is_enabled",
    "window:is_focused",
    "window:is_fullscreen",
    "window:is_maximizable",
    "window:is_maximized",
    "window:is_minimizable",
    "window:is_minimized",
    "window:is_resizable",
    "window:is_visible",
    "window:monitor_at_point",
    "window:outer_position",
    "window:outer_size",
    "window:primary_monitor",
    "window:scale_factor",
    "window:scene_id",
    "window:theme",
    "window:title",
};
constexpr std::size_t kGrantedCount = std::size(kGrantedByArea);
// The sum of the group counts above: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92. Granting or
// withdrawing an operation stops the build until this number is changed as well.
static_assert(kGrantedCount == 92);

// Has to equal the label that `main_window_settings` gives the window. It is parsed as a pattern,
// but without special characters it matches only that exact text.
constexpr std::string_view kMainWindow = "main";

// Matches `p[pi..]` against `t[ti..]`; '*' backtracks to its last position.
bool match_class(std::string_view p, std::size_t& pi, char c) {
  // p[pi] is just past '['.
  bool negate = false;
  if (pi < p.size() && (p[pi] == '!' || p[pi] == '^')) {
    negate = true;
    ++pi;
  }
  bool hit = false;
  bool first = true;
  // `first` lets a ']' directly after '[' or after the negation sign stand for itself, by the same
  // rule `WildcardPattern::parse` uses to find the end of the class.
  while (pi < p.size() && (first || p[pi] != ']')) {
    first = false;
    char lo = p[pi];
    if (lo == '\\' && pi + 1 < p.size()) lo = p[++pi];
    char hi = lo;
    // A '-' just before the closing ']' is no range: "[a-]" matches 'a' or '-'.
    if (pi + 2 < p.size() && p[pi + 1] == '-' && p[pi + 2] != ']') {
      hi = p[pi + 2];
      // For "[a-\z]", `pi` starts at 1 ('a'). The increment makes it 2, so `p[4]` gives 'z'; the
      // next line moves `pi` to 4, the last character used.
      if (hi == '\\' && pi + 3 < p.size()) hi = p[++pi + 2];
      pi += 2;
    }
    // No early exit on a hit: the loop has to reach the ']' so that `pi` ends behind the class.
    if (lo <= c && c <= hi) hit = true;
    ++pi;
  }
  ++pi;  // past ']'
  return hit != negate;
}

// Matches the whole text, byte by byte; '*' and '?' give no character special treatment, not even
// '/'. Expects a pattern that `WildcardPattern::parse` accepted. "*in" against "inin" first
// matches "in" at 0, has text left over, goes back to the star, fails at 1 and succeeds at 2.
bool wildcard_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // Only the latest star is remembered. Whatever an earlier star could take over, the later
      // one can take as well, so the search needs no recursion.
      star_p = ++pi;
      star_t = ti;
      continue;
    }
    if (pi < p.size()) {
      std::size_t next = pi;
      bool ok = false;
      if (p[pi] == '?') {
        ok = true;
        next = pi + 1;
      } else if (p[pi] == '[') {
        // The class advances `next`, not `pi`; the position in the pattern moves only once the
        // character has matched.
        next = pi + 1;
        ok = match_class(p, next, t[ti]);
      } else if (p[pi] == '\\' && pi + 1 < p.size()) {
        ok = p[pi + 1] == t[ti];
        next = pi + 2;
      } else {
        ok = p[pi] == t[ti];
        next = pi + 1;
      }
      if (ok) {
        pi = next;
        ++ti;
        continue;
      }
    }
    // Reached on a mismatch, or when the pattern has run out before the text. Without a star there
    // is nothing to retry.
    if (star_p == std::string_view::npos) return false;
    pi = star_p;
    // Lets the star swallow one more character and retries the pattern behind it from there.
    ti = ++star_t;
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Leftover pattern means failure: "main" does not match "mai".
  return pi == p.size();
}

// A local entry needs no address check. A remote entry without a pattern matches no page at all.
bool context_matches(const AccessContext& ctx, const CallingPage& page) {
  if (ctx.kind != page.origin) return false;
  if (ctx.kind == PageOrigin::local) return true;
  return ctx.remote_pattern && ctx.remote_pattern->matches(page.address);
}

bool any_matches(const std::vector<WildcardPattern>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const WildcardPattern& p) { return p.matches(label); });
}

}  // namespace

PageOrigin page_origin_kind(std::string_view page_uri) {
  if (!page_uri.starts_with(kFrontEndOrigin)) return PageOrigin::remote;
  const std::string_view rest = page_uri.substr(kFrontEndOrigin.size());
  // The prefix alone is not enough: the origin followed by, say, ".example" names a different
  // host. Only the end of the text or the start of a path, query or fragment keeps the page local.
  if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') return PageOrigin::local;
  return PageOrigin::remote;
}

// Only checks the form and stores the text unchanged; `wildcard_match` reads it again on each
// match. Refused are a lone backslash at the end and a class that is never closed. "[]" is
// refused, since its ']' is literal, while "[]a]" is accepted.
std::optional<WildcardPattern> WildcardPattern::parse(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 == pattern.size()) return std::nullopt;
      ++i;
    } else if (pattern[i] == '[') {
      std::size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;  // a leading ']' is literal
      while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
      // An escape steps by 2 and may land one past the end, hence `>=`.
      if (j >= pattern.size()) return std::nullopt;
      // Stops on the closing ']'; the loop's own increment steps past it.
      i = j;
    }
  }
  return WildcardPattern(std::string(pattern));
}

bool WildcardPattern::matches(std::string_view text) const { return wildcard_match(text_, text); }

// Collects the allowed entries that fit the call; an empty result means refusal. The pointers lead
// into this object's `allowed` and are good only while that map is left unchanged.
std::vector<const AccessEntry*> CommandAccess::resolve(std::string_view operation,
                                                       std::string_view window_label,
                                                       std::string_view webview_label,
                                                       const CallingPage& page) const {
  std::vector<const AccessEntry*> out;
  const std::string name(operation);
  if (auto it = denied.find(name); it != denied.end()) {
    for (const AccessEntry& e : it->second) {
      // A denial looks at the page alone, not at the labels: one fitting entry overrides every
      // grant of the operation, in whichever window the call was made.
      if (context_matches(e.context, page)) return out;
    }
  }
  if (auto it = allowed.find(name); it != allowed.end()) {
    for (const AccessEntry& e : it->second) {
      if (!context_matches(e.context, page)) continue;
      // Either label is enough. An empty pattern list matches nothing, so an entry with two empty
      // lists grants nothing.
      if (any_matches(e.webview_patterns, webview_label) ||
          any_matches(e.window_patterns, window_label)) {
        out.push_back(&e);
      }
    }
  }
  return out;
}

// The labels play no part for the program's own command while it is unlisted: a local page in any
// window may call it.
bool CommandAccess::admits(std::string_view operation, std::string_view window_label,
                           std::string_view webview_label, const CallingPage& page) const {
  // The program's own command is not on the list; it is open to the
  // embedded front end only.
  if (operation == kRpcCommand && !own_commands_listed) return page.origin == PageOrigin::local;
  // With `own_commands_listed` set, the program's own command ends up here too and needs an entry
  // like the others.
  return !resolve(operation, window_label, webview_label, page).empty();
}

std::span<const std::string_view> granted_operations() {
  // Sorted once, on the first call. The array is static, so the returned span stays good for later
  // use.
  static const std::array<std::string_view, kGrantedCount> sorted = [] {
    std::array<std::string_view, kGrantedCount> a;
    std::copy(std::begin(kGrantedByArea), std::end(kGrantedByArea), a.begin());
    std::sort(a.begin(), a.end());
    return a;
  }();
  return sorted;
}

// Gives each granted operation one entry: local pages, window "main". `denied` is left as it is
// and no webview patterns are added, so "window:title" is admitted from "main" but refused from a
// window with another label.
std::optional<CommandAccess> build_command_access() {
  CommandAccess access;
  for (std::string_view name : granted_operations()) {
    // Parsed anew for each name because the pattern is moved into that name's entry.
    auto pattern = WildcardPattern::parse(kMainWindow);
    if (!pattern) return std::nullopt;
    AccessEntry entry;
    entry.context.kind = PageOrigin::local;
    entry.window_patterns.push_back(std::move(*pattern));
    std::vector<AccessEntry> entries;
    entries.push_back(std::move(entry));
    access.allowed.emplace(std::string(name), std::move(entries));
  }
  return access;
}

// Builds the list on the first call and shares it afterwards. The page address is passed empty,
// which decides nothing here: the built list holds local entries only, so a remote page is refused
// whatever its address.
bool command_allowed(std::string_view window_label, PageOrigin page_origin_kind,
                     std::string_view operation) {
  static const CommandAccess access = [] {
    auto built = build_command_access();
    if (!built) std::abort();  // "main" always parses
    return std::move(*built);
  }();
  // The bridge has one webview per window, labelled like its window.
  return access.admits(operation, window_label, window_label, CallingPage{page_origin_kind, {}});
}

std::string command_refused_text(std::string_view operation) {
  return "Command " + std::string(operation) + " not allowed by ACL";
}

}  // namespace rz
