// The boot: from a data folder to the shared core record.
#include "core/runtime/core.h"

#include <openssl/ssl.h>
#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdlib>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/access/ended_grants.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/agent/runtime.h"
#include "core/agent/toolkit.h"
#include "core/mcp/mcp.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/workspace/membership.h"
#include "core/workspace/workspace.h"

namespace rz {

std::uint64_t StatementRuns::add(const std::string& tab, AbortHandle handle) {
  std::lock_guard l(m_);
  std::uint64_t id = next_id_++;
  runs_[tab].emplace(id, std::move(handle));
  return id;
}

void StatementRuns::remove(const std::string& tab, std::uint64_t run_id) {
  std::lock_guard l(m_);
  auto it = runs_.find(tab);
  if (it == runs_.end()) return;
  it->second.erase(run_id);
  if (it->second.empty()) runs_.erase(it);
}

std::size_t StatementRuns::cancel(const std::string& tab) {
  std::map<std::uint64_t, AbortHandle> stopped;
  {
    std::lock_guard l(m_);
    auto it = runs_.find(tab);
    if (it == runs_.end()) return 0;
    stopped.swap(it->second);
    runs_.erase(it);
  }
  for (auto& [id, handle] : stopped) handle.abort();
  return stopped.size();
}

std::size_t StatementRuns::running(const std::string& tab) const {
  std::lock_guard l(m_);
  auto it = runs_.find(tab);
  return it == runs_.end() ? 0 : it->second.size();
}

namespace {

// Decision checks for tablet answers. Remote access is not part of this
// build yet, so the remote host slot is always empty and every check ends
// with "remote_off".
class CoreApprovalVerifier : public ApprovalVerifier {
 public:
  explicit CoreApprovalVerifier(std::weak_ptr<Core> core) : core_(std::move(core)) {}
  std::expected<Decision, std::string> verify(const Ctx& /*ctx*/, std::string_view /*screen_id*/,
                                              std::string_view /*token*/, std::string_view /*kind*/,
                                              std::string_view /*id*/) override {
    auto core = core_.lock();
    if (!core) return std::unexpected("remote_off");
    std::shared_lock l(core->remote_lock);
    if (!core->remote) return std::unexpected("remote_off");
    return std::unexpected("remote_off");
  }

 private:
  std::weak_ptr<Core> core_;
};

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// End-to-end runs shorten the approval time limit to see a write expire;
// only with ROZUZOVER_ALLOW_ENV, like every override of the program's own
// settings, and never to nothing.
std::optional<std::chrono::seconds> approval_ttl_override() {
  auto v = env_value("ROZUZOVER_APPROVAL_TTL_SECONDS");
  if (!v || !env_value("ROZUZOVER_ALLOW_ENV")) return std::nullopt;
  unsigned seconds = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), seconds);
  if (ec != std::errc() || end != v->data() + v->size() || seconds == 0) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::expected<CorePtr, std::string> open_core(const std::filesystem::path& data_dir,
                                              BootOptions options) {
  // 1. The TLS library's process-wide defaults; a second call keeps the first.
  OPENSSL_init_ssl(0, nullptr);

  // 2. The store.
  auto store = LocalStore::open(data_dir);
  if (!store) return std::unexpected(store.error().message);

  // 3. The language.
  auto locale = kv_get<std::string>(**store, "locale");
  set_ui_lang(locale && *locale == "en" ? Lang::en : Lang::zh);

  // 4. The vault key.
  std::shared_ptr<KeyringBackend> keyring = options.keyring;
  if (!keyring) keyring = system_keyring();
  std::optional<std::string> vault_env =
      options.vault_env ? *options.vault_env : env_value("ROZUZOVER_VAULT");
  std::optional<std::string_view> vault_env_view;
  if (vault_env) vault_env_view = *vault_env;
  auto vault = load_vault_key(data_dir, *keyring, vault_env_view, vault_guards(**store));
  if (!vault) return std::unexpected(vault.error());

  // 5. The preferences.
  Prefs prefs;
  if (auto stored = kv_get<Json>(**store, "prefs")) {
    if (auto read = prefs_from_json(*stored)) prefs = std::move(*read);
  }

  // 6-7. The event bus and the record.
  auto core = std::make_shared<Core>();
  core->data_dir = data_dir;
  core->vault = std::move(*vault);
  core->store = std::move(*store);
  core->prefs = std::move(prefs);
  core->bus = std::make_shared<EventBus>(options.sink, core->spaces.default_workspace);
  core->pool.bus = core->bus;
  core->host = options.host;
  core->executor = options.executor;
  core->blocking = options.blocking;

  // 8. Hooks that need the record hold it weakly.
  core->self = core;
  std::weak_ptr<Core> weak = core;
  core->spaces.loader = [weak](const std::string& id) -> std::optional<Workspace> {
    auto c = weak.lock();
    if (!c) return std::nullopt;
    auto ws = load_workspace(*c, id);
    if (!ws) return std::nullopt;
    if (!signed_in_as_member(*c, *ws)) return std::nullopt;
    return std::move(*ws);
  };
  {
    std::unique_lock l(core->approvals.verifier_lock);
    core->approvals.verifier = std::make_shared<CoreApprovalVerifier>(weak);
  }
  if (auto ttl = approval_ttl_override()) {
    std::unique_lock l(core->approvals.ttl_lock);
    core->approvals.ttl = *ttl;
  }

  // 9. The legacy Claude token.
  if (secret_read(*core->store, "claude_token")) {
    if (delete_secret(*core->store, "claude_token")) {
      (void)kv_put(*core->store, "claude_token_removed", true);
    }
  }

  // 10. Bind the Personal workspace to a signed-in account.
  bind_personal_workspace(core);

  // 11. The default active workspace.
  std::string chosen;
  if (auto stored = kv_get<std::string>(*core->store, "active_ws")) {
    chosen = *stored;
  } else {
    chosen = personal_workspace_id(*core);
  }
  if (!workspace_usable_here(core, chosen)) chosen = personal_workspace_id(*core);
  if (!load_workspace(*core, chosen)) {
    auto personal = load_workspace(*core, personal_workspace_id(*core));
    if (!personal) return std::unexpected(personal.error().message);
    // The chosen workspace cannot be read: start in the personal one rather
    // than in a workspace that would show up blank.
    chosen = personal_workspace_id(*core);
  }
  set_default_active_workspace(core->spaces, chosen);
  return core;
}

Result<void> Core::save_live_prefs() {
  // Two overlapping changes may merge in one order and reach the store in
  // the other; each save writes the record as it is when its turn comes,
  // so the last save always carries every merged change.
  std::lock_guard turn(prefs_save_lock);
  return save_prefs(*store, prefs_copy());
}

Result<Core::PrefsChange> Core::change_prefs(const std::function<void(Prefs&)>& edit) {
  std::lock_guard turn(prefs_save_lock);
  PrefsChange change{prefs_copy(), {}};
  change.after = change.before;
  edit(change.after);
  if (auto saved = save_prefs(*store, change.after); !saved) return fail(saved.error());
  std::unique_lock l(prefs_lock);
  prefs = change.after;
  return change;
}

CorePtr core_handle(const Core& core) {
  auto strong = core.self.lock();
  if (!strong) {
    spdlog::critical("the core is gone while a call still holds it");
    std::abort();
  }
  return strong;
}

void start_core_services(const CorePtr& core) {
  warn_trust_root_overrides();
  spawn_detached(core->executor, start_mcp_server(core), "mcp servers");
  spawn_detached(core->executor, poll_ended_grants(core, kGrantPollerPeriod), "grant poller");
  start_agent_services(core);
  // The tools bin is rewritten from fresh probes, off the reactor.
  asio::post(core->blocking, [weak = std::weak_ptr<Core>(core)] {
    if (auto c = weak.lock()) refresh_tools_bin(c, Ctx{});
  });
  // Remote access and the audit uploader belong to subsystems that are not
  // part of this build; nothing is
  // started for them. The switch is still read so that a stored "on" is
  // visible in the log.
  if (kv_get<bool>(*core->store, "remote_enabled").value_or(false)) {
    spdlog::info("remote access is switched on, but remote access is not available in this build");
  }
}

}  // namespace rz
