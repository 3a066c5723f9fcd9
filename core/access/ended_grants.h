// The site grants that the maker's sign-in service reports as ended, kept
// in the key-value entry "oauth_ended" so that every token naming one of
// them is refused. The site is asked at most once every 240 seconds, and a
// failed request counts as an ask, so an unreachable site is not hammered.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

inline constexpr std::chrono::seconds kEndedPollEvery{240};

// The ids of the entries whose "active" is false, sorted, without repeats.
// The answer is {"grants": [...]} or the bare array.
std::vector<std::string> ended_site_grants(const Json& answer);

// One ask of the site with the account's token, when 240 seconds passed
// since the last; answers whether it asked. A failure changes nothing.
Task<bool> poll_ended_grants_once(CorePtr core, EndedPollState& state, std::string token);

inline constexpr std::chrono::seconds kGrantPollerPeriod{60};

// The grant poller: a pass at once, then one `period` after each pass
// ends, so a slow site stretches the period instead of piling passes up.
// Each pass asks for ended grants (at most every 240 seconds, only while
// an account is signed in). It holds the core only during a pass and ends
// once the core is gone. The team sync that also belongs to each pass is
// not part of this build.
Task<void> poll_ended_grants(std::weak_ptr<Core> core, std::chrono::steady_clock::duration period);

}  // namespace rz
