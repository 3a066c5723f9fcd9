// The core's check of decisions signed on a tablet.
#include "core/access/tablet_decisions.h"

#include "base/lang.h"
#include "core/runtime/core.h"

namespace rz {

Result<std::shared_ptr<SubsystemState>> make_approval_verifier(const ApprovalVerifierMaker& make,
                                                               std::weak_ptr<Core> core) {
  std::shared_ptr<ApprovalVerifier> made;
  if (make) made = make(std::move(core));
  if (!made) {
    return fail(RpcError::msg(ErrorCode::internal, tr("这个程序缺少平板签名决定的校验",
                                                      "This program was built without the check "
                                                      "of decisions signed on a tablet")));
  }
  return std::shared_ptr<SubsystemState>(std::move(made));
}

// The core is opened with its check or not at all.
ApprovalVerifier& approval_verifier(const Core& core) {
  return static_cast<ApprovalVerifier&>(*core.approval_verifier);
}

}  // namespace rz
