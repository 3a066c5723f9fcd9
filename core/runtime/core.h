// The shared core record and its boot.
//
// `Core` holds the whole live state of the back end and is shared by
// reference counting between every handler, background task and service.
// It has no lock of its own: members that never change after the boot are
// read freely, and every member that changes carries its own lock. Hooks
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
#include "core/runtime/core_fwd.h"
#include "core/runtime/events.h"
#include "core/runtime/host.h"
#include "core/runtime/prefs.h"
#include "core/runtime/spaces.h"
#include "core/runtime/store.h"
#include "core/runtime/subsystem_state.h"
#include "core/runtime/vault.h"

namespace rz {

struct Engine;
namespace tunnel {
class Tunnel;
}

// A decision verified from a tablet's signed token.
struct Decision {
  Json record = Json::object();
};

// Checks decisions signed by a paired tablet.
class ApprovalVerifier {
 public:
  virtual ~ApprovalVerifier() = default;
  // The verified decision, or a short reason text.
  virtual std::expected<Decision, std::string> verify(const Ctx& ctx, std::string_view screen_id,
                                                      std::string_view token, std::string_view kind,
                                                      std::string_view id) = 0;
};

// The verifier a record starts with: it refuses everything.
class DefaultApprovalVerifier : public ApprovalVerifier {
 public:
  std::expected<Decision, std::string> verify(const Ctx&, std::string_view, std::string_view,
                                              std::string_view, std::string_view) override {
    return std::unexpected("no verifier for remote approvals is installed");
  }
};

struct RemoteHost;    // the running remote link, filled by tablet access
struct AgentRuntime;  // the agent's per-tab state, core/agent/runtime.h

// Statement runs started by `run`, per tab, so that `cancel` can stop them.
// A tab may have more than one run in flight (a second run before the
// first ended); `cancel` stops every run of the tab, and each run removes
// only its own entry when it ends.
class StatementRuns {
 public:
  std::uint64_t add(const std::string& tab, AbortHandle handle);
  void remove(const std::string& tab, std::uint64_t run_id);
  // Stops every run of the tab; answers how many were stopped.
  std::size_t cancel(const std::string& tab);
  std::size_t running(const std::string& tab) const;

 private:
  mutable std::mutex m_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::map<std::uint64_t, AbortHandle>> runs_;
};

// The connection pool's maps (core/workspace/pool.h works on them). Each
// map has a short lock of its own, held for one map operation and never
// across an await or together with another.
struct ConnPoolState {
  std::shared_ptr<EventBus> bus;
  // Serialises the openings of one pool key or tunnel key.
  KeyedLocks open_locks;

  struct PooledEngine {
    std::shared_ptr<const Engine> engine;
    // The pooled tunnel (its tunnel key) the engine reaches its server
    // through, so that closing the tunnel drops the engine as well.
    std::optional<std::string> tunnel_key;
  };
  std::mutex engines_lock;
  std::map<std::string, PooledEngine> engines;  // by pool key

  std::mutex tunnels_lock;
  std::map<std::string, std::shared_ptr<tunnel::Tunnel>> tunnels;  // by tunnel key

  struct Live {
    Json value;      // {"state", "error"}
    std::string ws;  // the workspace its events are scoped to
  };
  std::mutex live_lock;
  std::map<std::string, Live> live;  // "conn:" or "tunnel:" and the id
};

struct ApprovalsState {
  mutable std::shared_mutex verifier_lock;
  std::shared_ptr<ApprovalVerifier> verifier = std::make_shared<DefaultApprovalVerifier>();
  mutable std::shared_mutex ttl_lock;
  std::chrono::seconds ttl{600};
};

struct Core {
  std::filesystem::path data_dir;
  VaultKey vault;
  std::shared_ptr<LocalStore> store;
  mutable std::shared_mutex prefs_lock;
  Prefs prefs;
  std::shared_ptr<EventBus> bus;
  std::shared_ptr<Host> host;
  Spaces spaces;
  // One tree refresh per workspace at a time (workspace id as key), so that
  // an older load never replaces a newer one in the cache.
  KeyedLocks tree_refreshes;
  ConnPoolState pool;
  ApprovalsState approvals;
  // Writes waiting for a person, and the one-time confirmations of the
  // front end's writes into protected environments.
  std::shared_ptr<ApprovalRegistry> approval_registry = make_approval_registry();
  // Applications without a grant waiting for the person's consent.
  std::shared_ptr<ConsentTable> consents = make_consent_table();
  // The OAuth service's signing keys and the ended-grants poll.
  std::shared_ptr<JwksState> jwks = std::make_shared<JwksState>();
  std::shared_ptr<EndedPollState> ended_poll = std::make_shared<EndedPollState>();
  mutable std::shared_mutex remote_lock;
  std::shared_ptr<RemoteHost> remote;
  StatementRuns statement_runs;
  mutable std::shared_mutex claude_lock;
  Json claude_status = Json{{"installed", false}, {"loggedIn", false}};
  // Made on first use by agent_runtime().
  std::once_flag agent_once;
  std::shared_ptr<AgentRuntime> agent;
  // The MCP servers, their last start failure and the agent-session table.
  std::shared_ptr<McpServers> mcp = make_mcp_servers();
  // Executors of the runtime the core runs on; it outlives the core.
  Executor executor;
  Executor blocking;
  std::weak_ptr<Core> self;

  // Serialises the changes and store writes of the preferences so that the
  // stored record is never older than the live one once every save has
  // returned.
  std::mutex prefs_save_lock;
  // Held by each change of the preferences (prefs.set, mcp.configure) from
  // reading the record to saving it or putting it back, awaits included, so
  // that no change undoes another. Whoever holds it never awaits anything
  // that takes it; `prefs_lock` stays the short guard of the record itself.
  std::shared_ptr<AsyncMutex> prefs_change = AsyncMutex::create();

  Prefs prefs_copy() const {
    std::shared_lock l(prefs_lock);
    return prefs;
  }
  // Stores the live record as it is now.
  Result<void> save_live_prefs();

  struct PrefsChange {
    Prefs before;
    Prefs after;
  };
  // One change of the preferences: `edit` works on a copy, the copy is
  // stored, and only a stored record becomes the live one, so a failed save
  // leaves memory as the store has it.
  Result<PrefsChange> change_prefs(const std::function<void(Prefs&)>& edit);
};

// What the boot needs from the shell besides the folder.
struct BootOptions {
  std::shared_ptr<EventSink> sink;
  std::shared_ptr<Host> host;
  Executor executor;
  Executor blocking;
  // Where the vault key lives when not in vault.key; the system keyring by default.
  std::shared_ptr<KeyringBackend> keyring;
  // The value of ROZUZOVER_VAULT; read from the environment when not given.
  std::optional<std::optional<std::string>> vault_env;
};

// Builds the core from the data folder; blocking (file system, keyring,
// SQLite): run it on the blocking pool. The error is the boot failure text.
std::expected<CorePtr, std::string> open_core(const std::filesystem::path& data_dir,
                                              BootOptions options);

// A strong reference to the core from its self reference.
CorePtr core_handle(const Core& core);

// Starts what runs in the background once the core is open.
void start_core_services(const CorePtr& core);

}  // namespace rz
