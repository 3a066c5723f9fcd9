// The gate through which a paired tablet calls the core: one route, POST
// /rpc with {method, params}. Methods that stay on the computer are refused
// with local_only and a reason; the others pass a few parameter rules (a
// share must carry a decision signed on the tablet) and run through the
// call entry as that tablet, in its active workspace. A few results are
// trimmed before they leave: nothing secret, and no file of the computer
// outside the agent's conversation folders, reaches a tablet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/method_table.h"

namespace rz {

// The reason's key in the error's data ("unsigned" for unsigned_answer).
std::string_view local_only_key(LocalOnlyReason reason);
// The reason's text in the current language.
std::string local_only_text(LocalOnlyReason reason);
// local_only with {"method", "reason"}.
RpcError local_only_error(std::string_view method, LocalOnlyReason reason);

// Why a tablet may not call `method` with `params`; none when it may. The
// method's row in the method table says what a tablet may do with it (an
// unknown name stays on the computer); a few methods add rules on their
// parameters. Method names are compared exactly.
std::optional<LocalOnlyReason> tablet_refusal(std::string_view method, const Json& params);

// A successful result as a tablet receives it.
Json adjust_tablet_result(const CorePtr& core, const Ctx& ctx, std::string_view method,
                          Json result);

// A share from a tablet needs the tablet's signed decision for this very
// share; the decision is used up by the check. None when it passes.
inline constexpr std::string_view kShareDecisionKind = "rozuzover.share";
std::optional<RpcError> check_tablet_share(const CorePtr& core, const Ctx& ctx, const Json& params);
// The expected extra of a share: {"all", "members"} of its read and write
// grants only.
Json expected_share_extra(const Json& params);
RpcError share_signature_error(std::string_view reason);

struct GateResponse {
  std::uint16_t status = 200;
  std::string body;  // compact JSON; the content type is always application/json
};

// Answers one tunnelled request of the tablet named by `ctx.caller`; never
// fails.
Task<GateResponse> tablet_gate(CorePtr core, Ctx ctx, std::string method, std::string path,
                               std::string body);

}  // namespace rz
