// The web content's access list and the admission of bridge calls.
#include "desktop/config/command_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

namespace rz {
namespace {

TEST(CommandAccessList, GrantsTheDefaultCoreSetToMainOnLocalPages) {
  const auto access = build_command_access();
  ASSERT_TRUE(access);
  EXPECT_EQ(access->allowed.size(), 92u);
  EXPECT_TRUE(access->denied.empty());
  EXPECT_TRUE(access->entry_scopes.empty());
  EXPECT_TRUE(access->global_scopes.empty());
  // The program's own command `rpc` is not part of the list; the next test shows it admitted for
  // local pages all the same.
  EXPECT_FALSE(access->own_commands_listed);

  std::map<std::string, int> per_area;
  for (const auto& [name, entries] : access->allowed) {
    // Counts operations by the text before the colon. A name without a colon would count whole as
    // an area of its own and fail the comparison below. The expected counts add up to the 92
    // checked above.
    per_area[name.substr(0, name.find(':'))]++;
    // Must stop the test on failure, because the next line reads entry 0.
    ASSERT_EQ(entries.size(), 1u) << name;
    const AccessEntry& e = entries[0];
    EXPECT_EQ(e.context.kind, PageOrigin::local) << name;
    ASSERT_EQ(e.window_patterns.size(), 1u) << name;
    EXPECT_EQ(e.window_patterns[0].text(), "main") << name;
    EXPECT_TRUE(e.webview_patterns.empty()) << name;
    EXPECT_FALSE(e.scope_ref) << name;
  }
  EXPECT_EQ(per_area, (std::map<std::string, int>{{"app", 8},
                                                  {"event", 4},
                                                  {"image", 5},
                                                  {"menu", 22},
                                                  {"path", 8},
                                                  {"resource", 1},
                                                  {"tray", 12},
                                                  {"webview", 4},
                                                  {"window", 28}}));
  const auto names = granted_operations();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // adjacent_find sees only neighbouring duplicates, so this proves the names unique only together
  // with the sort check before it.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(CommandAccessList, AdmitsOnlyGrantedCallsFromTheEmbeddedMainPage) {
  struct Case {
    std::string_view window;
    PageOrigin origin;
    std::string_view operation;
    bool admitted;
  };
  // Each refused row differs from an admitted one in one respect where possible: the window label,
  // the page's origin, or the operation name. This way a failure points at the rule that broke.
  const Case cases[] = {
      {"main", PageOrigin::local, "rpc", true},
      {"main", PageOrigin::local, "window:inner_size", true},
      {"main", PageOrigin::local, "event:listen", true},
      {"main", PageOrigin::local, "event:emit", true},
      // the program's own command from a local page in another window
      {"settings", PageOrigin::local, "rpc", true},
      // remote pages: nothing at all, rpc included
      {"main", PageOrigin::remote, "rpc", false},
      {"main", PageOrigin::remote, "window:inner_size", false},
      {"main", PageOrigin::remote, "event:listen", false},
      // window state may be read, not changed
      {"main", PageOrigin::local, "window:set_title", false},
      {"main", PageOrigin::local, "window:close", false},
      {"main", PageOrigin::local, "webview:create", false},
      // no service operation is open to the page
      {"main", PageOrigin::local, "clipboard:write_text", false},
      {"main", PageOrigin::local, "dialog:open", false},
      {"main", PageOrigin::local, "notification:notify", false},
      {"main", PageOrigin::local, "opener:open_url", false},
      {"main", PageOrigin::local, "updater:install", false},
      {"main", PageOrigin::local, "deep-link:get_current", false},
      // window labels match whole and case-sensitively
      {"Main", PageOrigin::local, "window:inner_size", false},
      {"MAIN", PageOrigin::local, "window:inner_size", false},
      {"main2", PageOrigin::local, "window:inner_size", false},
      {"mai", PageOrigin::local, "window:inner_size", false},
      {"", PageOrigin::local, "window:inner_size", false},
      // names match exactly
      {"main", PageOrigin::local, "RPC", false},
      {"main", PageOrigin::local, "window:inner_size ", false},
      {"main", PageOrigin::local, "", false},
  };
  for (const Case& c : cases) {
    // The window, origin and operation are printed because the loop runs all cases through this
    // one line.
    EXPECT_EQ(command_allowed(c.window, c.origin, c.operation), c.admitted)
        << c.window << " " << (c.origin == PageOrigin::local ? "local " : "remote ") << c.operation;
  }
  EXPECT_EQ(command_refused_text("window:set_title"),
            "Command window:set_title not allowed by ACL");
}

TEST(CommandAccessList, DeniedEntriesWinAndRemoteEntriesNeedTheirPattern) {
  CommandAccess access = build_command_access().value();
  AccessEntry remote;
  remote.context = {PageOrigin::remote, WildcardPattern::parse("https://*.example.com/*")};
  remote.window_patterns.push_back(*WildcardPattern::parse("*"));
  // The remote entry joins the built-in local one under the same operation. The entries are
  // alternatives, so one fitting entry is enough to admit a call.
  access.allowed["app:version"].push_back(std::move(remote));

  const CallingPage local{PageOrigin::local, "rzapp://localhost/index.html"};
  const CallingPage good{PageOrigin::remote, "https://docs.example.com/page"};
  const CallingPage bad{PageOrigin::remote, "https://example.org/page"};
  EXPECT_TRUE(access.admits("app:version", "main", "main", local));
  // Window `other` gets in through the added entry, whose window pattern is `*`; the built-in
  // entry names `main` only.
  EXPECT_TRUE(access.admits("app:version", "other", "other", good));
  // Neither entry fits: the built-in one wants a local page, and the added one wants an address
  // under example.com.
  EXPECT_FALSE(access.admits("app:version", "main", "main", bad));

  // This entry names no window or webview, yet it must still refuse `main`: a denial without
  // patterns is not limited to certain windows.
  AccessEntry deny;
  deny.context.kind = PageOrigin::local;
  access.denied["app:version"].push_back(std::move(deny));
  // The built-in grant is still in `allowed` and admitted this same call above, so the refusal
  // shows that a denial outranks a grant.
  EXPECT_FALSE(access.admits("app:version", "main", "main", local));
  EXPECT_TRUE(access.admits("app:version", "other", "other", good));  // denial was for local only
}

TEST(PageOriginKind, OnlyTheFrontEndOriginIsLocal) {
  // After the host a local address may end or go on with a slash, a query or a fragment.
  for (std::string_view uri :
       {"rzapp://localhost", "rzapp://localhost/", "rzapp://localhost/index.html",
        "rzapp://localhost/?mock", "rzapp://localhost#top"}) {
    EXPECT_EQ(page_origin_kind(uri), PageOrigin::local) << uri;
  }
  // The near-misses cover a longer host, a port, `localhost` as the user part before an `@` (the
  // host is then what follows), other letter case, a single slash, and the front end's address
  // wrapped in a `blob:` one. An empty address also counts as remote.
  for (std::string_view uri :
       {"", "about:blank", "https://localhost/", "http://localhost:5173/",
        "rzapp://localhost.evil.com/", "rzapp://localhost:8080/", "rzapp://localhost@evil.com/",
        "rzapp://localhostx/", "RZAPP://localhost/", "rzapp://LOCALHOST/", "file:///index.html",
        "data:text/html,x", "blob:rzapp://localhost/1234", "rzapp:/localhost/"}) {
    EXPECT_EQ(page_origin_kind(uri), PageOrigin::remote) << uri;
  }
}

TEST(WildcardPattern, MatchesWholeTextsCaseSensitively) {
  struct Case {
    std::string_view pattern, text;
    bool match;
  };
  // A star may take no characters (`ma*` fits `ma`), but a question mark takes exactly one: in
  // `m?in` against `min` it uses up the `i`, and the pattern's own `i` then meets `n`. A `]`
  // directly after the opening bracket is an ordinary member of the set, and a backslash makes the
  // next character literal.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"main", "Main", false},
      {"ma*", "main", true},
      {"ma*", "ma", true},
      {"*n", "main", true},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"*a*i*", "main", true},
      {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false},
      {"[a-c]x", "bx", true},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    const auto p = WildcardPattern::parse(c.pattern);
    ASSERT_TRUE(p) << c.pattern;
    EXPECT_EQ(p->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // An unclosed bracket set or a backslash with nothing after it fails at parsing, so it never
  // becomes a pattern that silently matches nothing.
  for (std::string_view bad : {"[abc", "main\\", "[!"})
    EXPECT_FALSE(WildcardPattern::parse(bad)) << bad;
}

}  // namespace
}  // namespace rz
