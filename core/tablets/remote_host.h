// Tablet access's side of the remote link: the core's implementations of
// the remote host's seams (sealed storage of its state and connection log,
// the relay ticket, request serving, pairing notices), the relay address,
// the computer's display name, and the start of the one remote host.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "core/access/remote_host.h"
#include "core/runtime/core_fwd.h"
#include "remote/handler.h"
#include "remote/host.h"

namespace rz {

// The running remote link as the core's slot holds it.
class TabletsRemoteHost final : public RemoteHost {
 public:
  explicit TabletsRemoteHost(std::shared_ptr<remote::RemoteHost> host) : host_(std::move(host)) {}
  RemoteHostStatus status() const override;
  void push(std::string kind, std::string id) override;
  const std::shared_ptr<remote::RemoteHost>& host() const { return host_; }

 private:
  std::shared_ptr<remote::RemoteHost> host_;
};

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

// Answers the running host, or opens, publishes and starts it; starts
// that overlap open one host.
Result<std::shared_ptr<remote::RemoteHost>> start_remote_host(const CorePtr& core);
// The same with another source of relay tickets (tests give a fixed one).
Result<std::shared_ptr<remote::RemoteHost>> start_remote_host(
    const CorePtr& core, std::shared_ptr<remote::HostAuth> auth);

}  // namespace rz
