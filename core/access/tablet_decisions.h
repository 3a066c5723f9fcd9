// The check of decisions signed on a paired tablet, which a tablet's answer
// to a write approval and a tablet's share of a connection must pass. Tablet
// access (core/tablets/service.h) implements it; the core holds one from the
// moment it is opened (core/entry's boot refuses to open without it) and
// keeps it to the end, so no caller asks whether one is there.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

// A decision verified from a tablet's signed token.
struct Decision {
  Json record = Json::object();
};

// Checks decisions signed by a paired tablet. One is made for each core,
// as it keeps the decisions taken on that core.
class ApprovalVerifier : public SubsystemState {
 public:
  // The verified decision, or a short reason text.
  virtual std::expected<Decision, std::string> verify(const Ctx& ctx, std::string_view screen_id,
                                                      std::string_view token, std::string_view kind,
                                                      std::string_view id) = 0;
};

// Makes the check of one core, which it holds weakly.
using ApprovalVerifierMaker = std::function<std::shared_ptr<ApprovalVerifier>(std::weak_ptr<Core>)>;

// The core's check, made by `make`; an error naming it when there is no
// maker or it made none.
Result<std::shared_ptr<SubsystemState>> make_approval_verifier(const ApprovalVerifierMaker& make,
                                                               std::weak_ptr<Core> core);

// The check the core was opened with.
ApprovalVerifier& approval_verifier(const Core& core);

}  // namespace rz
