/*
 * Turns the messages of one POST into responses, each message passing through mcp_dispatch.
 * Sessions for initialize requests are created beforehand and matched to messages by index. Tool
 * calls are also entered in the shared in-flight table under principal, session and id, which is
 * how a cancel notification from another POST reaches the running task. A malformed request or
 * unknown tool becomes a JSON-RPC error, while a tool that ran and failed becomes a normal result
 * flagged as an error.
 */
#include "core/mcp/rpc.h"

#include <stdexcept>

#include "base/json_text.h"
#include "core/mcp/catalogue.h"
#include "core/mcp/request_checks.h"
#include "core/runtime/version.h"

namespace rz {
namespace {

// The first entry is also the fallback offered to a client that asks for a version not in this
// list.
constexpr const char* kVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// An empty response means the message is answered with nothing, as for notifications; session_id
// is set by initialize alone.
struct MessageResult {
  std::optional<Json> response;
  std::optional<std::string> session_id;
};
// A message's result as its task answers it: a join hands over the
// pointer, never a copy of an answer that may carry a large result.
using SharedMessageResult = std::shared_ptr<MessageResult>;

// A request for "2024-11-05" is answered with that version; "2023-01-01", a non-string or missing
// params gets "2025-06-18".
Json initialize_result(const Json& params) {
  std::string version = kVersions[0];
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      for (const char* v : kVersions) {
        if (it->get_ref<const std::string&>() == v) version = v;
      }
    }
  }
  Json out = Json::object();
  out["protocolVersion"] = version;
  out["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
  Json info = Json::object();
  info["name"] = "tlm";
  info["title"] = "Rozuzover";
  info["version"] = std::string(kAppVersion);
  out["serverInfo"] = std::move(info);
  out["instructions"] = std::string(kServerInstructions);
  return out;
}

// id and params are references into the caller's coroutine frame. That holds because mcp_dispatch
// awaits this task at once; a detached start would leave them dangling.
Task<Json> tools_call(const Json& id, const Json& params, McpPrincipal principal, McpStatePtr state,
                      std::shared_ptr<GiveUpAnswer> give_up,
                      std::shared_ptr<AfterAnswer> after_answer) {
  // The contains test must come first: params is const, and indexing a const object by a missing
  // key is undefined.
  if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
    co_return jsonrpc_error(id, -32602, "Invalid params: missing tool name");
  }
  std::string name = params["name"].get<std::string>();
  // Has to stay above call_tool, which takes the principal by move.
  if (!state->host->offers_tool(principal, name))
    co_return jsonrpc_error(id, -32602, "Unknown tool: " + name);
  Json args = Json::object();
  // Missing or null arguments become an empty object; any other value is passed on as it is.
  if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) args = *it;
  auto outcome = co_await state->host->call_tool(std::move(principal), name, std::move(args),
                                                 std::move(give_up), std::move(after_answer));
  // Both outcomes are JSON-RPC results. A failure differs by its isError flag, so the client reads
  // it as the tool's output and not as a protocol error.
  if (outcome) co_return jsonrpc_result(id, mcp_tool_result(std::move(*outcome), false));
  co_return mcp_tool_failure(id, outcome.error());
}

// Asks for what mcp_dispatch demands before it reaches initialize. If this test were looser, a
// session would be created for a message that is then refused.
bool is_initialize_request(const Json& m) {
  if (!m.is_object() || !m.contains("id")) return false;
  auto method = m.find("method");
  auto jsonrpc = m.find("jsonrpc");
  return method != m.end() && *method == "initialize" && jsonrpc != m.end() && *jsonrpc == "2.0";
}

// The jsonrpc member is not looked at, so a call with a wrong version is still entered in the
// table before mcp_dispatch refuses it. Callers rely on the id being present.
bool is_tool_call(const Json& m) {
  if (!m.is_object() || !m.contains("id")) return false;
  auto method = m.find("method");
  return method != m.end() && *method == "tools/call";
}

// `session` is the id created for this very message, if any; `post_session` is the one the POST
// named and serves only to find the call to cancel.
Task<SharedMessageResult> mcp_dispatch(Json message, std::optional<std::string> session,
                                       std::optional<std::string> post_session,
                                       McpPrincipal principal, McpStatePtr state,
                                       std::shared_ptr<GiveUpAnswer> give_up,
                                       std::shared_ptr<AfterAnswer> after_answer) {
  auto shared = std::make_shared<MessageResult>();
  MessageResult& out = *shared;
  if (!message.is_object()) {
    out.response = jsonrpc_error(nullptr, -32600, "Invalid Request");
    co_return shared;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    // An object without a method but with a result or error is a client's response and gets no
    // reply. Something like {"id":5} is refused under its own id.
    if (message.contains("result") || message.contains("error")) co_return shared;
    Json id = message.contains("id") ? message["id"] : Json(nullptr);
    out.response = jsonrpc_error(std::move(id), -32600, "Invalid Request");
    co_return shared;
  }
  // No id means a notification, which is never answered, even when its method is unknown. An id
  // that is present but null still counts as a request.
  if (!message.contains("id")) {
    if (*method == "notifications/cancelled") {
      const Json* params = message.contains("params") ? &message["params"] : nullptr;
      if (params && params->is_object() && params->contains("requestId")) {
        // The key is built from the sender's own principal and session, so a notification can only
        // stop calls made under the same two.
        state->in_flight.cancel(
            McpInFlight::key(principal.id, post_session, (*params)["requestId"]));
      }
    }
    co_return shared;
  }
  Json id = message["id"];
  // Checked after the notification branch, so a wrong version in a message without an id stays
  // silent.
  auto jsonrpc = message.find("jsonrpc");
  if (jsonrpc == message.end() || !jsonrpc->is_string() || *jsonrpc != "2.0") {
    out.response = jsonrpc_error(id, -32600, "Invalid Request: jsonrpc must be \"2.0\"");
    co_return shared;
  }
  Json params = message.contains("params") ? message["params"] : Json(nullptr);
  // Refers into `message`, which therefore must not be moved or changed while name is in use.
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "ping") {
    out.response = jsonrpc_result(id, Json::object());
  } else if (name == "initialize") {
    // Entered before the answer is built, so the session exists even when
    // the client never reads the answer.
    out.session_id = session ? std::move(*session) : state->sessions.create();
    out.response = jsonrpc_result(id, initialize_result(params));
  } else if (name == "tools/list") {
    Json result = Json::object();
    result["tools"] = mcp_tool_list_json(state->host->list_tools(principal));
    out.response = jsonrpc_result(id, std::move(result));
  } else if (name == "tools/call") {
    // The only branch that suspends. The principal can be moved because nothing below reads it.
    out.response = co_await tools_call(id, params, std::move(principal), state, std::move(give_up),
                                       std::move(after_answer));
  } else {
    out.response = jsonrpc_error(id, -32601, "Method not found: " + name);
  }
  co_return shared;
}

}  // namespace

// A string output becomes the text as it stands; any other value is written out as JSON text.
Json mcp_tool_result(Json output, bool is_error) {
  Json item = Json::object();
  item["type"] = "text";
  // Rows that ride as text are escaped into the item's string as they are
  // written, never first copied into a string of their own.
  item["text"] = output.is_string() ? output : text_as_string(output);
  Json out = Json::object();
  // Room for every member first: a member added to a full object has the
  // ones before it copied, and the text may be large.
  out.get_ref<Json::object_t&>().reserve(3);
  out["content"] = Json::array({std::move(item)});
  out["isError"] = is_error;
  // Moves output away, so it must follow the text above, which is made from the same value. Arrays
  // and strings get the text item alone.
  if (output.is_object()) out["structuredContent"] = std::move(output);
  return out;
}

Json mcp_tool_failure(const Json& id, const RpcError& error) {
  return jsonrpc_result(id, mcp_tool_result(rpc_error_to_json(error), true));
}

// The messages ping, initialize, tools/call give {none, new id, none}; the empty slots keep the
// indexes aligned with the messages.
std::vector<std::optional<std::string>> create_batch_sessions(const std::vector<Json>& messages,
                                                              McpState& state) {
  std::vector<std::optional<std::string>> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (is_initialize_request(m)) {
      out.emplace_back(state.sessions.create());
    } else {
      out.emplace_back();
    }
  }
  return out;
}

Task<DispatchResult> mcp_dispatch_batch(std::vector<Json> messages,
                                        std::vector<std::optional<std::string>> sessions,
                                        std::optional<std::string> post_session,
                                        McpPrincipal principal, McpStatePtr state,
                                        std::shared_ptr<BatchAbort> self,
                                        std::vector<std::shared_ptr<GiveUpAnswer>> give_ups,
                                        std::shared_ptr<AfterAnswer> after_answer) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<JoinHandle<SharedMessageResult>> running;
  running.reserve(messages.size());
  // Shorter lists, such as the default empty give_ups, are padded with empty entries so that
  // indexing by message below stays in range.
  sessions.resize(messages.size());
  give_ups.resize(messages.size());
  // A batch that is given up (its client went away) gives up its messages
  // too, and a tool call leaves the in-flight table when it ends: a write
  // still waiting for a person then ends as cancelled instead of running
  // for nobody.
  struct Cleanup {
    // A reference to a vector declared before this object, so it is still alive when the
    // destructor runs. The destructor also covers the throw further down and an abort of this
    // task.
    std::vector<JoinHandle<SharedMessageResult>>& running;
    McpInFlight& in_flight;
    std::vector<std::pair<std::string, std::uint64_t>> entered;
    ~Cleanup() {
      for (auto& h : running)
        if (!h.finished()) h.abort();
      for (const auto& [key, serial] : entered) in_flight.remove(key, serial);
    }
  } cleanup{running, state->in_flight, {}};
  // Must be called before the message is moved into its task, since the key is read from its id.
  auto tool_key = [&](const Json& m) -> std::optional<std::string> {
    if (!is_tool_call(m)) return std::nullopt;
    return McpInFlight::key(principal.id, post_session, m["id"]);
  };
  // The serial is kept beside the key so that the clean-up removes just the entry made here.
  auto enter = [&](std::string key, AbortHandle abort) {
    const std::uint64_t serial = state->in_flight.add(key, std::move(abort));
    cleanup.entered.emplace_back(std::move(key), serial);
  };
  // A lone tool call without `self` takes the spawning path below, where its own task supplies the
  // abort handle.
  if (messages.size() == 1 && (self || !is_tool_call(messages[0]))) {
    // One message: in this task, without a task of its own to start and
    // join (each a hand-over between threads). A tool call is entered in
    // the in-flight table with the abort of this task.
    if (auto key = tool_key(messages[0]))
      enter(std::move(*key), AbortHandle([self] { self->abort(); }));
    auto one =
        co_await mcp_dispatch(std::move(messages[0]), std::move(sessions[0]), post_session,
                              principal, state, std::move(give_ups[0]), std::move(after_answer));
    DispatchResult out;
    if (one->response) out.responses.push_back(std::move(*one->response));
    if (one->session_id) out.session_id = std::move(one->session_id);
    co_return out;
  }
  // Each message runs on its own, so that one tool call waiting for a
  // person's approval holds up none of the others.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::optional<std::string> key = tool_key(messages[i]);
    running.push_back(spawn(ex, mcp_dispatch(std::move(messages[i]), std::move(sessions[i]),
                                             post_session, principal, state, std::move(give_ups[i]),
                                             messages.size() == 1 ? after_answer : nullptr)));
    if (key) enter(std::move(*key), running.back().abort_handle());
  }
  DispatchResult out;
  // Joining in list order keeps the responses in message order whichever task ends first, and lets
  // the last initialize decide the session id.
  for (auto& handle : running) {
    auto r = co_await handle.join();
    // A request its client cancelled is answered with nothing.
    if (!r && r.error().kind == JoinError::Kind::cancelled) continue;
    // Any join error other than a cancel ends the whole batch; Cleanup then aborts the messages
    // still running.
    if (!r) throw std::runtime_error("mcp message task failed: " + r.error().text);
    MessageResult& done = **r;
    if (done.response) out.responses.push_back(std::move(*done.response));
    if (done.session_id) out.session_id = std::move(done.session_id);
  }
  co_return out;
}

// The lock settles the race with abort: if abort came first, asked_ is seen here and the new
// handle is aborted at once; otherwise abort finds the stored handle. The call is made after the
// lock is released.
void BatchAbort::set(AbortHandle handle) {
  bool asked;
  {
    std::lock_guard l(m_);
    handle_ = handle;
    asked = asked_;
  }
  if (asked) handle.abort();
}

void BatchAbort::abort() {
  AbortHandle handle;
  {
    std::lock_guard l(m_);
    asked_ = true;
    handle = handle_;
  }
  handle.abort();
}

// An absent session gives the same key as an empty one: for principal "p" both start with "p",
// then two newlines, then the id's text.
std::string McpInFlight::key(const std::string& principal,
                             const std::optional<std::string>& session, const Json& id) {
  return principal + '\n' + session.value_or("") + '\n' + to_text(id);
}

// A second call under a key in use replaces the entry, and the fresh serial tells the two apart.
std::uint64_t McpInFlight::add(std::string key, AbortHandle abort) {
  std::lock_guard l(m_);
  std::uint64_t serial = next_++;
  calls_[std::move(key)] = {serial, std::move(abort)};
  return serial;
}

// If serial 4 was replaced by serial 5 under the same key, the end of call 4 finds 5 here and
// leaves the newer entry in place.
void McpInFlight::remove(const std::string& key, std::uint64_t serial) {
  std::lock_guard l(m_);
  auto it = calls_.find(key);
  if (it != calls_.end() && it->second.first == serial) calls_.erase(it);
}

// A key that is not found, as when the call has already ended, is ignored. The entry itself stays
// until the batch's clean-up removes it.
void McpInFlight::cancel(const std::string& key) {
  AbortHandle abort;
  {
    std::lock_guard l(m_);
    auto it = calls_.find(key);
    if (it == calls_.end()) return;
    abort = it->second.second;
  }
  // Called with the lock released: the stopped batch's clean-up takes the same mutex in remove,
  // and would deadlock if abort ran it on this thread.
  abort.abort();
}

}  // namespace rz
