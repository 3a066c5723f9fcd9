// The core's service for paired tablets: every tunnelled request that the
// remote host does not answer itself goes through the tablet gate as that
// tablet, and the one stream, /events, forwards the core's events that
// concern the tablet. Decisions signed on a tablet are checked here too,
// through the remote host that serves the request.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/access/tablet_decisions.h"
#include "core/runtime/core_fwd.h"
#include "remote/handler.h"
#include "remote/host.h"

namespace rz {

// What one tablet request carries for the decision checks: the requesting
// screen's record as it was when the request came, the host serving it,
// and what a check needs when that host has gone (its product and host id).
struct TabletRequestScope : CallScope {
  remote::Screen screen;
  std::weak_ptr<remote::RemoteHost> host;
  std::string product;
  std::string host_id;
};

// The scope of the tablet request the call serves, if it serves one.
TabletRequestScope* tablet_request_scope(const Ctx& ctx);

// The caller record of a screen: its id, with "name" and, when it has one,
// "platform".
CallerContext tablet_caller(const remote::Screen& screen);

// The call context of one tablet request: the caller and the request scope.
Ctx tablet_request_context(const remote::Screen& screen,
                           const std::shared_ptr<remote::RemoteHost>& host);

std::shared_ptr<remote::HostHandler> make_host_handler(const CorePtr& core);

// The check of decisions signed on a tablet that the program opens its
// cores with. The remote host that serves the request (else the running
// one) checks a decision; with none, only the screen record a tablet's own
// request carried can, and every other decision is refused as
// "remote_off". Each decision counts once for the core.
std::shared_ptr<ApprovalVerifier> make_tablet_decision_verifier(std::weak_ptr<Core> core);

}  // namespace rz
