// What the person at the computer hears of the remote host: the
// "tablets.pairing" event and the system notices of pairing requests,
// pairings and removals, and the forwarder that turns every host event
// into a "tablets" event with the current status.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/exec.h"
#include "base/sync.h"
#include "core/runtime/core_fwd.h"
#include "remote/host.h"

namespace rz {

// The body of the "A tablet wants to pair" notice: the code as its first
// three characters, a space and the rest.
std::string pairing_notice_body(std::string_view code);
// The body of the "Tablet paired" notice; the platform is left out when
// it is empty or names the tablet again (ASCII letter case aside).
std::string paired_notice_body(std::string_view name, std::string_view platform);

// How long a "Tablet paired" notice waits for the tablet to name itself.
inline constexpr std::chrono::seconds kPairedNoticeHold{15};

// Listens to the host's events until the host or the core is gone: every
// event (and a lag) emits "tablets" with a fresh status; pairings and
// removals show their notices, a pairing's held back up to `hold` for the
// tablet's first registration.
Task<void> forward_host_events(Broadcast<remote::HostEvent>::Receiver events,
                               std::weak_ptr<Core> weak,
                               std::chrono::steady_clock::duration hold = kPairedNoticeHold);

}  // namespace rz
