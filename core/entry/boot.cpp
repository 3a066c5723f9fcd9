// The boot: from a data folder to the shared core record.
#include "core/entry/boot.h"

#include <spdlog/spdlog.h>

#include <charconv>
#include <cstdlib>

#include "base/lang.h"
#include "core/access/access.h"
#include "core/access/approvals.h"
#include "core/access/consent.h"
#include "core/access/ended_grants.h"
#include "core/access/trust_root.h"
#include "core/account/account.h"
#include "core/agent/runtime.h"
#include "core/agent/session_tools.h"
#include "core/agent/toolkit.h"
#include "core/browse/export_file.h"
#include "core/claude_accounts/accounts.h"
#include "core/entry/app_overview.h"
#include "core/mcp/lifecycle.h"
#include "core/mcp/mcp.h"
#include "core/mcp/tools.h"
#include "core/records/history.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/share/audit.h"
#include "core/share/share.h"
#include "core/share/sharing.h"
#include "core/signin/signin.h"
#include "core/speech/speech.h"
#include "core/tablets/remote_host.h"
#include "core/tablets/service.h"
#include "core/team/policy.h"
#include "core/team/rekey.h"
#include "core/team/synced.h"
#include "core/team/team.h"
#include "core/team/team_records.h"
#include "core/workspace/edit.h"
#include "core/workspace/membership.h"
#include "core/workspace/scope.h"
#include "core/workspace/workspace.h"
#include "core/workspace/workspace_kind.h"

namespace rz {

namespace {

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

// The upper folders' part in the events of the lower ones.
void let_upper_folders_in(Hooks& hooks) {
  // Sharing: an edit pushes the workspace's shares, a sync (or a member's
  // removal) keeps their grants right, and a run recorded in a team
  // workspace may go to the team's audit trail.
  hooks.subscribe<ConnectionsEdited>([](CorePtr core, Ctx ctx, ConnectionsEdited) -> Task<void> {
    log_if_failed(co_await push_shares_task(core, ctx), "pushing the team's shares");
  });
  hooks.subscribe<WorkspaceSynced>([](CorePtr core, Ctx, WorkspaceSynced synced) -> Task<void> {
    co_await sync_shares(core, synced.cloud, synced.ws_id, synced.notices,
                         std::move(synced.objects));
  });
  hooks.subscribe_inline<RunRecorded>(
      [](const CorePtr& core, const Ctx& ctx, const RunRecorded& run) {
        queue_audit_record(core, ctx, run.caller, run.input, run.redacted);
      });
  // A refresh that changed the account's teams syncs the linked team
  // workspaces in the background.
  hooks.subscribe_inline<TeamsChanged>([](const CorePtr& c, const Ctx&, const TeamsChanged&) {
    spawn_detached(c->work, c->executor, cloud_sync_task(c), "the cloud sync");
  });
}

// What the lower folders need of the upper ones, fixed before anything
// reads or writes a workspace.
Result<void> put_parts_in(const CorePtr& core, const CoreParts& parts) {
  auto kinds = make_workspace_kinds(parts.team_workspaces);
  if (!kinds) return fail(std::move(kinds.error()));
  auto tools = make_tool_work(parts.agent_sessions, parts.team_audit_log);
  if (!tools) return fail(std::move(tools.error()));
  auto follow_ups = make_sync_follow_ups(parts.sync_follow_ups);
  if (!follow_ups) return fail(std::move(follow_ups.error()));
  auto verifier = make_approval_verifier(parts.tablet_decisions, core);
  if (!verifier) return fail(std::move(verifier.error()));
  core->workspace_kinds = std::move(*kinds);
  core->tool_work = std::move(*tools);
  core->sync_follow_ups = std::move(*follow_ups);
  core->approval_verifier = std::move(*verifier);
  return {};
}

}  // namespace

CoreParts program_parts() {
  return CoreParts{&team_workspace_kind(), &agent_session_tools(), &share_audit_log(),
                   &share_sync_follow_ups(), make_tablet_decision_verifier};
}

Result<CorePtr> open_core(const std::filesystem::path& data_dir, BootOptions options) {
  // The implementations first: a program without one never opens a store.
  auto core = std::make_shared<Core>(load_cached_workspace);
  if (auto parts = put_parts_in(core, options.parts); !parts) return fail(std::move(parts.error()));

  // The store, which every later step reads.
  auto store = LocalStore::open(data_dir);
  if (!store) return fail(std::move(store.error()));
  // With the folder's lock held no export of it runs: what the journal
  // still names was left by a program that was killed.
  if (auto removed = remove_stale_exports(export_journal(data_dir)))
    spdlog::info("{} unfinished export files of an earlier run removed", removed);

  // The language, before any text for the person is written.
  auto locale = kv_get<std::string>(**store, "locale");
  set_ui_lang(locale && *locale == "en" ? Lang::en : Lang::zh);

  // The vault key, before any secret is read.
  std::shared_ptr<KeyringBackend> keyring = options.keyring;
  if (!keyring) keyring = system_keyring();
  std::optional<std::string> vault_env =
      options.vault_env ? *options.vault_env : env_value("ROZUZOVER_VAULT");
  std::optional<std::string_view> vault_env_view;
  if (vault_env) vault_env_view = *vault_env;
  auto vault = load_vault_key(data_dir, *keyring, vault_env_view, vault_guards(**store));
  if (!vault) return fail(ErrorCode::internal, vault.error());

  // The record, its preferences (a stored record that does not read leaves
  // the defaults) and its event bus.
  core->approval_registry = make_approval_registry();
  core->consents = make_consent_table();
  core->account = make_account_state();
  core->team_keys = make_team_keys_state();
  core->speech = make_speech_slot();
  core->share = make_share_state();
  core->agent_choice = make_agent_choice_state();
  core->app_state_parts = make_app_state_parts();
  core->policy_in_force = make_kept_policy_state();
  core->waiting_history = make_waiting_history();
  core->mcp = make_mcp_servers();
  core->data_dir = data_dir;
  core->vault = std::move(*vault);
  core->store = std::move(*store);
  core->prefs.load(core->store);
  core->bus = std::make_shared<EventBus>(options.sink, core->spaces.default_workspace);
  core->host = options.host;
  core->executor = options.executor;
  core->blocking = options.blocking;
  core->connections = options.connections.value_or(options.executor);

  // The record's weak reference to itself, and the upper folders' part in
  // the lower ones' events.
  core->self = core;
  let_upper_folders_in(core->hooks);
  if (auto ttl = approval_ttl_override()) core->approvals.ttl.set(*ttl);

  // A Claude token that older versions stored is removed, and a note tells
  // the person until it is dismissed.
  if (secret_read(*core->store, "claude_token")) {
    if (delete_secret(*core->store, "claude_token")) {
      log_if_failed(kv_put(*core->store, "claude_token_removed", true),
                    "storing the note of the removed Claude token");
    }
  }

  // The Personal workspace belongs to the signed-in account, if any.
  bind_personal_workspace(core);

  // The active workspace: the stored choice when it can be used here, else
  // the Personal one.
  std::string chosen;
  if (auto stored = kv_get<std::string>(*core->store, "active_ws")) {
    chosen = *stored;
  } else {
    chosen = personal_workspace_id(*core);
  }
  if (!workspace_usable_here(core, chosen)) chosen = personal_workspace_id(*core);
  if (!load_workspace(*core, chosen)) {
    auto personal = load_workspace(*core, personal_workspace_id(*core));
    if (!personal) return fail(std::move(personal.error()));
    // The chosen workspace cannot be read: start in the personal one rather
    // than in a workspace that would show up blank.
    chosen = personal_workspace_id(*core);
  }
  set_default_active_workspace(core->spaces, chosen);
  return core;
}

void start_core_services(const CorePtr& core) {
  warn_trust_root_overrides();
  spawn_detached(core->work, core->executor, start_mcp_server(core), "mcp servers");
  spawn_detached(core->work, core->executor, poll_ended_grants(core, kGrantPollerPeriod),
                 "grant poller");
  start_agent_services(core);
  // The tools bin is rewritten from fresh probes, off the reactor.
  asio::post(core->blocking, [weak = std::weak_ptr<Core>(core)] {
    if (auto c = weak.lock()) refresh_tools_bin(c, Ctx{});
  });
  spawn_detached(core->work, core->executor, audit_uploader(core, kAuditUploadPeriod),
                 "audit uploader");
  // Remote access starts when it is switched on.
  if (kv_get<bool>(*core->store, "remote_enabled").value_or(false)) {
    if (auto started = start_remote_host(core); !started) {
      spdlog::warn("remote host: {}", started.error().message);
    }
  }
}

void stop_waiting_for_people(Core& core) {
  core.ending->set(true);
  std::vector<std::string> waiting;
  for (const auto& record : approval_registry_of(core)->pending_records())
    waiting.push_back(record.id);
  for (const auto& id : waiting) {
    settle_pending_approval(*approval_registry_of(core), id,
                            ApprovalOutcome{ApprovalOutcome::Kind::cancelled, {}});
  }
  if (!waiting.empty()) spdlog::info("{} write approvals cancelled on the way out", waiting.size());
}

std::size_t stop_statement_runs(Core& core) {
  const std::size_t asked = core.statement_runs.stop_all();
  if (asked > 0) spdlog::info("{} statements in flight asked to end on their servers", asked);
  return asked;
}

std::shared_future<void> end_mcp_calls(const CorePtr& core, std::chrono::milliseconds grace) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  auto end = [](CorePtr core, std::chrono::milliseconds grace,
                std::shared_ptr<std::promise<void>> done) -> Task<void> {
    struct Settle {
      std::shared_ptr<std::promise<void>>& done;
      ~Settle() { done->set_value(); }
    } settle{done};
    co_await end_mcp_servers(core, grace);
  };
  spawn_detached(core->executor, end(core, grace, done), "end of mcp calls");
  return ended;
}

bool end_core_work(Core& core, std::chrono::milliseconds limit) {
  // A statement still in flight (a window closed with a run at work) ends
  // on its server too.
  core.ending->set(true);
  (void)stop_statement_runs(core);
  core.work.close();
  const bool ended = core.work.wait(limit);
  // Rows of reads answered before the gate closed, whose writer did not
  // get its turn.
  write_waiting_history(core);
  if (ended) return true;
  spdlog::warn("{} background tasks still at work on the way out", core.work.inside());
  return false;
}

}  // namespace rz
