// Two computers against the cloud peer, for the sharing and audit tests;
// the peer's addresses leave the environment with the test, so that tests
// after these see the program's own defaults again.
#pragma once

#include <cstdlib>

#include "core/tests/team/two_computers.h"

namespace rz::testing {

class PeerComputers : public TwoComputers {
 protected:
  void TearDown() override {
    TwoComputers::TearDown();
    for (const char* name : {"ROZUZOVER_ALLOW_ENV", "ROZUZOVER_SITE", "ROZUZOVER_CLOUD"})
      ::unsetenv(name);
  }
};

}  // namespace rz::testing
