// Which operations the web content may call, from which window and from
// which kind of page.
//
// The page reaches native code through the bridge (ui/README.md): the
// program's own command "rpc" and the shell's framework operations, named
// "area:operation" ("window:inner_size", "event:listen"). The shell asks
// `command_allowed` on every bridge message before it acts on it:
// - "rpc" is admitted from the embedded front end (a local page) in any
//   window, and refused from every other page;
// - a framework operation is admitted only when the access list grants it
//   to the calling window's label ("main", matched whole and case-sensitively)
//   for local pages; everything else, remote pages included, is refused.
// The grant is the default core set: reads of application, window and webview
// state, events, images, menus, paths, resources and tray. Nothing of the
// service areas (clipboard, deep links, dialogs, notifications, opener,
// updates) is granted: the page asks the back end for those through "rpc".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rz {

// The custom URI scheme and host under which the shell serves the embedded
// front end; a page is local exactly when its address is on this origin.
inline constexpr std::string_view kFrontEndScheme = "rzapp";
inline constexpr std::string_view kFrontEndHost = "localhost";
inline constexpr std::string_view kFrontEndOrigin = "rzapp://localhost";

// The program's own command, the one call the list need not name.
inline constexpr std::string_view kRpcCommand = "rpc";

enum class PageOrigin { local, remote };

// Local for an address on the front end's origin ("rzapp://localhost" followed
// by "/", "?", "#" or nothing); remote for everything else, about:blank and
// look-alike hosts ("rzapp://localhost.example", "rzapp://localhost:1") included.
PageOrigin page_origin_kind(std::string_view page_uri);

// A shell-style wildcard pattern ("*", "?", "[abc]", "[a-z]", "[!x]"),
// matched against a whole text, case-sensitively.
class WildcardPattern {
 public:
  // Nothing when the pattern does not parse (an unclosed "[").
  static std::optional<WildcardPattern> parse(std::string_view pattern);
  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  explicit WildcardPattern(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Where a calling page must come from.
struct AccessContext {
  PageOrigin kind = PageOrigin::local;
  std::optional<WildcardPattern> remote_pattern;  // only for remote
};

// One grant of one operation.
struct AccessEntry {
  AccessContext context;
  std::vector<WildcardPattern> window_patterns;
  std::vector<WildcardPattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
};

// The calling page as the shell sees it.
struct CallingPage {
  PageOrigin origin = PageOrigin::remote;
  std::string_view address;  // the page's URI, matched by remote patterns
};

struct CommandAccess {
  std::map<std::string, std::vector<AccessEntry>> allowed;  // full name -> grants
  std::map<std::string, std::vector<AccessEntry>> denied;
  std::map<std::uint64_t, Json> entry_scopes;
  std::map<std::string, Json> global_scopes;
  bool own_commands_listed = false;

  // The entries that admit `operation` from this window, webview and page;
  // empty means refused. "rpc" from a local page answers no entries but is
  // admitted (see `admits`).
  std::vector<const AccessEntry*> resolve(std::string_view operation, std::string_view window_label,
                                          std::string_view webview_label,
                                          const CallingPage& page) const;
  bool admits(std::string_view operation, std::string_view window_label,
              std::string_view webview_label, const CallingPage& page) const;
};

// The full names granted to the web content, in ascending byte order.
std::span<const std::string_view> granted_operations();

// The program's list: every granted name with one entry {local, ["main"]}.
// Nothing when the window pattern does not parse.
std::optional<CommandAccess> build_command_access();

// The check the shell makes on every bridge message, against the program's
// list (built once, on first use).
bool command_allowed(std::string_view window_label, PageOrigin page_origin_kind,
                     std::string_view operation);

// The error text a refused call receives: "Command <name> not allowed by ACL".
std::string command_refused_text(std::string_view operation);

}  // namespace rz
