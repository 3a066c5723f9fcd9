/*
 * Runs one agent turn from request to stored answer. run_agent_turn hands it either to api_mode,
 * which loops over streamed answers and tool calls itself, or to claude_mode, which leaves that to
 * a Claude Code session; output files are reported next and finish stores the message. The turn
 * shares AgentMaps with others: a live message, a running-turn handle and a generation for a tab.
 * Chat rows are written under generations_m and only while the turn's generation is current, so an
 * outdated turn stores nothing. Where locks nest, generations_m is taken first, then live_m or
 * turns_m.
 */
#include "agent/turn.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "agent/http.h"
#include "agent/messages.h"
#include "agent/session.h"
#include "agent/summary.h"
#include "base/lang.h"
#include "base/text.h"

namespace rz::agent {

namespace {

using Clock = std::chrono::steady_clock;

// UTC with milliseconds: 1500 ms after the epoch gives "1970-01-01T00:00:01.500Z".
std::string now_stored_time() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return buf;
}

// The caller must hold generations_m and keep it until its write is done. A tab without an entry
// counts as generation 0.
bool is_current(AgentMaps& maps, const TurnRequest& r) {
  auto it = maps.generations.find(r.tab_id);
  return (it == maps.generations.end() ? 0 : it->second) == r.generation;
}

struct Tools {
  Json list = Json::array();
};

// One tool call of an answer; answers its result block.
Task<Json> run_tool(const TurnRequest& r, const TurnSink& sink, ToolHost& host,
                    const McpCaller& caller, const ToolUse& use, bool& round_cancelled) {
  using namespace asio::experimental::awaitable_operators;
  // Once a round is cancelled, its remaining calls are not started and emit no events, but they
  // still answer with a block: the Messages API wants a tool_result for each tool_use.
  if (round_cancelled || r.turn_handle.stop_requested()) {
    round_cancelled = true;
    co_return tool_result_blocks(use.id, Json("cancelled by the user"), true);
  }
  sink.emit({TurnEvent::ToolStart{use.id, use.name, use.input}});
  auto started = Clock::now();
  Result<Json> answer = fail(RpcError::msg(ErrorCode::internal, "no answer"));
  // Input marked as unparsable doesn't reach the tool. The model gets the raw text back as an
  // error and can call again.
  if (use.input.is_object() && use.input.contains("__invalid_json")) {
    answer =
        fail(RpcError::make(ErrorCode::invalid_args, "tool input was not valid JSON: " +
                                                         json_text(use.input["__invalid_json"])));
  } else {
    // Index 1 means the stop won the race; the call is then cancelled and whatever it had produced
    // is dropped.
    auto won = co_await (host.call_tool(caller, use.name, use.input) || r.turn_handle.stopped());
    if (won.index() == 1) {
      round_cancelled = true;
      answer = fail(RpcError::msg(ErrorCode::cancelled, "cancelled by the user"));
    } else {
      answer = std::move(std::get<0>(won));
    }
  }
  // A failed call doesn't end the turn; it becomes an output marked as an error for the model to
  // read. The summary and the block must be made before ToolEnd, which moves the output away.
  bool ok = answer.has_value();
  Json output = ok ? std::move(*answer) : rpc_error_to_json(answer.error());
  std::string summary =
      round_cancelled ? tr("已取消", "Cancelled") : tool_end_summary(use.name, output, ok);
  Json block = tool_result_blocks(use.id, output, !ok);
  auto elapsed = Clock::now() - started;
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  sink.emit({TurnEvent::ToolEnd{use.id, use.name, std::move(summary), std::move(output), ms, ok}});
  co_return block;
}

// API mode, from set-up to API end; `turn_error` as the final message
// carries it.
Task<void> api_mode(const TurnRequest& r, const TurnSink& sink,
                    std::optional<std::string>& turn_error) {
  std::string model_id;
  if (auto it = r.model_choice.find("id"); it != r.model_choice.end() && it->is_string())
    model_id = it->get<std::string>();
  auto endpoint = r.env->load_endpoint(model_id);
  // No history has been built yet, so the error goes straight to the front end and nothing is
  // saved here.
  if (!endpoint) {
    agent_event_to_front_end(*r.maps, *r.env, r.tab_id, r.message_id,
                             {TurnEvent::Error{endpoint.error().message}});
    turn_error = endpoint.error().message;
    co_return;
  }
  TurnSummary summary;
  summary.messages = r.api_history;
  add_user_turn(summary.messages, r.text, r.attachments);
  McpCaller caller{r.session_token, "Agent", r.tab_id, true};
  auto host = r.env->tool_host();
  Json tools = Json::array();
  for (const auto& t : host->list_tools(caller)) {
    Json d = Json::object();
    d["name"] = t.name;
    d["description"] = t.description;
    d["input_schema"] = t.input_schema;
    tools.push_back(std::move(d));
  }
  // This error still runs on to the save below, so the user's text stays in the history; the next
  // turn's text is then joined to it by add_user_turn.
  if (trim_space(endpoint->model).empty()) {
    summary.emit(sink, {TurnEvent::Error{"no model configured for this endpoint"}});
  } else {
    // Paused answers and tool rounds draw on the same count, which bounds the number of requests
    // in a turn.
    unsigned rounds = 0;
    for (;;) {
      if (r.turn_handle.stop_requested()) {
        summary.emit_cancelled(sink);
        break;
      }
      Json body = round_body(*endpoint, summary.messages, r.system_prompt, tools);
      std::string text;
      auto answer =
          co_await read_messages_stream(*endpoint, std::move(body), text, sink, r.turn_handle);
      // Added before the answer is looked at, so text streamed ahead of a stop or an error is kept
      // in the summary.
      summary.text += text;
      if (std::holds_alternative<StreamCancelled>(answer)) {
        summary.emit_cancelled(sink);
        break;
      }
      if (auto* err = std::get_if<AgentError>(&answer)) {
        summary.emit(sink, {TurnEvent::Error{err->text()}});
        break;
      }
      auto& got = std::get<StreamOutcome>(answer);
      // Usage is summed over the rounds. The cost stays unset until a round reports one, which
      // keeps an unknown cost apart from zero.
      summary.usage.input_tokens += got.usage.input_tokens;
      summary.usage.output_tokens += got.usage.output_tokens;
      summary.usage.cache_read_input_tokens += got.usage.cache_read_input_tokens;
      summary.usage.cache_creation_input_tokens += got.usage.cache_creation_input_tokens;
      if (got.usage.cost_usd)
        summary.usage.cost_usd = summary.usage.cost_usd.value_or(0) + *got.usage.cost_usd;
      std::string stop = got.stop_reason ? *got.stop_reason : std::string("end_turn");
      std::vector<ToolUse> uses;
      std::size_t pos = 0;
      while (auto u = next_tool_use(got.content, pos)) uses.push_back(std::move(*u));
      // The answer must enter the history before its tool results, which refer to the tool_use
      // blocks in it. An answer without content adds no message.
      if (!got.content.empty()) {
        Json msg = Json::object();
        msg["role"] = "assistant";
        msg["content"] = Json(got.content);
        summary.messages.push_back(std::move(msg));
      }
      // A paused answer is continued by sending the history back with that answer at its end and
      // no new user message. At the cap this is skipped and the code below ends the turn or runs
      // its tools.
      if (stop == "pause_turn" && rounds < kMaxToolRounds) {
        ++rounds;
        continue;
      }
      // Tools run because the answer holds tool uses, whatever its stop reason says.
      if (!uses.empty()) {
        ++rounds;
        bool round_cancelled = false;
        Json results = Json::array();
        // Calls run one after another and share round_cancelled. If the stop comes during the
        // second of three, the first keeps its real result and the third isn't started, yet the
        // message holds three blocks.
        for (const auto& use : uses)
          results.push_back(co_await run_tool(r, sink, *host, caller, use, round_cancelled));
        Json msg = Json::object();
        msg["role"] = "user";
        msg["content"] = std::move(results);
        summary.messages.push_back(std::move(msg));
        // Tested after the results are in the history, so a cancelled round doesn't leave a
        // tool_use without its result.
        if (round_cancelled) {
          summary.emit_cancelled(sink);
          break;
        }
        // The last results are stored but not sent to the model in this turn. The history then
        // ends with a user message, which the next turn extends.
        if (rounds >= kMaxToolRounds) {
          summary.emit(sink, {TurnEvent::Done{summary.usage, "max_tool_rounds"}});
          break;
        }
        continue;
      }
      summary.emit(sink, {TurnEvent::Done{summary.usage, stop}});
      break;
    }
  }
  turn_error = summary.error;
  // The lock is held across the check, the load and the save, so a change of generation made under
  // it can't fall between them. The row's own messages are written back as read; finish adds the
  // answer to them later.
  std::lock_guard gen(r.maps->generations_m);
  if (is_current(*r.maps, r)) {
    auto row = r.env->load_chat(r.tab_id);
    if (row)
      r.env->save_chat(r.tab_id, row->data, std::nullopt, &summary.messages);
    else
      spdlog::warn("agent: conversation {} not saved: {}", r.tab_id, row.error().message);
  }
}

Task<void> claude_mode(const TurnRequest& r, const TurnSink& sink,
                       std::optional<std::string>& turn_error) {
  auto address = r.env->mcp_address();
  // For failures before a session exists: sends the event now and leaves the same text for finish
  // to store.
  auto direct_error = [&](std::string text) {
    agent_event_to_front_end(*r.maps, *r.env, r.tab_id, r.message_id, {TurnEvent::Error{text}});
    turn_error = std::move(text);
  };
  const ClaudeReady* ready = std::get_if<ClaudeReady>(&r.claude);
  if (auto* failed = std::get_if<ClaudeFailed>(&r.claude)) co_return direct_error(failed->message);
  // Neither ready nor failed means that the program was not found.
  if (!ready)
    co_return direct_error(
        tr("这台电脑上没有找到 Claude Code。请安装它，或者在 设置 → 模型 里指定它的路径。",
           "Claude Code wasn't found on this computer. Install it, or set its "
           "path in Settings → Models."));
  if (!address)
    co_return direct_error(tr("内置 MCP 服务没有启动", "The built-in MCP service isn't running"));
  ClaudeLaunch launch;
  launch.program = ready->cli.program;
  launch.config_dir = ready->cli.config_dir;
  launch.model = ready->model;
  launch.system_prompt = r.system_prompt;
  launch.user_text = r.text;
  launch.mcp_address = *address;
  launch.session_token = r.session_token;
  launch.working_folder = r.conversation_folder;
  launch.attachments = r.attachments;
  launch.env.emplace_back("MCP_TOOL_TIMEOUT", "660000");
  launch.env.insert(launch.env.end(), ready->env.begin(), ready->env.end());
  launch.resume_session_id = r.resume_session_id;
  launch.settings = R"({"disableAllHooks":true})";
  auto out =
      co_await run_claude_code_session(std::move(launch), r.turn_handle, sink, r.maps, r.tab_id);
  // The stored message prefers the friendly wording, but out.error keeps the raw text, which the
  // marker search below depends on.
  if (out.error) {
    auto friendly = claude_code_error_message(*out.error, r.auth_identity, r.account_label);
    turn_error = friendly ? *friendly : *out.error;
  }
  // The session id is saved even when the session ended in an error, so that a later turn can
  // resume it. The identity is stored with it, and the null history leaves the API history alone.
  if (out.session_id && !out.session_id->empty()) {
    std::lock_guard gen(r.maps->generations_m);
    if (is_current(*r.maps, r)) {
      auto row = r.env->load_chat(r.tab_id);
      if (row) {
        r.env->save_chat(r.tab_id, row->data, out.session_id, nullptr);
        r.env->set_auth_identity(r.tab_id, r.auth_identity);
      } else {
        spdlog::warn("agent: conversation {} not saved: {}", r.tab_id, row.error().message);
      }
    }
  }
  if (out.error) {
    // These texts point to a program that is no longer at its path, so its state is refreshed. The
    // break keeps it to one refresh when an error holds several markers.
    for (std::string_view marker : {"No such file", "ENOENT", "not found at"}) {
      if (out.error->find(marker) != std::string::npos) {
        co_await r.env->claude_refresh();
        break;
      }
    }
  }
}

void finish(const TurnRequest& r, const std::optional<std::string>& turn_error) {
  // Carries the load error out of the locked block, so the event at the end is sent after
  // generations_m is released.
  std::optional<std::string> unreadable;
  {
    std::lock_guard gen(r.maps->generations_m);
    // An outdated turn leaves the live message and the running entry as they are, since they may
    // belong to a newer turn.
    if (!is_current(*r.maps, r)) return;
    std::vector<Json> parts;
    {
      std::lock_guard lock(r.maps->live_m);
      auto it = r.maps->live_messages.find(r.tab_id);
      // The id check keeps this turn from taking the parts of another message in the same tab.
      if (it != r.maps->live_messages.end() && it->second.message_id == r.message_id) {
        parts = std::move(it->second.parts);
        r.maps->live_messages.erase(it);
      }
    }
    auto row = r.env->load_chat(r.tab_id);
    if (row) {
      Json msg = Json::object();
      msg["role"] = "assistant";
      msg["id"] = r.message_id;
      msg["at"] = now_stored_time();
      msg["parts"] = Json(parts);
      msg["done"] = true;
      msg["error"] = turn_error ? Json(*turn_error) : Json(nullptr);
      row->data.push_back(std::move(msg));
      r.env->save_chat(r.tab_id, row->data, std::nullopt, nullptr);
    } else {
      unreadable = row.error().message;
    }
    {
      std::lock_guard lock(r.maps->turns_m);
      auto it = r.maps->running_turns.find(r.tab_id);
      // Only this turn's own handle is removed. This also happens when the row could not be read,
      // or the tab would stay marked as running.
      if (it != r.maps->running_turns.end() && it->second == r.turn_handle)
        r.maps->running_turns.erase(it);
    }
  }
  // Saving over a row that could not be read would lose its earlier
  // messages; the turn's answer is given up instead, and said so.
  if (unreadable) {
    std::string text = tr("没能读取已保存的对话，这一轮的回答没有保存：",
                          "The stored conversation could not be read, so this answer was not "
                          "saved: ") +
                       *unreadable;
    agent_event_to_front_end(*r.maps, *r.env, r.tab_id, r.message_id, {TurnEvent::Error{text}});
  }
}

}  // namespace

Json round_body(const ApiEndpoint& endpoint, const std::vector<Json>& history,
                const std::string& system_prompt, const Json& tools) {
  Json body = Json::object();
  body["model"] = std::string(trim_space(endpoint.model));
  // The request needs a max_tokens value, so an endpoint without one gets 8192. A blank system
  // prompt and an empty tool list are left out of the body altogether.
  body["max_tokens"] = endpoint.max_tokens ? *endpoint.max_tokens : 8192u;
  body["messages"] = Json(history);
  body["stream"] = true;
  if (!trim_space(system_prompt).empty()) body["system"] = system_prompt;
  if (tools.is_array() && !tools.empty()) body["tools"] = tools;
  return body;
}

void add_user_turn(std::vector<Json>& history, const std::string& text,
                   const std::vector<Json>& attachments) {
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  // A history that already ends with a user message, such as tool results from a turn cut short,
  // is extended instead of getting a second user message in a row.
  if (!history.empty() && history.back().is_object() &&
      history.back().value("role", "") == "user") {
    Json& last = history.back();
    Json& content = last["content"];
    // Plain string content is first turned into a block: "hi" followed by "there" becomes an array
    // of two text blocks. Missing or odd content is replaced by the new block alone.
    if (content.is_string()) {
      Json old = Json::object();
      old["type"] = "text";
      old["text"] = content.get<std::string>();
      content = Json::array({std::move(old), std::move(block)});
    } else if (content.is_array()) {
      content.push_back(std::move(block));
    } else {
      content = Json::array({std::move(block)});
    }
  } else {
    Json msg = Json::object();
    msg["role"] = "user";
    msg["content"] = Json::array({std::move(block)});
    history.push_back(std::move(msg));
  }
  // The content is an array in all the cases above, so attachments can be appended, after the
  // text.
  Json& content = history.back()["content"];
  for (const auto& a : attachments) content.push_back(a);
}

// The files the turn wrote into its conversation folder, shown with the
// message (and stored with it) like any other part. They follow the turn's
// last event, before the answer is stored.
void report_output_files(const TurnRequest& r, std::chrono::system_clock::time_point started) {
  if (r.conversation_folder.empty()) return;
  for (auto& part : r.env->output_files(r.conversation_folder, started)) {
    {
      // The lock covers only the copy into the live message and is released before the event is
      // sent. The event goes out even when the live message is gone.
      std::lock_guard l(r.maps->live_m);
      auto it = r.maps->live_messages.find(r.tab_id);
      if (it != r.maps->live_messages.end() && it->second.message_id == r.message_id)
        it->second.parts.push_back(part);
    }
    Json payload = Json::object();
    payload["type"] = "file";
    payload["part"] = std::move(part);
    payload["tabId"] = r.tab_id;
    payload["messageId"] = r.message_id;
    r.env->emit_event("agent", std::move(payload));
  }
}

// The request is taken by value so that it lives in this coroutine's frame; the helpers hold
// references to it across their awaits.
Task<void> run_agent_turn(TurnRequest r) {
  // Taken before any work, so files written early in the turn count as its output.
  const auto started = std::chrono::system_clock::now();
  TurnSink sink{r.auth_identity, r.account_label, r.tab_id, r.message_id, r.maps, r.env};
  std::optional<std::string> turn_error;
  if (!r.claude_code_mode) {
    co_await api_mode(r, sink, turn_error);
  } else {
    co_await claude_mode(r, sink, turn_error);
  }
  // Must come before finish, which takes the parts out of the live message; a file reported later
  // would be missing from the stored answer.
  report_output_files(r, started);
  finish(r, turn_error);
}

}  // namespace rz::agent
