// The policy header of the entry page, in full.
#include "desktop/config/security_policy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/config/tests/test_util.h"

namespace rz {
namespace {

// Checks how the policy header text is built: directives joined in name order, with script and
// style digests appended to their own directive's sources. The first test compares the real entry
// page against digests computed here from the script files on disk, so an embedded script that
// differs from its file fails it. The second uses made-up digests to check the routing alone.
TEST(SecurityPolicy, EntryPageHeaderIsTheThirteenDirectivesWithTheScriptDigests) {
  std::vector<std::string> digests;
  for (const char* script : {"/assets/core-BUhCcD2K.js", "/assets/event-Cs6lN1fb.js",
                             "/assets/index-CAjS_1Sx.js", "/assets/mock-DQRt8QGH.js"}) {
    digests.push_back(test::csp_sha256(test::read_ui_file(script)));
  }
  // The header lists the digests in text order, which need not be the order of the file names
  // above.
  std::sort(digests.begin(), digests.end());

  const EmbeddedFilesSource files(builtin_embedded_files());
  const auto hashes = files.script_hashes_for_page("/index.html");
  EXPECT_EQ(content_security_policy(security_policy(), hashes),
            "base-uri 'self'; "
            "connect-src 'self'; "
            "default-src 'self'; "
            "font-src 'self' data:; "
            "form-action 'none'; "
            "frame-ancestors 'none'; "
            "frame-src 'none'; "
            "img-src 'self' data: blob: https:; "
            "media-src 'self' data: blob:; "
            "object-src 'none'; "
            "script-src 'self' " +
                digests[0] + " " + digests[1] + " " + digests[2] + " " + digests[3] +
                "; "
                "style-src 'self' 'unsafe-inline'; "
                "worker-src 'self' blob:");
}

TEST(SecurityPolicy, DigestsGoToTheDirectiveOfTheirKind) {
  const ScriptHash hashes[] = {{HashKind::script, "'sha256-s'"}, {HashKind::style, "'sha256-t'"}};
  const CspDirectives d = {
      {"script-src", "'self'"}, {"style-src", "'self'"}, {"img-src", "'none'"}};
  EXPECT_EQ(content_security_policy(d, hashes),
            "img-src 'none'; script-src 'self' 'sha256-s'; style-src 'self' 'sha256-t'");
  // With no digests, each directive keeps just its own sources, with no trailing space.
  EXPECT_EQ(content_security_policy(d, {}), "img-src 'none'; script-src 'self'; style-src 'self'");
}

}  // namespace
}  // namespace rz
