// The bridge's commands: rpc and the event operations.
#include "desktop/window/bridge.h"

#include <spdlog/spdlog.h>

#include "desktop/config/app_config.h"
#include "desktop/config/command_access.h"

namespace rz {

namespace {

// Turns JSON text posted by the page into commands and sends JSON back through one callback.
// handle_message takes a message through parsing, call id, command name, origin check and argument
// shape, in that order, then either starts an rpc call on the executor or handles an event
// operation in place. Results leave through answer and events through deliver, both tagged with a
// generation, so a late result stays tied to the page that asked. The listener table is shared
// between threads and is touched only under m_, as is each increase of the generation.
std::string bad_args(std::string_view cmd, std::string_view key, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(cmd) +
         "`: " + std::string(why);
}

// Both parameters are taken by value so that they live in the coroutine frame, since nobody waits
// for this task once it is detached. The reply is called with the value, or with the error in its
// JSON form.
Task<void> rpc_task(Task<Result<Json>> call, std::function<void(bool, Json)> reply) {
  Result<Json> r = co_await std::move(call);
  if (r) {
    reply(true, std::move(*r));
  } else {
    reply(false, r.error().to_json());
  }
}

}  // namespace

void Bridge::page_changed() {
  std::lock_guard lock(m_);
  // Raised under the same lock as the clearing: a listen from the old page either registers before
  // this and is cleared, or sees the new number and registers nothing. Listener numbers are not
  // reset, so an old page's id cannot match a new listener.
  generation_.fetch_add(1);
  listeners_.clear();
}

std::size_t Bridge::listener_count(std::string_view event) const {
  std::lock_guard lock(m_);
  auto it = listeners_.find(event);
  return it == listeners_.end() ? 0 : it->second.size();
}

void Bridge::answer(std::uint64_t generation, const Json& id, bool ok, Json value) {
  Json out = Json::object();
  out["id"] = id;
  out["ok"] = ok;
  // An answer holds either a value or an error: call 7 succeeding with null gives
  // {"id":7,"ok":true,"value":null}.
  out[ok ? "value" : "error"] = std::move(value);
  send_(generation, std::move(out));
}

void Bridge::deliver(std::uint64_t generation, const std::string& event, const Json& payload) {
  std::vector<Listener> targets;
  {
    std::lock_guard lock(m_);
    if (generation != generation_.load()) return;
    // Copied so that sending happens without the lock. The mutex is not recursive, so a send
    // callback that asked for listener_count would otherwise deadlock. A listener removed after
    // the copy still gets this event.
    if (auto it = listeners_.find(event); it != listeners_.end()) targets = it->second;
  }
  for (const auto& l : targets) {
    Json inner = Json::object();
    inner["event"] = event;
    inner["id"] = l.id;
    inner["payload"] = payload;
    Json out = Json::object();
    out["callback"] = l.handler;
    out["payload"] = std::move(inner);
    send_(generation, std::move(out));
  }
}

void Bridge::deliver_core_event(const Json& event) { deliver(generation(), "core", event); }

void Bridge::handle_message(std::string_view window_label, std::string_view page_uri,
                            std::string_view message_text) {
  const std::uint64_t gen = generation();
  // An rpc message holds the call's parameters in args.params.
  static const std::vector<std::string> params_path{"args", "params"};
  std::vector<std::string> repeated;
  JsonParseFailure why;
  auto parsed = parse_json_noting_repeats(message_text, params_path, repeated, why);
  if (!parsed || !parsed->is_object()) {
    spdlog::info("bridge: a message that is not a JSON object was dropped");
    return;
  }
  Json& msg = *parsed;
  auto id_it = msg.find("id");
  // Without a usable id there is nothing to address an answer to, so the message is only logged.
  // Zero, negative, fractional and text ids all end here.
  if (id_it == msg.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() == 0) {
    spdlog::info("bridge: a message without a call id was dropped");
    return;
  }
  Json id = *id_it;
  auto cmd_it = msg.find("cmd");
  if (cmd_it == msg.end() || !cmd_it->is_string()) {
    answer(gen, id, false, "the message names no command");
    return;
  }
  std::string cmd = cmd_it->get<std::string>();

  // The origin check comes before anything else reads the arguments.
  if (!command_allowed(window_label, page_origin_kind(page_uri), cmd)) {
    spdlog::info("bridge: refused {} from a page outside the front end", cmd);
    answer(gen, id, false, command_refused_text(cmd));
    return;
  }

  Json args = Json::object();
  // Absent and null arguments both leave an empty object, so the lookups below have an object to
  // search in either case.
  if (auto it = msg.find("args"); it != msg.end() && !it->is_null()) {
    if (!it->is_object()) {
      answer(gen, id, false, "the arguments of `" + cmd + "` are not an object");
      return;
    }
    args = std::move(*it);
  }

  if (cmd == kRpcCommand) {
    auto method = args.find("method");
    if (method == args.end() || !method->is_string()) {
      answer(gen, id, false, bad_args(cmd, "method", "expected a text"));
      return;
    }
    // Absent params stay an empty optional, while an explicit null is passed on as a JSON null.
    std::optional<Json> params;
    if (auto p = args.find("params"); p != args.end()) params = std::move(*p);
    // A call in progress does not keep the bridge alive; if the bridge is gone when the call ends,
    // the reply does nothing.
    std::weak_ptr<Bridge> weak = weak_from_this();
    std::function<void(bool, Json)> reply = [weak, gen, id](bool ok, Json value) {
      if (auto self = weak.lock()) self->answer(gen, id, ok, std::move(value));
    };
    auto call =
        arriving_call(boot_, method->get<std::string>(), std::move(params), std::move(repeated));
    spawn_detached(executor_, rpc_task(std::move(call), std::move(reply)), "rpc call");
    return;
  }

  if (cmd == "event:listen") {
    auto event = args.find("event");
    auto handler = args.find("handler");
    if (event == args.end() || !event->is_string()) {
      answer(gen, id, false, bad_args(cmd, "event", "expected a text"));
      return;
    }
    if (handler == args.end() || !handler->is_number_integer()) {
      answer(gen, id, false, bad_args(cmd, "handler", "expected a callback id"));
      return;
    }
    std::uint64_t listener = 0;
    {
      std::lock_guard lock(m_);
      // The page may have changed since the generation was read. Without this check under the
      // lock, the old page's callback would enter the new page's table. Nothing is answered, as
      // the asking page is gone.
      if (gen != generation_.load()) return;
      listener = next_listener_++;
      listeners_[event->get<std::string>()].push_back({listener, handler->get<std::int64_t>()});
    }
    // The page passes this number back as eventId to stop listening.
    answer(gen, id, true, listener);
    return;
  }

  if (cmd == "event:unlisten") {
    auto event = args.find("event");
    auto listener = args.find("eventId");
    // Malformed arguments, an unknown event and an unknown number all count as nothing to remove.
    // The answer is still success, so an unlisten can be repeated.
    if (event != args.end() && event->is_string() && listener != args.end() &&
        listener->is_number_unsigned()) {
      std::lock_guard lock(m_);
      auto it = listeners_.find(event->get<std::string>());
      if (it != listeners_.end()) {
        std::erase_if(it->second,
                      [&](const Listener& l) { return l.id == listener->get<std::uint64_t>(); });
      }
    }
    answer(gen, id, true, nullptr);
    return;
  }

  if (cmd == "event:emit" || cmd == "event:emit_to") {
    auto event = args.find("event");
    if (event == args.end() || !event->is_string()) {
      answer(gen, id, false, bad_args(cmd, "event", "expected a text"));
      return;
    }
    bool to_us = true;
    if (cmd == "event:emit_to") {
      auto target = args.find("target");
      // A missing target, or one other than the main window's label, means that no listener gets
      // the event, yet the call still succeeds.
      to_us = target != args.end() && target->is_string() && *target == kMainWindowLabel;
    }
    Json payload = nullptr;
    if (auto p = args.find("payload"); p != args.end()) payload = *p;
    // Comes before the answer, so the listeners' messages are handed to send_ ahead of the
    // emitter's own result.
    if (to_us) deliver(gen, event->get<std::string>(), payload);
    answer(gen, id, true, nullptr);
    return;
  }

  // Granted to the page by the access list, but this shell has no such
  // operation.
  answer(gen, id, false, "Command " + cmd + " is not available in this shell");
}

}  // namespace rz
