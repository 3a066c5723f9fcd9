// Tablet access: pairing tablets over the remote link, deciding pairing
// requests, revoking tablets and the connection log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "remote/host.h"

namespace rz {

// The running remote host, or the error remote_off.
Result<std::shared_ptr<remote::RemoteHost>> remote_host_or_off(const Core& core);

Result<Json> tablets_status(const CorePtr& core, const Ctx& ctx);
// Brings the remote link in line with the account and the remote access
// switch: with an account and the switch on it runs (started when no host
// runs yet) and its relay session is woken; otherwise it stops, so that
// no tablet keeps a channel to a signed-out computer. Emits "tablets" when
// a host runs.
void align_remote_host(const CorePtr& core, const Ctx& ctx);
// Switches remote access on or off.
Result<Json> tablets_enable(const CorePtr& core, const Ctx& ctx, bool on);
// Allows or denies a pairing request. An allow succeeds only when the
// relay took the pair-ok; without a relay connection the request stays
// pending and the answer is unavailable.
Result<Json> tablets_decide(const CorePtr& core, const Ctx& ctx, const std::string& id, bool allow);
Result<Json> tablets_revoke(const CorePtr& core, const Ctx& ctx, const std::string& id);
// At most `limit` (1 to 1000) connection-log entries, newest first; [] when
// no host runs.
Result<Json> tablets_log(const CorePtr& core, const Ctx& ctx, std::uint64_t limit,
                         std::optional<std::string> screen);

}  // namespace rz
