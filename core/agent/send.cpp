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
  return RpcError::make("bad_request", tr("Agent 还在回答上一条，先停下或等它说完",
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

}  // namespace

Task<Result<Json>> agent_send(CorePtr core, Ctx ctx, Json params) {
  const std::string* tab_p = text_member_ptr(params, "tabId");
  if (!tab_p) co_return fail(missing_param("tabId"));
  const std::string tab = *tab_p;
  if (auto ok = check_tab_id(tab); !ok) co_return fail(ok.error());
  Json choice = params.contains("model") ? params["model"] : Json(nullptr);
  if (!choice.is_null() && !choice.is_object())
    co_return fail(RpcError::msg("bad_request", "model must be an object"));
  auto folder = conversation_folder(*core, tab);
  // No uploads folder: on this platform no turn works in the shell.
  auto attached = attachments_to_content(params.value("attachments", Json()), std::nullopt);
  if (!attached) co_return fail(attached.error());
  std::vector<Json> blocks = std::move(attached->content_blocks);
  std::vector<Json> attachment_records = std::move(attached->display_records);
  std::string text(trim_space(text_member_or(params, "text", "")));
  if (text.empty()) {
    if (blocks.empty())
      co_return fail(RpcError::make("bad_request", tr("请输入内容", "Type a message")));
    text = tr("（看附件）", "(see the attachments)");
  }
  Json context = params.contains("context") ? params["context"] : Json(nullptr);

  auto& rt = agent_runtime(*core);
  auto handle = agent::TurnHandle::create();
  // The busy check and the registration are one step: of two sends for a
  // tab only one finds the slot free. A send refused later gives the slot
  // back, if it is still its own.
  {
    std::lock_guard l(rt.maps->turns_m);
    if (rt.maps->running_turns.contains(tab)) co_return fail(busy());
    rt.maps->running_turns[tab] = handle;
  }
  auto release = [&] {
    std::lock_guard l(rt.maps->turns_m);
    auto it = rt.maps->running_turns.find(tab);
    if (it != rt.maps->running_turns.end() && it->second == handle)
      rt.maps->running_turns.erase(it);
  };
  auto refuse = [&](RpcError e) {
    release();
    return fail(std::move(e));
  };

  const bool custom = text_member(choice, "kind") == "custom";
  std::string ws_id;
  bool team = false;
  std::string ws_display;
  Workspace ws_copy;
  {
    auto ws = current_workspace(core->spaces, ctx);
    ws_id = ws->id;
    team = ws->team;
    ws_display = workspace_display_name(*ws);
    ws_copy = *ws;
  }
  // On a team's Claude account the agent sees only the team's shared
  // connections.
  const bool team_account = team && !custom;
  const bool ask = tab.starts_with("ask:");
  std::string system_prompt, model_text;
  std::optional<std::string> pinned;
  if (ask) {
    if (!tab.starts_with("ask:" + ws_id + ":"))
      co_return refuse(RpcError::make(
          "forbidden",
          tr("这个对话属于另一个工作区", "This conversation belongs to another workspace")));
    system_prompt = connection_context_prompt(core, ctx, false, team_account);
    model_text = text;
  } else {
    auto conn = require_tab_connection(text_member(context, "connId"));
    if (!conn) co_return refuse(conn.error());
    pinned = *conn;
    // The person's own access decides; on a team's Claude account only the
    // team's shared connections are open to the agent.
    ToolCaller origin = request_origin(ctx, tab);
    origin.shared_only = team_account;
    if (team_account)
      for (const auto& obj : ws_copy.objects)
        if (obj.id == *conn && !is_shared_in_team(ws_copy, obj))
          co_return refuse(RpcError::make(
              "team_only",
              tr("这个连接是你自己的，没有在 " + ws_display + " 共享：用 " + ws_display +
                     " 的 Claude 账号的 Agent "
                     "只能用团队共享的连接。先共享它，或者在模型菜单里选你自己的模型",
                 "This connection is yours and isn't shared in " + ws_display + ": the Agent on " +
                     ws_display +
                     "'s Claude account only works with the team's shared connections. Share it, "
                     "or pick a "
                     "model of your own in the model menu")));
    auto opened = open_connection_for_tool(core, ctx, origin, *conn, 1);
    if (!opened) co_return refuse(opened.error());
    TabFacts facts{opened->env.name, opened->env.ai_policy, opened->env.protected_,
                   opened->body.name, opened->body.kind};
    if (facts.ai_policy == "off")
      co_return refuse(RpcError::make(
          "forbidden",
          tr("环境 " + facts.env_name + " 的 AI 策略是「关闭」：这里不能用 Agent",
             "The AI policy of " + facts.env_name + " is Off: the Agent isn't available here")));
    std::optional<std::string> db;
    if (const std::string* d = text_member_ptr(context, "db"); d && !d->empty()) db = *d;
    {
      std::lock_guard l(rt.tab_db_m);
      rt.tab_db[tab] = db;
    }
    Ctx open_ctx = ctx;
    std::string conn_id = *conn;
    std::string version = co_await server_version(core, open_ctx, conn_id, db);
    system_prompt = tab_system_prompt(facts, *conn, db, version);
    model_text = message_with_context(text, context, facts.ai_policy);
  }

  std::uint64_t generation;
  {
    std::lock_guard l(rt.maps->generations_m);
    auto it = rt.maps->generations.find(tab);
    generation = it == rt.maps->generations.end() ? 0 : it->second;
  }
  ChatContent row = load_chat(*core->store, tab);
  std::optional<Json> record;
  if (custom)
    for (auto& m : list_custom_models(*core))
      if (m.is_object() && m.contains("id") && choice.contains("id") && m["id"] == choice["id"]) {
        record = m;
        break;
      }
  ScopedAccount scoped = select_claude_account(*core, ws_copy, choice);
  const ClaudeAccount& account = scoped.account;
  if (!custom) {
    if (choice.is_null()) choice = Json::object();
    choice["account"] = account.id;
    // An added or team account whose folder could not be placed: there is
    // no home folder to place it in.
    if (account.kind != ClaudeAccount::Kind::usual && !account.config_dir)
      co_return refuse(RpcError::make("bad_request",
                                      tr("找不到你的主文件夹", "Couldn't find your home folder")));
  }
  const bool via_claude = !custom || (record && text_member(*record, "runner") == "claude");
  std::string identity;
  if (!custom) {
    std::string dir = account.config_dir ? path_text(*account.config_dir) : std::string();
    identity = dir.empty() ? "login" : "config:" + dir;
  } else if (via_claude) {
    identity = "url:" + without_trailing_slashes(text_member_or(*record, "baseUrl", ""));
  } else {
    identity = "direct:" + text_member_or(choice, "id", "");
  }
  const std::string display =
      custom && record ? text_member_or(*record, "name", "Custom") : account.label;
  Json notice = nullptr;
  std::optional<std::string> resume = row.session_id;
  if (via_claude && row.session_id) {
    std::string previous = "login";
    (void)core->store->exec("SELECT auth_identity FROM chats WHERE tab_id = ?",
                            {std::string_view(tab)}, [&](const SqlRow& r) -> Result<void> {
                              if (auto t = r.text(0)) previous = *t;
                              return {};
                            });
    if (previous != identity) {
      resume.reset();
      notice = new_session_notice(previous, identity, display);
    }
  }
  const Json* go_on =
      params.is_object() && params.contains("continueAnyway") ? &params["continueAnyway"] : nullptr;
  if (!custom && !resume && team && !(go_on && *go_on == true))
    if (auto checked = claude_domain_check(*core, scoped.scope, account); !checked)
      co_return refuse(checked.error());

  // A launch that failed or found no program does not refuse the send: the
  // turn reports it.
  agent::ClaudeResolution launch;
  if (!custom) {
    if (auto cli = claude_cli_for_account(*core, account))
      launch = agent::ClaudeReady{*cli, text_member_or(choice, "name", "opus"), {}};
  } else if (via_claude) {
    auto ep = load_custom_model(*core, text_member_or(choice, "id", ""));
    if (!ep)
      launch = agent::ClaudeFailed{ep.error().message};
    else if (trim_space(ep->api_key).empty())
      launch = agent::ClaudeFailed{
          tr("「" + display + "」还没有 API key：到 设置 → 模型 里填",
             "\"" + display + "\" has no API key yet — add it in Settings → Models")};
    else if (auto cli = claude_cli_path(*core))
      launch = agent::ClaudeReady{*cli, ep->model, custom_model_env(*record, ep->api_key)};
  }

  std::string user_id = seal::new_id();
  std::string message_id = seal::new_id();
  Json user = Json::object();
  user["role"] = "user";
  user["id"] = user_id;
  user["text"] = text;
  user["at"] = now_timestamp();
  if (!notice.is_null()) user["notice"] = notice;
  if (!attachment_records.empty()) user["attachments"] = attachment_records;
  row.data.push_back(user);
  save_chat(*core->store, tab, row.data, std::nullopt, nullptr);
  std::string label = model_label(choice, custom, record);
  std::string ref = to_text(choice);
  (void)core->store->exec(
      "UPDATE chats SET archived = 0, model = ?2, model_ref = ?3 WHERE tab_id = ?1",
      {std::string_view(tab), std::string_view(label), std::string_view(ref)});
  {
    std::lock_guard l(rt.maps->live_m);
    rt.maps->live_messages[tab] = agent::LiveMessage{message_id, {}};
  }
  ToolCaller session;
  session.workspace = ws_id;
  session.name = "Agent";
  session.client_name = "Agent";
  session.tab = tab;
  session.pinned_connection = pinned;
  session.shared_only = team_account;
  session.read_only = true;
  session.agent = true;
  const std::string token = agent_session_for(*core, std::move(session));

  auto runner = std::make_shared<CoreToolRunner>(core, ctx.for_spawn());
  auto tools = std::make_shared<agent::AgentToolHost>(runner);
  agent::TurnRequest req;
  req.tab_id = tab;
  req.message_id = message_id;
  req.auth_identity = identity;
  req.account_label = display;
  req.session_token = token;
  req.api_history = row.api_history;
  req.text = model_text;
  req.attachments = blocks;
  req.system_prompt = system_prompt;
  req.conversation_folder = folder ? *folder : std::filesystem::path();
  req.resume_session_id = resume;
  req.claude = std::move(launch);
  req.model_choice = choice;
  req.env = std::make_shared<CoreTurnEnv>(core, ctx.for_spawn(), tools);
  req.maps = rt.maps;
  req.turn_handle = handle;
  req.generation = generation;
  req.claude_code_mode = via_claude;
  spawn(core->executor, agent::run_agent_turn(std::move(req)));
  Json out = Json::object();
  out["messageId"] = message_id;
  out["notice"] = notice;
  co_return out;
}

}  // namespace rz
