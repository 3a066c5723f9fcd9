// The boot: from a data folder to the shared core record, the services
// that run once it is open, and the way out.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/exec.h"
#include "core/access/tablet_decisions.h"
#include "core/runtime/core.h"

namespace rz {

class WorkspaceKind;  // core/workspace/workspace_kind.h
class AgentSessions;  // core/mcp/tools.h
class TeamAuditLog;   // core/mcp/tools.h
class SyncFollowUps;  // core/team/synced.h

// The implementations of the interfaces that lower folders declare for what
// they need of the folders above them, fixed when the core is opened. Each
// lives as long as the program, but for the check of tablet decisions,
// which is made for each core. The program's own are the defaults; the
// core does not open with one missing.
struct CoreParts {
  // How a team workspace writes its records and trusts its roles (core/team).
  const WorkspaceKind* team_workspaces = nullptr;
  // The agent sessions' tools (core/agent) and the team's audit log
  // (core/share), for the MCP tools.
  const AgentSessions* agent_sessions = nullptr;
  const TeamAuditLog* team_audit_log = nullptr;
  // The hold on what follows a team sync (core/share).
  const SyncFollowUps* sync_follow_ups = nullptr;
  // The check of decisions signed on a tablet (core/tablets), for the
  // write approvals and a tablet's share.
  ApprovalVerifierMaker tablet_decisions;
};
CoreParts program_parts();

// What the boot needs from the shell besides the folder.
struct BootOptions {
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<Host> host;
  Executor executor;
  Executor blocking;
  // Where outside callers' connections are served (Runtime's
  // connections_executor); `executor` when none is given.
  std::optional<Executor> connections;
  // Where the vault key lives when not in vault.key; the system keyring by default.
  std::shared_ptr<KeyringBackend> keyring;
  // The value of ROZUZOVER_VAULT; read from the environment when not given.
  std::optional<std::optional<std::string>> vault_env;
  CoreParts parts = program_parts();
};

// Builds the core from the data folder; blocking (file system, keyring,
// SQLite): run it on the blocking pool. The error's message is the boot
// failure text.
Result<CorePtr> open_core(const std::filesystem::path& data_dir, BootOptions options);

// Starts what runs in the background once the core is open.
void start_core_services(const CorePtr& core);

// The program is on its way out: nobody will answer what waits for a person
// any more. Raises `ending` (a sign-in waiting for the browser ends as
// cancelled) and settles every pending write approval as cancelled. Work
// that does not wait for a person goes on to its end.
void stop_waiting_for_people(Core& core);

// At a stop: every statement run and export in flight is asked to end on
// its server, so that its call answers what became of it (cancelled and
// undone, or done) while the program still waits for answers. Answers how
// many were asked.
std::size_t stop_statement_runs(Core& core);

// The last step of the core on the program's way out, once every call is
// answered and before the executors stop: no detached work starts any more,
// what runs is aborted at its next await, and the core waits for it at
// most `limit`. True when nothing was left at work.
bool end_core_work(Core& core, std::chrono::milliseconds limit);

// The MCP servers' part of the way out, before `end_core_work`: every MCP
// call still open is answered (its result within `grace`, else an error
// saying the program is ending) and the servers stop. Starts at once; the
// answer is ready once they have stopped.
std::shared_future<void> end_mcp_calls(const CorePtr& core, std::chrono::milliseconds grace);

}  // namespace rz
