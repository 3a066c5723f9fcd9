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

#include "core/agent/agent.h"
#include "core/agent/runtime.h"
#include "core/claude_accounts/accounts.h"
#include "core/records/chats.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/team/recovery.h"
#include "core/team/team.h"
#include "core/workspace/active.h"
#include "core/workspace/pool.h"
#include "core/workspace/store.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kWorkspaceKeys[] = {
    "verified", "access",    "granted",     "devices", "epochs",  "teamepoch",    "sharedto",
    "policy",   "policysrv", "policyalert", "devkeys", "devpair", "pendingrekey", "keysenders"};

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
  std::vector<std::string> texts;
  // Tabs the store cannot list keep their rows; the removal goes on.
  (void)store.exec(
      "SELECT data FROM tabs WHERE ws = ?1 OR substr(ws, 1, length(?1) + 8) = ?1 || '#screen:'",
      {std::string_view(ws)}, [&texts](const SqlRow& row) -> Result<void> {
        if (auto t = row.text(0)) texts.push_back(std::move(*t));
        return {};
      });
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
  const std::string prefix = ask_tab_prefix(ws);
  std::int64_t chars = 0;
  for (unsigned char c : prefix) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  // Likewise for the conversations the store cannot list.
  (void)store.exec("SELECT tab_id FROM chats WHERE substr(tab_id, 1, ?1) = ?2",
                   {chars, std::string_view(prefix)}, [&ids](const SqlRow& row) -> Result<void> {
                     if (auto t = row.text(0)) ids.push_back(std::move(*t));
                     return {};
                   });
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

  const std::string_view w(ws);
  const char* statements[] = {
      "DELETE FROM workspaces WHERE id = ?",
      "DELETE FROM envs WHERE ws = ?",
      "DELETE FROM objects WHERE ws = ?",
      "DELETE FROM keys WHERE ws = ?",
      "DELETE FROM tabs WHERE ws = ?1 OR substr(ws, 1, length(?1) + 8) = ?1 || '#screen:'",
      "DELETE FROM history WHERE ws = ?",
  };
  bool ok = true;
  for (const char* sql : statements) {
    if (!core->store->exec(sql, {w})) {
      ok = false;
      break;
    }
  }
  for (const auto& tab : tabs) {
    if (!ok) break;
    ok = core->store->exec("DELETE FROM chats WHERE tab_id = ?", {std::string_view(tab)})
             .has_value();
  }
  // A token whose data is not JSON would make json_extract fail the whole
  // statement, and with it the removal of every other token of W.
  if (ok) {
    ok = core->store
             ->exec(
                 "DELETE FROM mcp_tokens WHERE CASE WHEN json_valid(data) THEN "
                 "json_extract(data, '$.workspaceId') END = ?",
                 {w})
             .has_value();
  }
  if (ok)
    log_if_failed(core->store->exec("DELETE FROM mcp_grants WHERE ws_id = ?", {w}),
                  "deleting the MCP grants of workspace " + ws);

  for (auto name : kWorkspaceKeys)
    log_if_failed(kv_delete(*core->store, std::string(name) + ":" + ws),
                  "deleting " + std::string(name) + " of workspace " + ws);
  if (scope) log_if_failed(kv_delete(*core->store, *scope), "deleting " + *scope);
  forget_recovery_code(*core, ws);

  drop_workspace_pool(*core, ws);
  forget_workspace(core->spaces, ws);
}

}  // namespace rz
