/*
 * Carries a turn's events to the front end and folds them into the tab's stored live message on
 * the way. TurnSummary notes the outcome and passes the event to TurnSink, which may reword an
 * error before agent_event_to_front_end updates the live parts and emits the payload. As the
 * summary looks first, it keeps the raw error text while the front end gets the friendly one. Live
 * messages are shared between callers and touched under live_m.
 */
#include "agent/events.h"

#include "agent/session.h"
#include "base/lang.h"

namespace rz::agent {

AgentMaps::AgentMaps() = default;
AgentMaps::~AgentMaps() = default;

namespace {

void append_text_part(std::vector<Json>& parts, const char* type, const std::string& delta) {
  // Only the last part can grow, which preserves the order of the stream: text "He", text "llo",
  // thinking "x", text "y" end as three parts, "Hello", "x" and "y".
  if (!parts.empty() && parts.back().is_object() && parts.back().value("type", "") == type) {
    Json& last = parts.back();
    std::string prev = last.contains("text") && last["text"].is_string()
                           ? last["text"].get<std::string>()
                           : std::string();
    last["text"] = prev + delta;
    return;
  }
  Json p = Json::object();
  p["type"] = type;
  p["text"] = delta;
  parts.push_back(std::move(p));
}

// Done and Error match no branch and leave the parts as they are.
void update_live(LiveMessage& live, const TurnEvent& event) {
  auto& parts = live.parts;
  if (auto* t = event.as<TurnEvent::Text>()) {
    append_text_part(parts, "text", t->delta);
  } else if (auto* th = event.as<TurnEvent::Thinking>()) {
    append_text_part(parts, "thinking", th->delta);
  } else if (auto* s = event.as<TurnEvent::ToolStart>()) {
    Json p = Json::object();
    p["type"] = "tool";
    p["id"] = s->id;
    p["name"] = s->name;
    p["input"] = s->input;
    p["running"] = true;
    parts.push_back(std::move(p));
  } else if (auto* e = event.as<TurnEvent::ToolEnd>()) {
    for (auto& p : parts) {
      // The id pairs an end with its start, as other parts may have been added in between. An end
      // whose id is unknown changes nothing.
      if (p.is_object() && p.value("type", "") == "tool" && p.contains("id") && p["id"] == e->id) {
        p["running"] = false;
        p["ok"] = e->ok;
        p["summary"] = e->summary;
        p["output"] = e->output;
        p["elapsedMs"] = e->elapsed_ms;
        break;
      }
    }
  }
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> markers) {
  for (auto m : markers)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

std::string with_label(std::string t, std::string_view label) {
  // Translated sentences place the label differently, so each marks its spot with {}. Only the
  // first mark is replaced, and text without one is returned as it came.
  auto at = t.find("{}");
  if (at != std::string::npos) t.replace(at, 2, label);
  return t;
}

}  // namespace

std::optional<Json> event_payload(const TurnEvent& event) {
  Json p = Json::object();
  if (auto* t = event.as<TurnEvent::Text>()) {
    p["type"] = "text";
    p["delta"] = t->delta;
  } else if (auto* th = event.as<TurnEvent::Thinking>()) {
    p["type"] = "thinking";
    p["delta"] = th->delta;
  } else if (auto* s = event.as<TurnEvent::ToolStart>()) {
    p["type"] = "tool_start";
    p["id"] = s->id;
    p["name"] = s->name;
    p["input"] = s->input;
  } else if (auto* e = event.as<TurnEvent::ToolEnd>()) {
    p["type"] = "tool_end";
    p["id"] = e->id;
    p["name"] = e->name;
    p["ok"] = e->ok;
    p["summary"] = e->summary;
    p["output"] = e->output;
    p["elapsedMs"] = e->elapsed_ms;
  } else if (auto* d = event.as<TurnEvent::Done>()) {
    p["type"] = "done";
    p["stopReason"] = d->stop_reason;
    p["usage"] = usage_json(d->usage);
  } else if (auto* er = event.as<TurnEvent::Error>()) {
    p["type"] = "error";
    p["message"] = er->message;
  } else {
    // An event with no front-end form is not sent, though update_live has already seen it by then.
    return std::nullopt;
  }
  return p;
}

void agent_event_to_front_end(AgentMaps& maps, TurnEnv& env, const std::string& tab_id,
                              const std::string& message_id, const TurnEvent& event) {
  {
    std::lock_guard lock(maps.live_m);
    // A tab without a live message is no error: the event is still emitted. The lock's scope
    // closes before that, so live_m is not held during emit_event.
    auto it = maps.live_messages.find(tab_id);
    if (it != maps.live_messages.end()) update_live(it->second, event);
  }
  auto payload = event_payload(event);
  if (!payload) return;
  (*payload)["tabId"] = tab_id;
  (*payload)["messageId"] = message_id;
  env.emit_event("agent", std::move(*payload));
}

std::optional<std::string> claude_code_error_message(std::string_view text,
                                                     std::string_view auth_identity,
                                                     std::string_view label) {
  std::string lower;
  lower.reserve(text.size());
  // Lowers ASCII letters only ('A' is 65, 'a' is 97) and leaves the bytes of UTF-8 characters
  // alone. The markers below must therefore be written in lower case.
  for (char c : text) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  // Tested before the sign-in markers, so a text matching both lists is reported as a missing
  // program.
  if (contains_any(lower, {"enoent", "no such file or directory", "cannot find the file"})) {
    return tr("这台电脑上没有找到 Claude Code。请安装它，或者在 设置 → 模型 里指定它的路径。",
              "Claude Code wasn't found on this computer. Install it, or set its path in "
              "Settings → Models.");
  }
  if (contains_any(lower, {"401", "403", "authentication", "invalid api key", "invalid bearer",
                           "oauth", "please run /login", "not logged in", "unauthorized",
                           "token has expired", "revoked"})) {
    // The prefix of the identity decides what the user is told to mend: a named account's sign-in,
    // a key for some endpoint, or, for any other identity, the program's own login.
    if (auth_identity.starts_with("config:")) {
      return with_label(tr("Claude 账号「{}」还没登录：在模型菜单或 设置 → 模型 里点「登录」",
                           "{}'s Claude account isn't signed in — Sign in from the model menu "
                           "or Settings → Models"),
                        label);
    }
    if (auth_identity.starts_with("url:") || auth_identity.starts_with("direct:")) {
      return with_label(tr("{} 拒绝了这个 key：到 设置 → 模型 里检查一下",
                           "{} refused the key — check it in Settings → Models"),
                        label);
    }
    return tr("Claude Code 还没登录。在终端运行 `claude`，输入 /login 登录，或者换一个模型。",
              "Claude Code isn't signed in. Run `claude` in Terminal and type /login — or pick "
              "another model.");
  }
  // No marker matched; TurnSink::emit then sends the original message.
  return std::nullopt;
}

void TurnSink::emit(TurnEvent event) const {
  if (auto* e = event.as<TurnEvent::Error>()) {
    if (auto friendly = claude_code_error_message(e->message, auth_identity, account_label))
      e->message = std::move(*friendly);
  }
  agent_event_to_front_end(*maps, *env, tab_id, message_id, event);
}

void TurnSummary::emit(const TurnSink& sink, TurnEvent event) {
  // Both fields are copied before the event is moved into the sink, which is also where an error
  // may be reworded.
  if (auto* d = event.as<TurnEvent::Done>()) stop_reason = d->stop_reason;
  if (auto* e = event.as<TurnEvent::Error>()) error = e->message;
  sink.emit(std::move(event));
}

// A stop ends the turn with Done rather than Error, carrying the usage counted so far. It goes
// straight to the sink, as the summary's own fields are set here.
void TurnSummary::emit_cancelled(const TurnSink& sink) {
  cancelled = true;
  stop_reason = "cancelled";
  sink.emit({TurnEvent::Done{usage, "cancelled"}});
}

}  // namespace rz::agent
