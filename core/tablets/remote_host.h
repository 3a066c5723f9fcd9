// Tablet access's side of the remote link: the core's implementations of
// the remote host's seams (sealed storage of its state and connection log,
// the relay ticket, request serving, pairing notices), the relay address,
// the computer's display name, and the start of the one remote host.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/exec.h"
#include "core/access/tablet_push.h"
#include "core/runtime/core_fwd.h"
#include "remote/handler.h"
#include "remote/host.h"

namespace rz {

// The running remote link as the core's slot holds it.
class TabletsRemoteHost final : public RemoteHost {
 public:
  TabletsRemoteHost(std::shared_ptr<remote::RemoteHost> host, Executor ex)
      : host_(std::move(host)), ex_(std::move(ex)) {}
  RemoteHostStatus status() const override;
  // Starts `approval_push_task` on the core's executor.
  void push_approval(std::string approval_id) override;
  const std::shared_ptr<remote::RemoteHost>& host() const { return host_; }

 private:
  std::shared_ptr<remote::RemoteHost> host_;
  Executor ex_;
};

// Pushes a write approval to every paired tablet through the relay, waits
// for the relay's report and writes one log record of the outcome.
Task<void> approval_push_task(std::shared_ptr<remote::RemoteHost> host, std::string approval_id);

// That record's text: "push <kind> <id>: sent [...], failed [...], gone
// [...]" with each list in its debug form (quoted texts; failed as
// (screen, reason) pairs), or "push <kind> <id>: <error>".
std::string push_outcome_text(std::string_view kind, std::string_view id,
                              const std::expected<remote::PushReport, std::string>& outcome);

// The name of the log records of tablet access.
inline constexpr std::string_view kTabletsLogTarget = "rozuzover_core::tablets";

// The remote host in the core's slot, or none.
std::shared_ptr<remote::RemoteHost> running_remote_host(const Core& core);

// The host state and connection log, sealed under the vault key in the
// secrets rows remote_host and remote_log. A store that cannot be read is
// an error, never "nothing stored".
std::shared_ptr<remote::HostStore> make_host_store(const CorePtr& core);
std::shared_ptr<remote::HostAuth> make_host_auth(const CorePtr& core);
// Emits "tablets.pairing" with the notice and shows a system notice.
std::shared_ptr<remote::HostEvents> make_host_events(const CorePtr& core);

// The relay's base address: ROZUZOVER_RELAY while ROZUZOVER_ALLOW_ENV is
// set, when it names an https or wss address or an http or ws one on
// loopback; else the cloud's address with "/v1/remote".
std::string relay_base_url();
// The override in use, when the environment gives one that is taken.
std::optional<std::string> relay_override();

// This computer's name without any trailing ".local".
std::string computer_display_name();

// Hands the computer's current name to the running host every `every`
// while remote access is on, and tells the front end when it changed;
// ends with the core. The start below runs it once a minute.
Task<void> watch_computer_name(std::weak_ptr<Core> core, std::chrono::milliseconds every);

// Answers the running host, or opens, publishes and starts it; starts
// that overlap open one host.
Result<std::shared_ptr<remote::RemoteHost>> start_remote_host(const CorePtr& core);
// The same with another source of relay tickets (tests give a fixed one).
Result<std::shared_ptr<remote::RemoteHost>> start_remote_host(
    const CorePtr& core, std::shared_ptr<remote::HostAuth> auth);

}  // namespace rz
