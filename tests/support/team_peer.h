// The maker-site peer as the team tests need it.
#pragma once

#include "base/json.h"
#include "tests/support/maker_site.h"
#include "tests/support/missing_peer.h"

namespace rz::testing {

// The peer with its team paths, emptied and used by this process's cores
// for as long as the answer lives; ends the test (or its SetUp) when it is
// not there.
[[nodiscard]] inline ScopedEnv use_fresh_team_peer() {
  if (maker_site().port == 0) RZ_MISSING_PEER("the maker-site peer did not start");
  // The team paths are a route module of the peer; an older peer lacks them.
  if (!parse_json(maker_site_call("/_peer_team/workspace?id=")).value_or(Json()).contains("grants"))
    RZ_MISSING_PEER("the maker-site peer has no team paths");
  ScopedEnv env = use_maker_site_peer();
  maker_site_call("/_peer/reset", Json::object());
  return env;
}

}  // namespace rz::testing
