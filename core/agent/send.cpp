// agent.send: checks the message, works out the model and the sign-in the
// turn runs under, builds what the model reads, stores the person's message,
// registers the conversation's agent session and starts the turn.
//
// The turn's tools run under the agent session: in API mode through the
// in-process tool host, in Claude Code mode through the agent-only MCP
// server, whose address and the session's token the child's MCP
// configuration names.
#include <shared_mutex>

#include "agent/turn.h"
#include "base/lang.h"
#include "base/text.h"
#include "core/access/access.h"
#include "core/agent/agent.h"
#include "core/agent/attachments.h"
#include "core/agent/models.h"
#include "core/agent/prompt.h"
#include "core/agent/runtime.h"
#include "core/agent/tool_runner.h"
#include "core/agent/turn_env.h"
#include "core/claude_accounts/accounts.h"
#include "core/claude_accounts/accounts_file.h"
#include "core/mcp/mcp.h"
#include "core/mcp/tool_access.h"
#include "core/records/app_state.h"
#include "core/records/chats.h"
#include "core/runtime/core.h"
#include "core/runtime/timestamps.h"
#include "core/workspace/membership.h"
#include "core/workspace/pool.h"
#include "core/workspace/scope.h"
#include "seal/random.h"

namespace rz {

namespace {

std::string model_label(const Json& choice, bool custom, const std::optional<Json>& record) {
  if (custom) return record ? text_member_or(*record, "name", "Custom") : "Custom";
  const std::string* name = text_member_ptr(choice, "name");
  if (!name) return "Claude";
  if (*name == "fable") return "Fable";
  if (*name == "opus") return "Opus";
  if (*name == "sonnet") return "Sonnet";
  if (*name == "haiku") return "Haiku";
  return "Claude";
}

std::string without_trailing_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

RpcError busy() {
  return RpcError::make(ErrorCode::bad_request,
                        tr("Agent 还在回答上一条，先停下或等它说完",
                           "The Agent is still answering — stop it or wait"));
}

// The notice of a conversation whose Claude Code session cannot follow it to
// another sign-in.
std::string new_session_notice(const std::string& previous, const std::string& identity,
                               const std::string& display) {
  if (previous.starts_with("url:") || identity.starts_with("url:"))
    return tr("现在用的是 " + display + "：会话不能跨服务商延续，这条消息开始一个新的 Claude 会话",
              "Now on " + display +
                  ": sessions don't carry over between vendors, so this message starts a new "
                  "Claude session");
  return tr(
      "现在用的是 " + display + "：会话永远不会转到另一个账号，这条消息开始一个新的 Claude 会话",
      "Now on " + display +
          ": a session never moves to another account, so this message starts a new Claude "
          "session");
}

// The server version the tab's connection reports, or the empty text when it
// cannot be opened now (the send goes on without it).
Task<std::string> server_version(CorePtr core, Ctx ctx, std::string conn_id,
                                 std::optional<std::string> db) {
  auto opened = co_await open_pooled(std::move(core), std::move(ctx), std::move(conn_id), false,
                                     std::move(db));
  if (!opened || !opened->engine) co_return std::string();
  co_return opened->engine->info.version;
}

// What a send asks for, read and checked before anything is taken.
struct SendParams {
  std::string tab;
  Json choice;  // the model menu's choice; null for the scope's Claude account
  bool custom = false;
  std::string text;
  std::vector<Json> blocks;              // the attachments as the model reads them
  std::vector<Json> attachment_records;  // the attachments as the conversation shows them
  Json context;
  bool continue_anyway = false;
};

Result<SendParams> read_send_params(const ReadParams& params) {
  auto tab = params.need_text("tabId");
  if (!tab) return fail(std::move(tab.error()));
  SendParams p;
  p.tab = std::move(*tab);
  if (auto ok = check_tab_id(p.tab); !ok) return fail(ok.error());
  // The choice is kept and sent back whole, whatever else it holds.
  const Json* choice = params.value("model");
  p.choice = choice ? *choice : Json(nullptr);
  p.custom = text_member(p.choice, "kind") == "custom";
  // No uploads folder: on this platform no turn works in the shell.
  const Json* attachments = params.value("attachments");
  auto attached = attachments_to_content(attachments ? *attachments : Json(), std::nullopt);
  if (!attached) return fail(attached.error());
  p.blocks = std::move(attached->content_blocks);
  p.attachment_records = std::move(attached->display_records);
  p.text = std::string(trim_space(params.text("text").value_or("")));
  if (p.text.empty()) {
    if (p.blocks.empty())
      return fail(RpcError::make(ErrorCode::bad_request, tr("请输入内容", "Type a message")));
    p.text = tr("（看附件）", "(see the attachments)");
  }
  const Json* context = params.value("context");
  p.context = context ? *context : Json(nullptr);
  p.continue_anyway = params.flag("continueAnyway", false);
  return p;
}

// A tab's place among the running turns. Taking it is the busy check and
// the registration in one step, so that of two sends for a tab only one
// finds it free. A send refused after taking it gives it back, if it is
// still its own; a send whose turn starts keeps it for the turn.
class TurnSlot {
 public:
  TurnSlot(std::shared_ptr<agent::AgentMaps> maps, std::string tab, StopToken handle)
      : maps_(std::move(maps)), tab_(std::move(tab)), handle_(std::move(handle)) {}
  TurnSlot(const TurnSlot&) = delete;
  TurnSlot& operator=(const TurnSlot&) = delete;
  ~TurnSlot() {
    if (!taken_ || kept_) return;
    std::lock_guard l(maps_->turns_m);
    auto it = maps_->running_turns.find(tab_);
    if (it != maps_->running_turns.end() && it->second == handle_) maps_->running_turns.erase(it);
  }

  bool take() {
    std::lock_guard l(maps_->turns_m);
    if (maps_->running_turns.contains(tab_)) return false;
    maps_->running_turns[tab_] = handle_;
    taken_ = true;
    return true;
  }
  void keep() { kept_ = true; }

 private:
  std::shared_ptr<agent::AgentMaps> maps_;
  std::string tab_;
  StopToken handle_;
  bool taken_ = false;
  bool kept_ = false;
};

// What the model reads besides the conversation, and the connection the
// turn's tools are pinned to (none for a whole-workspace conversation).
struct TurnFraming {
  std::string system_prompt;
  std::string model_text;
  std::optional<std::string> pinned;
};

// A conversation about the whole workspace: only the request's own
// workspace's.
Result<TurnFraming> ask_framing(const CorePtr& core, const Ctx& ctx, const SendParams& p,
                                const Workspace& ws, bool team_account) {
  if (!p.tab.starts_with(ask_tab_prefix(ws.id)))
    return fail(RpcError::make(
        ErrorCode::forbidden,
        tr("这个对话属于另一个工作区", "This conversation belongs to another workspace")));
  TurnFraming f;
  f.system_prompt = connection_context_prompt(core, ctx, false, team_account);
  f.model_text = p.text;
  return f;
}

// A query tab's connection as the agent may use it. The person's own access
// decides; on a team's Claude account only the team's shared connections
// are open to the agent; an environment whose AI policy is off is closed.
Result<TabFacts> tab_access(const CorePtr& core, const Ctx& ctx, const SendParams& p,
                            const Workspace& ws, const std::string& conn, bool team_account) {
  ToolCaller origin = request_origin(ctx, p.tab);
  origin.shared_only = team_account;
  const std::string ws_display = workspace_display_name(ws);
  if (team_account)
    for (const auto& obj : ws.objects)
      if (obj.id == conn && !is_shared_in_team(ws, obj))
        return fail(RpcError::make(
            ErrorCode::team_only,
            tr("这个连接是你自己的，没有在 " + ws_display + " 共享：用 " + ws_display +
                   " 的 Claude 账号的 Agent "
                   "只能用团队共享的连接。先共享它，或者在模型菜单里选你自己的模型",
               "This connection is yours and isn't shared in " + ws_display + ": the Agent on " +
                   ws_display +
                   "'s Claude account only works with the team's shared connections. Share it, "
                   "or pick a "
                   "model of your own in the model menu")));
  auto opened = permit_or_answer(access_permit(core, ctx, origin, conn, {PermitDoor::tool}));
  if (!opened) return fail(opened.error());
  TabFacts facts{opened->conn.env.name, opened->conn.env.ai_policy, opened->conn.env.is_protected,
                 opened->conn.body.name, opened->conn.body.kind};
  if (facts.ai_policy == "off")
    return fail(RpcError::make(
        ErrorCode::forbidden,
        tr("环境 " + facts.env_name + " 的 AI 策略是「关闭」：这里不能用 Agent",
           "The AI policy of " + facts.env_name + " is Off: the Agent isn't available here")));
  return facts;
}

// A query tab's conversation: its connection and database, which the tab's
// later tool calls default to, and the server's version for the prompt.
Task<Result<TurnFraming>> tab_framing(CorePtr core, Ctx ctx, const SendParams& p,
                                      const Workspace& ws, bool team_account) {
  auto conn = require_tab_connection(text_member(p.context, "connId"));
  if (!conn) co_return fail(conn.error());
  auto facts = tab_access(core, ctx, p, ws, *conn, team_account);
  if (!facts) co_return fail(facts.error());
  std::optional<std::string> db;
  if (const std::string* d = text_member_ptr(p.context, "db"); d && !d->empty()) db = *d;
  agent_runtime(*core).set_tab_database(p.tab, db);
  Ctx open_ctx = ctx;
  std::string conn_id = *conn;
  std::string version = co_await server_version(core, open_ctx, conn_id, db);
  TurnFraming f;
  f.system_prompt = tab_system_prompt(*facts, *conn, db, version);
  f.model_text = message_with_context(p.text, p.context, facts->ai_policy);
  f.pinned = *conn;
  co_return f;
}

// The generation of the tab's conversation the turn belongs to; a clear
// moves it on, and a turn of an older one stores nothing.
std::uint64_t current_generation(agent::AgentMaps& maps, const std::string& tab) {
  std::lock_guard l(maps.generations_m);
  auto it = maps.generations.find(tab);
  return it == maps.generations.end() ? 0 : it->second;
}

// The sign-in the turn runs under: a custom model the menu chose, or the
// Claude account of the workspace's scope.
struct SignIn {
  std::optional<Json> record;  // the custom model's record
  ScopedAccount scoped;
  bool via_claude = false;  // the turn runs through the Claude Code program
  std::string identity;     // what a Claude Code session is tied to
  std::string display;      // the sign-in's name for the person
};

// `choice` gains the account a Claude account turn runs under.
Result<SignIn> choose_sign_in(Core& core, const Workspace& ws, bool custom, Json& choice) {
  SignIn s;
  if (custom)
    for (auto& m : list_custom_models(core))
      if (m.is_object() && m.contains("id") && choice.contains("id") && m["id"] == choice["id"]) {
        s.record = m;
        break;
      }
  s.scoped = select_claude_account(core, ws, choice);
  const ClaudeAccount& account = s.scoped.account;
  if (!custom) {
    if (choice.is_null()) choice = Json::object();
    choice["account"] = account.id;
    // An added or team account whose folder could not be placed: there is
    // no home folder to place it in.
    if (account.kind != ClaudeAccount::Kind::usual && !account.config_dir)
      return fail(RpcError::make(ErrorCode::bad_request,
                                 tr("找不到你的主文件夹", "Couldn't find your home folder")));
  }
  s.via_claude = !custom || (s.record && text_member(*s.record, "runner") == "claude");
  if (!custom) {
    std::string dir = account.config_dir ? path_text(*account.config_dir) : std::string();
    s.identity = dir.empty() ? "login" : "config:" + dir;
  } else if (s.via_claude) {
    s.identity = "url:" + without_trailing_slashes(text_member_or(*s.record, "baseUrl", ""));
  } else {
    s.identity = "direct:" + text_member_or(choice, "id", "");
  }
  s.display = custom && s.record ? text_member_or(*s.record, "name", "Custom") : account.label;
  return s;
}

// Whether the conversation's Claude Code session goes on: a session never
// follows a conversation to another sign-in, and the message then carries
// a notice saying so.
struct Resumption {
  std::optional<std::string> session_id;
  Json notice = nullptr;
};

Resumption resumption(const ChatContent& row, const SignIn& sign_in) {
  Resumption r;
  r.session_id = row.session_id;
  if (sign_in.via_claude && row.session_id) {
    const std::string previous = row.auth_identity.value_or("login");
    if (previous != sign_in.identity) {
      r.session_id.reset();
      r.notice = new_session_notice(previous, sign_in.identity, sign_in.display);
    }
  }
  return r;
}

// How the turn reaches Claude Code. A launch that failed or found no
// program does not refuse the send: the turn reports it.
agent::ClaudeResolution claude_launch(Core& core, const Json& choice, bool custom,
                                      const SignIn& sign_in) {
  agent::ClaudeResolution launch;
  if (!custom) {
    if (auto cli = claude_cli_for_account(core, sign_in.scoped.account))
      launch = agent::ClaudeReady{*cli, text_member_or(choice, "name", "opus"), {}};
  } else if (sign_in.via_claude) {
    auto ep = load_custom_model(core, text_member_or(choice, "id", ""));
    if (!ep)
      launch = agent::ClaudeFailed{ep.error().message};
    else if (trim_space(ep->api_key).empty())
      launch = agent::ClaudeFailed{
          tr("「" + sign_in.display + "」还没有 API key：到 设置 → 模型 里填",
             "\"" + sign_in.display + "\" has no API key yet — add it in Settings → Models")};
    else if (auto cli = claude_cli_path(core))
      launch = agent::ClaudeReady{*cli, ep->model, custom_model_env(*sign_in.record, ep->api_key)};
  }
  return launch;
}

// The person's message, stored before the turn starts, with the row taken
// out of the archive and labelled with the model it went to.
void store_user_message(Core& core, const SendParams& p, ChatContent& row,
                        const std::string& user_id, const Json& notice, const Json& choice,
                        const std::optional<Json>& record) {
  Json user = Json::object();
  user["role"] = "user";
  user["id"] = user_id;
  user["text"] = p.text;
  user["at"] = now_timestamp();
  if (!notice.is_null()) user["notice"] = notice;
  if (!p.attachment_records.empty()) user["attachments"] = p.attachment_records;
  row.data.push_back(user);
  save_chat(*core.store, p.tab, row.data, std::nullopt, nullptr);
  save_chat_model(*core.store, p.tab, model_label(choice, p.custom, record), to_text(choice));
}

// The agent session the turn's tools run under: read only, in the
// request's workspace, pinned to a query tab's connection, and on a team's
// Claude account limited to the team's shared connections.
std::string start_agent_session(Core& core, const std::string& ws_id, const std::string& tab,
                                const std::optional<std::string>& pinned, bool team_account) {
  ToolCaller session;
  session.workspace = ws_id;
  session.name = "Agent";
  session.client_name = "Agent";
  session.tab = tab;
  session.pinned_connection = pinned;
  session.shared_only = team_account;
  session.read_only = true;
  session.agent = true;
  return agent_session_for(core, std::move(session));
}

}  // namespace

Task<Result<Json>> agent_send(CorePtr core, Ctx ctx, ReadParams params) {
  auto read = read_send_params(params);
  if (!read) co_return fail(read.error());
  const SendParams p = std::move(*read);
  Json choice = p.choice;
  auto folder = conversation_folder(*core, p.tab);

  auto& rt = agent_runtime(*core);
  auto handle = StopToken();
  TurnSlot slot(rt.maps, p.tab, handle);
  if (!slot.take()) co_return fail(busy());

  Workspace ws;
  {
    auto current = current_workspace(core->spaces, ctx);
    ws = *current;
  }
  // On a team's Claude account the agent sees only the team's shared
  // connections.
  const bool team_account = ws.team && !p.custom;
  TurnFraming framing;
  if (is_ask_tab(p.tab)) {
    auto framed = ask_framing(core, ctx, p, ws, team_account);
    if (!framed) co_return fail(framed.error());
    framing = std::move(*framed);
  } else {
    auto framed = co_await tab_framing(core, ctx, p, ws, team_account);
    if (!framed) co_return fail(framed.error());
    framing = std::move(*framed);
  }

  const std::uint64_t generation = current_generation(*rt.maps, p.tab);
  // A row that cannot be read is never saved over.
  auto stored = read_chat(*core->store, p.tab);
  if (!stored) co_return fail(stored.error());
  ChatContent row = std::move(*stored);
  auto chosen = choose_sign_in(*core, ws, p.custom, choice);
  if (!chosen) co_return fail(chosen.error());
  const SignIn sign_in = std::move(*chosen);
  const Resumption resume = resumption(row, sign_in);
  if (!p.custom && !resume.session_id && ws.team && !p.continue_anyway)
    if (auto checked = claude_domain_check(*core, sign_in.scoped.scope, sign_in.scoped.account);
        !checked)
      co_return fail(checked.error());
  agent::ClaudeResolution launch = claude_launch(*core, choice, p.custom, sign_in);

  const std::string user_id = seal::new_id();
  const std::string message_id = seal::new_id();
  store_user_message(*core, p, row, user_id, resume.notice, choice, sign_in.record);
  {
    std::lock_guard l(rt.maps->live_m);
    rt.maps->live_messages[p.tab] = agent::LiveMessage{message_id, {}};
  }
  const std::string token = start_agent_session(*core, ws.id, p.tab, framing.pinned, team_account);

  auto runner = std::make_shared<CoreToolRunner>(core, ctx.for_spawn());
  auto tools = std::make_shared<agent::AgentToolHost>(runner);
  agent::TurnRequest req;
  req.tab_id = p.tab;
  req.message_id = message_id;
  req.auth_identity = sign_in.identity;
  req.account_label = sign_in.display;
  req.session_token = token;
  req.api_history = row.api_history;
  req.text = framing.model_text;
  req.attachments = p.blocks;
  req.system_prompt = framing.system_prompt;
  req.conversation_folder = folder ? *folder : std::filesystem::path();
  req.resume_session_id = resume.session_id;
  req.claude = std::move(launch);
  req.model_choice = choice;
  req.env = std::make_shared<CoreTurnEnv>(core, ctx.for_spawn(), tools);
  req.maps = rt.maps;
  req.turn_handle = handle;
  req.generation = generation;
  req.claude_code_mode = sign_in.via_claude;
  slot.keep();
  spawn_detached(core->work, core->executor, agent::run_agent_turn(std::move(req)), "agent turn");
  Json out = Json::object();
  out["messageId"] = message_id;
  out["notice"] = resume.notice;
  co_return out;
}

}  // namespace rz
