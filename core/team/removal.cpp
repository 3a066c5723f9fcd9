// Wiping every trace of a workspace from this computer: its rows, its
// conversations and their folders, its per-workspace keys and its cached
// record. Nothing is sent to the team service and nothing is reported: a
// failing step drops its error and the next step runs.
//
// The queued audit records stay: they are the team's record of what was
// run here, and the audit uploader, which owns the queue, sends them and
// lets them go only once the cloud has taken them or refused them for good.
//
// Folders are named from ids that came from outside (tab ids, workspace
// ids), so a folder is removed only when its name is a plain single name
// and its path stays inside the conversations folder: no id may ever
// remove the data folder or anything outside it.
#include <filesystem>
#include <set>

#include "core/access/grant_rows.h"
#include "core/agent/agent.h"
#include "core/agent/runtime.h"
#include "core/claude_accounts/accounts.h"
#include "core/records/chats.h"
#include "core/records/history.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/runtime/tab_rows.h"
#include "core/team/key_set.h"
#include "core/team/recovery.h"
#include "core/team/team.h"
#include "core/workspace/active.h"
#include "core/workspace/pool.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceKeys[] = {
    "verified",     "access",     "granted",     "devices",       "epochs",  "teamepoch",
    "sharedto",     "policy",     "policysrv",   "policyalert",   "devkeys", "devpair",
    "pendingrekey", "keysenders", "removed",     "memberdevices", "checked", "earlier",
    "sealedin",     "vouches",    "signingkeys", "restored"};

// Removes the conversation folder of one tab, only when it lies directly
// inside <data>/agent under a plain name. A folder that is a symbolic link
// loses the link alone; an "agent" folder that is a link (which could lead
// anywhere) is left alone.
void remove_conversation_folder(const fs::path& data_dir, std::string_view tab_id) {
  const std::string name = conversation_dir(data_dir, tab_id).filename().string();
  if (!is_plain_id(name)) return;
  std::error_code ec;
  const fs::path data = fs::canonical(data_dir, ec);
  if (ec) return;
  const fs::path agent = data / "agent";
  if (fs::symlink_status(agent, ec).type() != fs::file_type::directory) return;
  const fs::path target = agent / name;
  if (target.parent_path() != agent) return;
  const auto status = fs::symlink_status(target, ec);
  if (ec) return;
  if (status.type() == fs::file_type::symlink) {
    fs::remove(target, ec);
  } else {
    fs::remove_all(target, ec);  // never follows the links inside
  }
}

std::vector<std::string> tab_ids_of(LocalStore& store, const std::string& ws) {
  std::vector<std::string> ids;
  // Tabs the store cannot list keep their rows; the removal goes on.
  const std::vector<std::string> texts =
      workspace_tab_texts(store, ws).value_or(std::vector<std::string>{});
  for (const auto& text : texts) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_object()) continue;
    auto tabs = doc->find("tabs");
    if (tabs == doc->end() || !tabs->is_array()) continue;
    for (const auto& tab : *tabs) {
      if (!tab.is_object()) continue;
      auto id = tab.find("id");
      if (id != tab.end() && id->is_string()) ids.push_back(id->get<std::string>());
    }
  }
  // Likewise for the conversations the store cannot list.
  for (auto& tab : ask_chat_tabs(store, ws)) ids.push_back(std::move(tab));
  return ids;
}

}  // namespace

void remove_workspace_locally(const CorePtr& core, const std::string& ws) {
  if (!is_plain_id(ws)) return;
  std::optional<std::string> scope;  // the agent choice key of its account scope
  if (auto loaded = load_workspace(*core, ws)) {
    scope = agent_choice_key(account_scope(*core, *loaded));
  }

  const std::vector<std::string> tabs = tab_ids_of(*core->store, ws);
  const Ctx ctx = Ctx::background();
  for (const auto& tab : tabs) {
    // Stopping never fails; whether a turn was running does not matter here.
    (void)stop_turn(core, ctx, tab);
    remove_conversation_folder(core->data_dir, tab);
  }

  write_waiting_history(*core);
  LocalStore& store = *core->store;
  bool ok = delete_workspace_rows(store, ws) && delete_workspace_tabs(store, ws) &&
            delete_workspace_history(store, ws);
  for (const auto& tab : tabs) {
    if (!ok) break;
    ok = delete_chat(store, tab).has_value();
  }
  if (ok) ok = delete_workspace_tokens(store, ws).has_value();
  if (ok)
    log_if_failed(delete_workspace_grants(store, ws), "deleting the MCP grants of workspace " + ws);

  for (auto name : kWorkspaceKeys)
    log_if_failed(kv_delete(*core->store, std::string(name) + ":" + ws),
                  "deleting " + std::string(name) + " of workspace " + ws);
  if (scope) log_if_failed(kv_delete(*core->store, *scope), "deleting " + *scope);
  forget_recovery_code(*core, ws);
  forget_recovery_wrap(*core, ws);

  drop_workspace_pool(*core, ws);
  forget_workspace(core->spaces, ws);
}

}  // namespace rz
