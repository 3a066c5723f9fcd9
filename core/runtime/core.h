// The shared core record (the boot is core/entry/boot.h).
//
// `Core` holds the whole live state of the back end and is shared by
// reference counting between every handler, background task and service.
// It has no lock of its own: members that never change after the boot are
// read freely, and every member that changes is a state object
// (core/runtime/state.h) changed only through its own methods. Hooks
// that the record installs in itself hold weak references, so they never
// keep it alive.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/exec.h"
#include "base/sync.h"
#include "base/work_gate.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/events.h"
#include "core/runtime/hooks.h"
#include "core/runtime/host.h"
#include "core/runtime/prefs.h"
#include "core/runtime/spaces.h"
#include "core/runtime/state.h"
#include "core/runtime/store.h"
#include "core/runtime/subsystem_state.h"
#include "core/runtime/vault.h"

namespace rz {

struct Core {
  // `load_workspace` reads a workspace for the cache (core/workspace).
  explicit Core(Spaces::Loader& load_workspace) : spaces(*this, load_workspace) {}

  std::filesystem::path data_dir;
  VaultKey vault;
  std::shared_ptr<LocalStore> store;
  PrefsState prefs;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<Host> host;
  Spaces spaces;
  ConnPoolState pool;
  ApprovalsState approvals;
  // The state of the subsystems above the runtime, made by the boot and
  // read back through each subsystem's own header. Writes waiting for a
  // person and the one-time confirmations of the front end's writes into
  // protected environments (core/access/approvals.h).
  std::shared_ptr<SubsystemState> approval_registry;
  // Applications without a grant waiting for the person's consent
  // (core/access/consent.h).
  std::shared_ptr<SubsystemState> consents;
  // The OAuth service's signing keys and the ended-grants poll.
  std::shared_ptr<JwksState> jwks = std::make_shared<JwksState>();
  std::shared_ptr<EndedPollState> ended_poll = std::make_shared<EndedPollState>();
  RemoteHostState remote;
  // The maker account's session (core/account/account.h), the team key
  // operations (core/team/rekey.h), the speech service (core/speech/speech.h)
  // and the share runs (core/share/sharing.h).
  std::shared_ptr<SubsystemState> account;
  std::shared_ptr<SubsystemState> team_keys;
  std::shared_ptr<SubsystemState> speech;
  std::shared_ptr<SubsystemState> share;
  StatementRuns statement_runs;
  ClaudeStatusState claude_status{Json{{"installed", false}, {"loggedIn", false}}};
  // The agent's model choice last worked out and what it rests on
  // (core/claude_accounts/accounts.h); none: worked out on every call.
  std::shared_ptr<SubsystemState> agent_choice;
  // The parts of the application state last answered, each with its
  // written text (core/entry/app_overview.h); none: each part is written
  // out anew on every call.
  std::shared_ptr<SubsystemState> app_state_parts;
  // The team policy in force last verified per workspace and the store's
  // write counts it rests on (core/team/policy.h); none: verified on every
  // call.
  std::shared_ptr<SubsystemState> policy_in_force;
  // The history rows of reads whose answers are on their way
  // (core/records/history.h); none: written before the answer.
  std::shared_ptr<SubsystemState> waiting_history;
  AgentRuntimeState agent;
  // The MCP servers, their last start failure and the agent-session table
  // (core/mcp/lifecycle.h).
  std::shared_ptr<SubsystemState> mcp;
  // True once the program is on its way out (its input ended, or a stop
  // signal came): what waits for a person from then on ends as cancelled.
  std::shared_ptr<Watched<bool>> ending = std::make_shared<Watched<bool>>(false);
  // The core's detached work (service loops, follow-ups of a call): every
  // such task runs inside it, and the way out closes it and waits.
  WorkGate work;
  // Executors of the runtime the core runs on; it outlives the core.
  Executor executor;
  Executor blocking;
  // Where the MCP servers' listeners and connections run.
  Executor connections;
  std::weak_ptr<Core> self;
  // The events through which the folders above one follow its work,
  // subscribed by the boot.
  Hooks hooks;
  // The implementations of what a lower folder needs of the folders above
  // it, each an interface the lower folder declares, given when the core is
  // opened and fixed from then on: the team workspaces' kind
  // (core/workspace/workspace_kind.h), the work the MCP tools leave to the
  // agent sessions and the team's audit log (core/mcp/tools.h), and the
  // hold on what follows a sync (core/team/synced.h), and the check of
  // decisions signed on a tablet (core/access/tablet_decisions.h).
  std::shared_ptr<SubsystemState> workspace_kinds;
  std::shared_ptr<SubsystemState> tool_work;
  std::shared_ptr<SubsystemState> sync_follow_ups;
  std::shared_ptr<SubsystemState> approval_verifier;

  // One tree refresh per workspace at a time (workspace id as key), so that
  // an older load never replaces a newer one in the cache.
  Task<AsyncMutex::Guard> tree_refresh_turn(std::string workspace_id);
  // One change of a workspace's trusted role policy at a time (workspace id
  // as key): read, change, cloud call and restore run under one turn.
  Task<AsyncMutex::Guard> trusted_policy_turn(std::string workspace_id);

 private:
  KeyedLocks tree_refreshes_;
  KeyedLocks policy_turns_;
};

// A strong reference to the core from its self reference.
CorePtr core_handle(const Core& core);

}  // namespace rz
