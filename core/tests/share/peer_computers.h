// Two computers against the cloud peer, for the sharing and audit tests
// (the peer's addresses leave the environment with the test).
#pragma once

#include "core/tests/team/two_computers.h"

namespace rz::testing {

class PeerComputers : public TwoComputers {};

}  // namespace rz::testing
