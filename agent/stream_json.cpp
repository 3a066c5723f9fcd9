/*
 * Translates the output lines of the Claude Code program into turn events. cli_event parses one
 * line and hands it to the function for its record type, which adds events and updates the
 * ClaudeStreamState that lasts for the whole exchange. That state links the records: ids of
 * streamed messages keep text from being sent twice, and started and finished tool ids pair each
 * tool's start with its end. Result records produce no event; they fill state.result, which the
 * caller reads to close the turn.
 */
#include "agent/stream_json.h"

#include <spdlog/spdlog.h>

#include "agent/error.h"
#include "agent/summary.h"
#include "base/text.h"

namespace rz::agent {

namespace {

using Clock = std::chrono::steady_clock;

// Despite the name, the answer is an empty string when there is no such text.
std::string nonempty_or(const Json& obj, std::string_view key) {
  auto s = text_member(obj, key);
  return s ? *s : std::string();
}

void user_record(ClaudeStreamState& st, const Json& v, std::vector<TurnEvent>& out) {
  const Json* msg = member(v, "message");
  const Json* content = msg ? member(*msg, "content") : nullptr;
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    if (!block.is_object() || text_member(block, "type") != "tool_result") continue;
    std::string id = nonempty_or(block, "tool_use_id");
    // A result that comes again for the same tool is skipped, so a tool ends once.
    if (id.empty() || st.finished_tool_ids.contains(id)) continue;
    std::string name;
    // A result whose start was never seen gets an empty name and a duration of about zero.
    auto started = Clock::now();
    if (auto it = st.started_tools.find(id); it != st.started_tools.end()) {
      name = it->second.first;
      started = it->second.second;
    }
    const Json* err = member(block, "is_error");
    // Only a literal true marks a failure; a missing or non-boolean is_error counts as success.
    bool ok = !(err && err->is_boolean() && err->get<bool>());
    const Json* c = member(block, "content");
    Json output = tool_result_value(c ? *c : Json());
    std::string summary = tool_end_summary(name, output, ok);
    st.finished_tool_ids.insert(id);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    out.push_back(
        {TurnEvent::ToolEnd{id, name, std::move(summary), std::move(output),
                            static_cast<std::uint64_t>(std::max<long long>(0, ms.count())), ok}});
  }
}

// The init record sets the session id even over an earlier one, but SessionStarted goes out once
// per state. A failed or unauthorized status of our own MCP server is noted and ends the caller's
// read loop; other servers are ignored.
void system_record(ClaudeStreamState& st, const Json& v, std::vector<TurnEvent>& out) {
  if (text_member(v, "subtype") != "init") return;
  if (auto sid = text_member(v, "session_id")) {
    st.session_id = *sid;
    if (!st.session_announced) {
      st.session_announced = true;
      out.push_back({TurnEvent::SessionStarted{*sid}});
    }
  }
  const Json* servers = member(v, "mcp_servers");
  if (!servers || !servers->is_array()) return;
  for (const auto& s : *servers) {
    if (!s.is_object() || text_member(s, "name") != st.mcp_server_name) continue;
    auto status = text_member(s, "status");
    if (status && (*status == "needs-auth" || *status == "needs_auth" || *status == "failed"))
      st.mcp_failure_status = *status;
  }
}

void result_record(ClaudeStreamState& st, const Json& v) {
  ClaudeResult r;
  const Json* u = member(v, "usage");
  r.usage = read_usage(u ? *u : Json());
  // The figures since the last result win over total_cost_usd when both are there. With neither,
  // the cost stays as read_usage left it.
  if (const Json* m = member(v, "model_usage_since_last_result"); m && m->is_object()) {
    r.usage.cost_usd = sum_cost_usd(*m);
  } else if (const Json* t = member(v, "total_cost_usd"); t && t->is_number()) {
    r.usage.cost_usd = t->get<double>();
  }
  if (const Json* e = member(v, "errors"); e && e->is_array()) {
    for (const auto& x : *e)
      r.errors.push_back(x.is_string() ? x.get<std::string>() : value_error_text(x));
  }
  r.subtype = nonempty_or(v, "subtype");
  const Json* ie = member(v, "is_error");
  r.is_error = ie && ie->is_boolean() && ie->get<bool>();
  r.result = text_member(v, "result");
  r.stop_reason = text_member(v, "stop_reason");
  r.session_id = text_member(v, "session_id");
  st.result = std::move(r);
}

void assistant_record(ClaudeStreamState& st, const Json& v, std::vector<TurnEvent>& out) {
  const Json* msg = member(v, "message");
  if (!msg || !msg->is_object()) return;
  auto mid = text_member(*msg, "id");
  // The text of a streamed message has already gone out as deltas, so its text and thinking blocks
  // are skipped below. This relies on message_start coming before the whole record.
  bool streamed = mid && st.streamed_message_ids.contains(*mid);
  const Json* content = member(*msg, "content");
  if (!content || !content->is_array()) return;
  for (const auto& block : *content) {
    if (!block.is_object()) continue;
    auto type = text_member(block, "type");
    if (!type) continue;
    if (*type == "text") {
      auto t = text_member(block, "text");
      if (!streamed && t && !t->empty()) {
        st.answer_text += *t;
        out.push_back({TurnEvent::Text{*t}});
      }
    } else if (*type == "thinking") {
      auto t = text_member(block, "thinking");
      if (!streamed && t && !t->empty()) out.push_back({TurnEvent::Thinking{*t}});
    } else if (*type == "tool_use" || *type == "server_tool_use") {
      auto id = text_member(block, "id");
      // Tool starts are taken from whole records even for streamed messages, since stream_record
      // ignores tool blocks. The check on started_tools keeps a repeated block from starting the
      // tool twice.
      if (!id || id->empty() || st.started_tools.contains(*id)) continue;
      std::string name = tool_display_name(nonempty_or(block, "name"));
      const Json* in = member(block, "input");
      Json input = in ? *in : Json::object();
      st.started_tools.emplace(*id, std::make_pair(name, Clock::now()));
      out.push_back({TurnEvent::ToolStart{*id, std::move(name), std::move(input)}});
    }
  }
}

// Only text adds to answer_text; thinking is sent but is not part of the answer. The id from
// message_start is what lets assistant_record recognise the message later.
void stream_record(ClaudeStreamState& st, const Json& v, std::vector<TurnEvent>& out) {
  const Json* ev = member(v, "event");
  if (!ev || !ev->is_object()) return;
  auto type = text_member(*ev, "type");
  if (type == "content_block_delta") {
    const Json* d = member(*ev, "delta");
    if (!d || !d->is_object()) return;
    auto dt = text_member(*d, "type");
    if (dt == "thinking_delta") {
      auto t = text_member(*d, "thinking");
      if (t && !t->empty()) out.push_back({TurnEvent::Thinking{*t}});
    } else if (dt == "text_delta") {
      auto t = text_member(*d, "text");
      if (t && !t->empty()) {
        st.answer_text += *t;
        out.push_back({TurnEvent::Text{*t}});
      }
    }
  } else if (type == "message_start") {
    const Json* m = member(*ev, "message");
    if (auto id = m ? text_member(*m, "id") : std::nullopt) st.streamed_message_ids.insert(*id);
  }
}

}  // namespace

// A line that is blank, not JSON or not an object gives no events and does not fail the turn; the
// same goes for record types not named below.
std::vector<TurnEvent> cli_event(ClaudeStreamState& state, std::string_view line) {
  std::vector<TurnEvent> out;
  auto text = trim_space(line);
  if (text.empty()) return out;
  auto value = parse_json(text);
  if (!value) {
    spdlog::debug("claude: non-JSON line: {}", ellipsize(text, 200));
    return out;
  }
  if (!value->is_object()) return out;
  // A record with a parent belongs to work inside a tool call, so its text and tools stay out of
  // the turn.
  if (const Json* p = member(*value, "parent_tool_use_id"); p && !p->is_null()) return out;
  // Only fills an empty slot, so a later record cannot replace an id already known.
  if (auto sid = text_member(*value, "session_id"); sid && !sid->empty() && !state.session_id)
    state.session_id = *sid;
  auto type = text_member(*value, "type");
  if (!type) return out;
  if (*type == "user") {
    user_record(state, *value, out);
  } else if (*type == "system") {
    system_record(state, *value, out);
  } else if (*type == "result") {
    result_record(state, *value);
  } else if (*type == "assistant") {
    assistant_record(state, *value, out);
  } else if (*type == "stream_event") {
    stream_record(state, *value, out);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> unfinished_tools(const ClaudeStreamState& state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, tool] : state.started_tools)
    if (!state.finished_tool_ids.contains(id)) out.emplace_back(id, tool.first);
  return out;
}

// {"a": {"costUSD": 0.02}, "b": {"costUSD": 0.03}} gives 0.05; an entry without a numeric costUSD
// adds nothing.
double sum_cost_usd(const Json& object) {
  double sum = 0;
  if (!object.is_object()) return sum;
  for (const auto& [k, v] : object.items()) {
    const Json* c = member(v, "costUSD");
    if (c && c->is_number()) sum += c->get<double>();
  }
  return sum;
}

// Brings a tool's content into one JSON value. Booleans, numbers and objects pass as they are; the
// texts of an array are joined with line feeds, and null becomes an empty string.
Json tool_result_value(const Json& content) {
  if (content.is_boolean() || content.is_number() || content.is_object()) return content;
  std::string text;
  if (content.is_string()) {
    text = content.get<std::string>();
  } else if (content.is_array()) {
    bool first = true;
    for (const auto& el : content) {
      if (auto t = block_text(el)) {
        if (!first) text += '\n';
        text += *t;
        first = false;
      }
    }
  }
  auto trimmed = trim_space(text);
  // Text is parsed only if it starts like an object or array: "{\"a\":1}" becomes an object, while
  // "42" stays a string. If parsing fails, the untrimmed text is returned.
  if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
    if (auto v = parse_json(trimmed)) return *v;
  }
  return text;
}

// "mcp__tlm__read" becomes "read". At most one prefix is removed, and other names stay whole.
std::string tool_display_name(std::string_view name) {
  for (std::string_view prefix :
       {std::string_view("mcp__tlm__"), std::string_view("mcp__rozuzover__")}) {
    if (name.size() >= prefix.size() && name.starts_with(prefix))
      return std::string(name.substr(prefix.size()));
  }
  return std::string(name);
}

// Takes the first source that has something to say: the result text, then the errors joined as "a;
// b", then the subtype.
std::string result_error_text(const ClaudeResult& result) {
  if (result.result) {
    auto t = trim_space(*result.result);
    if (!t.empty()) return std::string(t);
  }
  if (!result.errors.empty()) {
    std::string out;
    for (std::size_t i = 0; i < result.errors.size(); ++i) {
      if (i) out += "; ";
      out += result.errors[i];
    }
    return out;
  }
  return "claude reported an error (" + result.subtype + ")";
}

// The user's text is always the first block, even when empty, and the attachments follow in their
// given order.
Json cli_text_content(std::string_view text, const std::vector<Json>& blocks) {
  Json out = Json::array();
  Json first = Json::object();
  first["type"] = "text";
  first["text"] = std::string(text);
  out.push_back(std::move(first));
  for (const auto& b : blocks) out.push_back(b);
  return out;
}

}  // namespace rz::agent
