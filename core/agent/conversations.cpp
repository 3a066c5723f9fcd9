// Conversations: the list of the full-screen Agent, renaming, pinning and
// archiving, clearing and deleting, the history, the stop of a running turn
// and the files of a conversation's folder.
#include <chrono>
#include <cstring>
#include <fstream>

#include "agent/summary.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/agent/agent.h"
#include "core/agent/outputs.h"
#include "core/agent/runtime.h"
#include "core/mcp/mcp.h"
#include "core/mcp/tool_access.h"
#include "core/records/chats.h"
#include "core/runtime/core.h"
#include "core/runtime/timestamps.h"
#include "core/runtime/vault.h"
#include "core/workspace/workspace.h"

namespace rz {

namespace fs = std::filesystem;

// Serves the conversation list, its edits, the history and the files a turn leaves in its folder,
// and holds the per-tab state of AgentRuntime. A tab id is the key throughout: it names the chat
// row in the store, the stop token of a running turn and, through conversation_dir, a folder under
// data_dir/agent. An id from outside goes through is_plain_id before it becomes a path. The
// runtime's maps each have their own mutex, and chat_delete holds generations_m while it takes the
// others in turn.
std::filesystem::path conversation_dir(const std::filesystem::path& data_dir,
                                       std::string_view tab_id) {
  std::string name(tab_id);
  // An id may hold ':', which is not allowed in Windows file names, so "ask:7" becomes the folder
  // "ask_7".
  for (char& c : name) {
    if (c == ':' || c == '/' || c == '\\') c = '_';
  }
  return data_dir / "agent" / name;
}

// Accepts one path component: not empty, not a dot name, without NUL or separator. The explicit
// length 3 matters, because a string_view built from the bare literal would end at the leading NUL
// and search for nothing. A ':' passes here, as conversation_dir replaces it.
bool is_plain_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("\0/\\", 3)) == std::string_view::npos;
}

AgentRuntime& agent_runtime(Core& core) {
  // The one entry the slot ever holds is made here.
  return static_cast<AgentRuntime&>(
      core.agent.get([] { return std::make_shared<AgentRuntime>(); }));
}

// Flattens the two levels of AgentRuntime::tab_database: a tab nobody has set and a tab set to no
// database both come out as nullopt.
std::optional<std::string> tab_database(const CorePtr& core, const ToolCaller& caller) {
  if (!caller.tab) return std::nullopt;
  return agent_runtime(*core).tab_database(*caller.tab).value_or(std::nullopt);
}

void AgentRuntime::set_tab_database(const std::string& tab, std::optional<std::string> db) {
  std::lock_guard l(tab_db_m_);
  tab_db_[tab] = std::move(db);
}

// The outer optional says whether the tab was ever set, the inner one what it was set to. An empty
// inner value means the tab was set to no database.
std::optional<std::optional<std::string>> AgentRuntime::tab_database(const std::string& tab) const {
  std::lock_guard l(tab_db_m_);
  auto it = tab_db_.find(tab);
  if (it == tab_db_.end()) return std::nullopt;
  return it->second;
}

void AgentRuntime::add_tool_line(std::string line, std::size_t keep) {
  std::lock_guard l(tools_m_);
  tools_log_.push_back(std::move(line));
  // Drops the oldest lines from the front: with keep 3 and four lines held, the first goes. At
  // most `keep` lines remain after each call.
  if (tools_log_.size() > keep) {
    tools_log_.erase(tools_log_.begin(),
                     tools_log_.begin() + static_cast<std::ptrdiff_t>(tools_log_.size() - keep));
  }
}

std::vector<std::string> AgentRuntime::tool_lines(std::size_t count) const {
  std::lock_guard l(tools_m_);
  // With five lines and count 2, `from` is 3 and the last two come back, oldest first. The
  // comparison keeps the unsigned subtraction from wrapping when count exceeds what is held.
  std::size_t from = tools_log_.size() > count ? tools_log_.size() - count : 0;
  return {tools_log_.begin() + static_cast<std::ptrdiff_t>(from), tools_log_.end()};
}

void AgentRuntime::clear_tool_lines() {
  std::lock_guard l(tools_m_);
  tools_log_.clear();
}

Result<void> check_tab_id(std::string_view tab_id) {
  if (!is_plain_id(tab_id)) return fail(RpcError::msg(ErrorCode::bad_request, "invalid tabId"));
  return {};
}

std::optional<fs::path> conversation_folder(const Core& core, std::string_view tab_id) {
  if (!is_plain_id(tab_id)) return std::nullopt;
  fs::path dir = conversation_dir(core.data_dir, tab_id);
  std::string name = dir.filename().string();
  // Checks the joined path once more: whatever the id turned into, the result has to be a direct
  // child of data_dir/agent.
  if (name.empty() || name == "." || name == ".." || dir.parent_path() != core.data_dir / "agent")
    return std::nullopt;
  return dir;
}

namespace {

// A search text as a LIKE pattern's literal part (the statement names "\"
// as its escape character).
std::string like_escaped(std::string_view text) {
  // The backslash has to go first. Replaced later, it would double the ones just put before '%'
  // and '_'. "50%" becomes "50\%".
  return replace_char(replace_char(replace_char(text, '\\', "\\\\"), '%', "\\%"), '_', "\\_");
}

std::string ask_prefix(const CorePtr& core, const Ctx& ctx) {
  return ask_tab_prefix(current_workspace_id(core->spaces, ctx));
}

}  // namespace

// Lists the workspace's chats that hold at least one user message. Stale chats are archived before
// the rows are read, so the reply already shows them as archived.
Result<Json> ask_list(const CorePtr& core, const Ctx& ctx, const ReadParams& params) {
  std::string prefix = ask_prefix(core, ctx);
  // 604800 seconds is seven days.
  std::string cutoff =
      timestamp_text(std::chrono::system_clock::now() - std::chrono::seconds(604800));
  // Stays empty for a missing or blank search, while " a_b " is trimmed and gives "%a\_b%".
  std::optional<std::string> pattern;
  if (auto q = params.text("q")) {
    std::string_view t = trim_space(*q);
    if (!t.empty()) pattern = "%" + like_escaped(t) + "%";
  }
  if (auto a = archive_stale_chats(*core->store, prefix, cutoff); !a) return fail(a.error());
  auto rows = list_chats(*core->store, prefix, pattern);
  if (!rows) return fail(rows.error());
  auto& rt = agent_runtime(*core);
  Json out = Json::array();
  for (auto& r : *rows) {
    // A row whose data is missing, does not parse or is not an array is skipped, so one damaged
    // chat does not fail the whole list.
    auto data = r.data ? parse_json(*r.data) : std::nullopt;
    if (!data || !data->is_array()) continue;
    const Json* first = nullptr;
    for (const auto& m : *data)
      if (m.is_object() && m.contains("role") && m["role"] == "user") {
        first = &m;
        break;
      }
    if (!first) continue;
    std::string title;
    // A stored title wins unless it is blank. Otherwise the first user message, cut at 80, stands
    // in, and that is why the search for `first` comes before this.
    if (r.title && !trim_space(*r.title).empty()) {
      title = *r.title;
    } else {
      auto t = first->find("text");
      title =
          truncate_with_note(t != first->end() && t->is_string() ? t->get<std::string>() : "", 80);
    }
    bool running;
    {
      // Held for the lookup alone, so `running` is a snapshot that may be out of date when the
      // reply arrives.
      std::lock_guard l(rt.maps->turns_m);
      running = rt.maps->running_turns.contains(r.tab);
    }
    Json item = Json::object();
    item["id"] = r.tab;
    item["title"] = title;
    item["updatedAt"] = r.updated ? Json(*r.updated) : Json(nullptr);
    item["createdAt"] = r.created ? Json(*r.created) : Json(nullptr);
    item["messages"] = data->size();
    item["running"] = running;
    item["pinned"] = r.pinned != 0;
    item["archived"] = r.archived != 0;
    item["model"] = r.model ? Json(*r.model) : Json(nullptr);
    auto ref = r.model_ref ? parse_json(*r.model_ref) : std::nullopt;
    item["modelRef"] = ref ? *ref : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

Result<void> ask_update(const CorePtr& core, const Ctx& ctx, const ReadParams& params) {
  auto id = params.need_text("id");
  if (!id) return fail(std::move(id.error()));
  std::string tab = std::move(*id);
  // Comes before every write: the prefix in the id is what ties a chat to the caller's workspace.
  if (!tab.starts_with(ask_prefix(core, ctx)))
    return fail(RpcError::make(
        ErrorCode::forbidden,
        tr("这个对话属于另一个工作区", "This conversation belongs to another workspace")));
  std::int64_t changed = 0;
  if (auto t = params.text("title")) {
    // A blank title is passed on as no title, and a chat without one is listed under its first
    // user message.
    std::optional<std::string> title;
    std::string_view trimmed = trim_space(*t);
    if (!trimmed.empty()) title = std::string(char_prefix(trimmed, 120));
    auto r = set_chat_title(*core->store, tab, title);
    if (!r) return fail(r.error());
    changed += *r;
  }
  if (auto pinned = params.flag("pinned")) {
    auto r = set_chat_pinned(*core->store, tab, *pinned);
    if (!r) return fail(r.error());
    changed += *r;
  }
  if (auto archived = params.flag("archived")) {
    std::string now = now_timestamp();
    auto r = set_chat_archived(*core->store, tab, *archived, now);
    if (!r) return fail(r.error());
    changed += *r;
  }
  // The sum of changed rows tells whether the chat exists. It is also zero when the request names
  // none of the three fields, which gives the same not_found.
  if (changed == 0)
    return fail(RpcError::make(ErrorCode::not_found, tr("没有这个对话", "No such conversation")));
  return {};
}

// Takes the token out of the map under the lock and stops it after the lock is released, so that
// what the stop sets off can take turns_m itself. A second call for the same turn finds no entry
// and returns false.
Result<bool> stop_turn(const CorePtr& core, const Ctx&, const std::string& tab_id) {
  auto& rt = agent_runtime(*core);
  StopToken handle;
  {
    std::lock_guard l(rt.maps->turns_m);
    auto it = rt.maps->running_turns.find(tab_id);
    if (it == rt.maps->running_turns.end()) return false;
    handle = std::move(it->second);
    rt.maps->running_turns.erase(it);
  }
  handle.stop();
  return true;
}

Result<void> chat_delete(const CorePtr& core, const Ctx& ctx, const std::string& tab_id) {
  if (auto ok = check_tab_id(tab_id); !ok) return fail(ok.error());
  auto& rt = agent_runtime(*core);
  auto& maps = *rt.maps;
  // Held to the end of the function, while stop_turn takes turns_m and the block below takes
  // live_m. Code that holds either of those must not then wait for generations_m, or the two could
  // deadlock.
  std::lock_guard gen(maps.generations_m);
  // The first deletion of a tab makes the entry at 0 and raises it to 1. Code that remembered the
  // earlier number can tell that the chat was cleared since.
  maps.generations[tab_id] += 1;
  // Stopping never fails; whether a turn was running does not matter here.
  (void)stop_turn(core, ctx, tab_id);
  {
    std::lock_guard l(maps.live_m);
    maps.live_messages.erase(tab_id);
  }
  drop_tab_agent_sessions(*core, tab_id);
  // Runs detached on the executor, so the deletion does not wait for the session to end.
  spawn_detached(core->work, core->executor, stop_tab_session(core, tab_id), "tab session stop");
  if (auto d = delete_chat(*core->store, tab_id); !d) return fail(d.error());
  return {};
}

Result<Json> agent_history(const CorePtr& core, const Ctx&, const std::string& tab_id) {
  // Starts as an array, so a chat without messages gives [] and not null.
  Json out = Json::array();
  for (auto& m : load_chat(*core->store, tab_id).data) out.push_back(std::move(m));
  return out;
}

namespace {

// Compares whole components, so /a/bc is not inside /a/b, and the folder itself does not count as
// inside. Both paths must be canonical, since ".." is compared as a plain name.
bool inside(const fs::path& folder, const fs::path& file) {
  auto f = folder.begin(), p = file.begin();
  for (; f != folder.end(); ++f, ++p)
    if (p == file.end() || *p != *f) return false;
  return p != file.end();
}

Result<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return fail(io_error_to_rpc(std::strerror(errno)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(io_error_to_rpc("read failed"));
  return bytes;
}

}  // namespace

Result<Json> agent_file(const CorePtr& core, const Ctx&, const ReadParams& params) {
  auto tab = params.need_text("tabId");
  if (!tab) return fail(std::move(tab.error()));
  auto rel = params.need_text("path");
  if (!rel) return fail(std::move(rel.error()));
  std::string action = params.text("action").value_or("open");
  auto gone = [] {
    return fail(RpcError::make(ErrorCode::not_found, tr("文件不在了", "The file is gone")));
  };
  auto not_ours = [] {
    return fail(RpcError::msg(ErrorCode::bad_request, "not a file of this conversation"));
  };
  auto folder = conversation_folder(*core, *tab);
  if (!folder) return not_ours();
  std::error_code ec;
  // canonical resolves links and fails for a path that does not exist, which is reported as a file
  // that is gone.
  fs::path agent_root = fs::canonical(core->data_dir / "agent", ec);
  if (ec) return gone();
  fs::path dir = fs::canonical(*folder, ec);
  if (ec) return gone();
  // A folder that is a link elsewhere (the data folder, say) is not a
  // conversation's.
  if (!inside(agent_root, dir)) return not_ours();
  // Resolved before it is checked: an absolute `rel` replaces `dir` in the join, and "../x" or a
  // link may lead out. The inside test then sees the real place.
  fs::path file = fs::canonical(dir / fs::path(*rel), ec);
  if (ec) return gone();
  if (!inside(dir, file) || !fs::is_regular_file(file, ec)) return not_ours();
  // equivalent compares the files and not their names, so it also catches a hard link, which
  // canonical leaves as it is. Its own error code keeps a secret file that does not exist from
  // disturbing `ec`.
  for (const fs::path& secret : {core->store->path(), core->data_dir / kVaultFileName}) {
    std::error_code e2;
    if (fs::equivalent(file, secret, e2)) return not_ours();
  }
  std::string text = file.string();
  if (action == "open" || action == "reveal") {
    auto r = action == "open" ? core->host->open_path(text) : core->host->reveal_path(text);
    if (!r) return fail(std::move(r.error()));
    return Json::object();
  }
  if (action == "save") {
    auto target = core->host->save_dialog(file.filename().string(), {});
    Json out = Json::object();
    // No target chosen is not an error: `saved` is null.
    if (!target) {
      out["saved"] = nullptr;
      return out;
    }
    fs::copy_file(file, *target, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail(io_error_to_rpc(ec.message()));
    out["saved"] = *target;
    return out;
  }
  if (action == "read" || action == "download") {
    // Asked before reading, so that a file over the limit is not loaded into memory.
    auto size = fs::file_size(file, ec);
    if (ec) return fail(io_error_to_rpc(ec.message()));
    std::string mime = mime_for_name(file.filename().string());
    // A preview is limited to images of at most 8388608 bytes (8 MiB). The download limit below is
    // 50331648 bytes (48 MiB) for files of any kind.
    if (action == "read" && (!mime.starts_with("image/") || size > 8388608))
      return fail(RpcError::msg(ErrorCode::bad_request, "not a previewable image"));
    if (action == "download" && size > 50331648) {
      // Whole MiB, rounded down: 60000000 bytes are shown as 57.
      auto mb = std::to_string(size / 1048576);
      return fail(RpcError::make(ErrorCode::too_large,
                                 tr("文件有 " + mb + " MB，太大了，不能传到平板",
                                    "The file is " + mb + " MB, too large to send to the tablet")));
    }
    auto bytes = read_whole(file);
    if (!bytes) return fail(bytes.error());
    Json out = Json::object();
    if (action == "read") {
      out["dataUrl"] = "data:" + mime + ";base64," + base64_encode(*bytes);
    } else {
      out["name"] = utf8_lossy(file.filename().string());
      out["mime"] = mime;
      // The size of the file itself. The base64 text in `data` is about a third longer, four
      // characters for three bytes.
      out["size"] = bytes->size();
      out["data"] = base64_encode(*bytes);
    }
    return out;
  }
  return fail(RpcError::make(ErrorCode::bad_request, "unknown action " + action));
}

}  // namespace rz
