/*
 * Runs one turn of a tab's conversation in a Claude Code child process and keeps that child for
 * the next turn where it can. A turn takes the child out of the shared map, reuses it if its
 * launch fingerprint matches and it still runs, and otherwise spawns one. It then writes a user
 * record, turns the child's output lines into events with cli_event and passes them to the sink.
 * After a result record the child goes back into the map; otherwise it is killed and waited for.
 * The map is used only under sessions_m, and during a turn the child belongs to that turn alone.
 */
#include "agent/session.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "agent/error.h"
#include "agent/stream_json.h"
#include "agent/summary.h"
#include "base/lang.h"
#include "base/text.h"

namespace rz::agent {

namespace {

// The key in mcp.json and the allowed-tools entry both come from this name. tool_display_name in
// stream_json.cpp strips "mcp__tlm__" as a literal of its own, so a change here must be made there
// too, or tool names reach the front end with the prefix.
constexpr std::string_view kServerName = "tlm";
constexpr std::size_t kTailQuote = 600;

// Hashes the length before the bytes, so that the borders between fields count: "ab" then "c" and
// "a" then "bc" give different digests although the joined text is the same.
void feed(EVP_MD_CTX* ctx, std::string_view field) {
  unsigned char len[8];
  std::uint64_t n = field.size();
  // Big-endian: a size of 258 gives len[7] = 2, len[6] = 1 and zeros before them.
  for (int i = 7; i >= 0; --i) {
    len[i] = static_cast<unsigned char>(n & 0xff);
    n >>= 8;
  }
  EVP_DigestUpdate(ctx, len, sizeof len);
  EVP_DigestUpdate(ctx, field.data(), field.size());
}

// Quotes a string for the environment text of the fingerprint. Without the escapes, a value that
// holds a quote and a comma could read like two entries.
std::string dq(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Writes a whole file that only this user may read.
std::optional<std::string> write_private(const fs::path& path, std::string_view text) {
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_CLOEXEC keeps the descriptor out of a
  // child started meanwhile. The mode 0600 counts only when the file is created here, as it is in
  // a new turn folder.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::string(std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than it was given, so each round goes on from `done`. A call broken
  // off by a signal wrote nothing and is repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Read before close, which may overwrite errno.
      std::string why = std::strerror(errno);
      ::close(fd);
      return why;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::string tail_text(const ClaudeSession& s) {
  return s.stderr_tail ? captured_output_text(*s.stderr_tail) : std::string();
}

// Removes the turn folder on the early returns of spawn_claude_code. An empty path disarms it.
struct FolderGuard {
  fs::path path;
  ~FolderGuard() {
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

}  // namespace

// The child goes before its folder, so that it never runs on without its files. turn_folder is
// still empty if spawning failed before the hand-over; FolderGuard removes the folder in that
// case.
ClaudeSession::~ClaudeSession() {
  stdin_pipe.reset();
  stdout_lines.reset();
  child.reset();  // kills a child that still runs, and waits for it
  if (!turn_folder.empty()) {
    std::error_code ec;
    fs::remove_all(turn_folder, ec);
  }
}

// A setting that the child takes in only at its start belongs in this digest; left out, a kept
// child would go on with the old value after a change. An unset config_dir or settings hashes like
// an empty one.
std::string launch_fingerprint(const ClaudeLaunch& l) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  feed(ctx, l.program.string());
  feed(ctx, l.config_dir ? l.config_dir->string() : std::string());
  feed(ctx, l.model);
  feed(ctx, l.system_prompt);
  feed(ctx, l.mcp_address);
  feed(ctx, l.session_token);
  feed(ctx, l.working_folder.string());
  std::string args;
  // The separator keeps the arguments "a", "b" apart from the single argument "ab".
  for (std::size_t i = 0; i < l.extra_args.size(); ++i) {
    if (i) args += '\x1f';
    args += l.extra_args[i];
  }
  feed(ctx, args);
  feed(ctx, l.settings ? *l.settings : std::string());
  // Gives text such as [("A", "1"), ("B", "2")]. The order of the pairs counts, so the same pairs
  // in another order lead to a new child.
  std::string env = "[";
  for (std::size_t i = 0; i < l.env.size(); ++i) {
    if (i) env += ", ";
    env += "(" + dq(l.env[i].first) + ", " + dq(l.env[i].second) + ")";
  }
  env += "]";
  feed(ctx, env);
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), n));
}

std::vector<std::string> launch_arguments(const ClaudeLaunch& l, const fs::path& mcp_json,
                                          const std::optional<fs::path>& settings_json,
                                          const std::optional<fs::path>& system_md,
                                          const std::optional<std::string>& resume) {
  // A blank model counts as none and becomes "sonnet". The fingerprint takes the untrimmed text,
  // so adding a space to the model starts a new child although the argument stays the same.
  auto model = trim_space(l.model);
  // --include-partial-messages brings the stream_event records from which stream_record takes text
  // as it is written. Without it, text would arrive only with the whole assistant records.
  std::vector<std::string> a = {"-p",
                                "--output-format",
                                "stream-json",
                                "--input-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--model",
                                model.empty() ? "sonnet" : std::string(model),
                                "--tools",
                                ""};
  if (settings_json) a.insert(a.end(), {"--settings", settings_json->string()});
  a.insert(a.end(), {"--mcp-config", mcp_json.string(), "--strict-mcp-config", "--allowedTools",
                     "mcp__" + std::string(kServerName), "--permission-prompts", "none",
                     "--disable-slash-commands"});
  if (system_md) a.insert(a.end(), {"--append-system-prompt-file", system_md->string()});
  if (resume) a.insert(a.end(), {"--resume", *resume});
  a.insert(a.end(), l.extra_args.begin(), l.extra_args.end());
  return a;
}

std::expected<std::unique_ptr<ClaudeSession>, std::string> spawn_claude_code(
    Executor ex, const ClaudeLaunch& l, const std::optional<std::string>& resume) {
  if (l.program.empty()) return std::unexpected(AgentError::cli_not_found().text());
  std::error_code ec;
  fs::create_directories(l.working_folder, ec);
  if (ec)
    return std::unexpected("cannot create working directory " + l.working_folder.string() + ": " +
                           ec.message());
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X in place, so the template is a writable string and afterwards holds
  // the folder's real name. An empty TMPDIR counts as unset.
  std::string tmpl =
      (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/rozuzover-agent-XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    return std::unexpected("cannot create temp dir: " + std::string(std::strerror(errno)));
  FolderGuard folder{tmpl};

  // Builds {"mcpServers": {"tlm": {"type": "http", "url": ..., "headers": {"Authorization":
  // "Bearer ..."}}}}. Passing it as a file keeps the token out of the child's argument list.
  Json mcp = Json::object();
  Json server = Json::object();
  server["type"] = "http";
  server["url"] = l.mcp_address;
  Json headers = Json::object();
  headers["Authorization"] = "Bearer " + l.session_token;
  server["headers"] = std::move(headers);
  Json servers = Json::object();
  servers[std::string(kServerName)] = std::move(server);
  mcp["mcpServers"] = std::move(servers);
  fs::path mcp_json = folder.path / "mcp.json";
  if (auto e = write_private(mcp_json, json_text(mcp)))
    return std::unexpected("cannot write MCP config: " + *e);
  std::optional<fs::path> system_md, settings_json;
  if (!trim_space(l.system_prompt).empty()) {
    system_md = folder.path / "system.md";
    if (auto e = write_private(*system_md, l.system_prompt))
      return std::unexpected("cannot write system prompt: " + *e);
  }
  if (l.settings) {
    settings_json = folder.path / "settings.json";
    if (auto e = write_private(*settings_json, *l.settings))
      return std::unexpected("cannot write settings: " + *e);
  }
  Command cmd = claude_command(ClaudeCli{l.program, l.config_dir});
  cmd.args = launch_arguments(l, mcp_json, settings_json, system_md, resume);
  for (const auto& [k, v] : l.env) cmd.set_env(k, v);
  cmd.cwd = l.working_folder;
  cmd.pipe_stdin = true;
  auto child = Child::start(ex, cmd);
  if (!child)
    return std::unexpected("cannot start claude: " + l.program.string() + ": " + child.error());

  auto s = std::make_unique<ClaudeSession>();
  s->stderr_tail = std::make_shared<OutputTail>();
  // Standard error is drained from the start, since a child whose error pipe is full would block
  // on its next write to it.
  if ((*child)->stderr_pipe)
    spawn_detached(ex, pump_tail(std::move((*child)->stderr_pipe), s->stderr_tail),
                   "claude stderr");
  s->stdin_pipe = std::move((*child)->stdin_pipe);
  auto out = std::move((*child)->stdout_pipe);
  s->child = std::move(*child);
  // On these returns `s` is destroyed before `folder`, which was declared earlier, so the child is
  // dead by the time its folder is removed.
  if (!s->stdin_pipe) return std::unexpected(std::string("claude stdin unavailable"));
  if (!out) return std::unexpected(std::string("claude stdout unavailable"));
  s->stdout_lines = std::make_shared<LineQueue>();
  spawn_detached(ex, pump_lines(std::move(out), s->stdout_lines), "claude stdout");
  s->fingerprint = launch_fingerprint(l);
  s->session_id = resume;
  s->turn_started = std::chrono::steady_clock::now();
  // Emptying the guard's path hands the folder to the session. If the path stayed, the guard would
  // delete the folder as this function returns.
  s->turn_folder = std::exchange(folder.path, fs::path());
  return s;
}

namespace {

// What an exchange shares with its caller. The caller sets `hold` to have Done and Error put into
// `held` instead of sent; the exchange sets `keep` if the child can serve another turn.
struct Exchange {
  std::vector<TurnEvent> held;
  bool hold = false;
  bool keep = false;
};

// One exchange of a turn (the user record and the lines it brings).
Task<void> exchange(ClaudeSession& s, const ClaudeLaunch& l, StopToken handle, const TurnSink& sink,
                    ClaudeTurnOutcome& out, Exchange& x) {
  using namespace asio::experimental::awaitable_operators;
  // Notes the stop reason and error in `out` even for a held event, because the caller reads
  // out.error to decide on a second try. Text and tool events are never held.
  auto send = [&](TurnEvent ev) {
    if (x.hold && (ev.as<TurnEvent::Done>() || ev.as<TurnEvent::Error>())) {
      if (auto* d = ev.as<TurnEvent::Done>()) out.stop_reason = d->stop_reason;
      if (auto* e = ev.as<TurnEvent::Error>()) out.error = e->message;
      x.held.push_back(std::move(ev));
      return;
    }
    if (auto* d = ev.as<TurnEvent::Done>()) out.stop_reason = d->stop_reason;
    if (auto* e = ev.as<TurnEvent::Error>()) out.error = e->message;
    sink.emit(std::move(ev));
  };
  x.keep = false;
  s.turn_started = std::chrono::steady_clock::now();
  Json record = Json::object();
  record["type"] = "user";
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = cli_text_content(l.user_text, l.attachments);
  record["message"] = std::move(message);
  record["parent_tool_use_id"] = nullptr;
  record["session_id"] = s.session_id ? *s.session_id : std::string();
  // The child reads one record per line, so the line feed completes the record.
  std::string line = json_text(record) + "\n";
  boost::system::error_code ec;
  // asio::buffer only refers to `line`, which therefore has to live until the write is done; as a
  // local of this coroutine it does. A failure lands in `ec` instead of being thrown.
  co_await asio::async_write(*s.stdin_pipe, asio::buffer(line),
                             asio::redirect_error(asio::use_awaitable, ec));
  // x.keep is still false here, so the caller kills the child. The outcome names no session to
  // resume.
  if (ec) {
    std::string tail = tail_text(s);
    std::string msg = "claude stopped: " + ec.message();
    if (!tail.empty()) msg += ": " + ellipsize(tail, kTailQuote);
    send({TurnEvent::Error{msg}});
    out.session_id.reset();
    co_return;
  }
  ClaudeStreamState st;
  bool cancelled = false, ended = false;
  // The stop wakes the wait for the next line; the line pump and this
  // watcher share the queue's waiters, so the wait sees whichever comes.
  auto q = s.stdout_lines;
  // The lambda captures nothing and takes its values as parameters, since a coroutine copies
  // parameters into its frame while captures stay in the lambda object, which may be gone when the
  // coroutine resumes.
  auto watch = [](StopToken h, std::shared_ptr<LineQueue> q) -> Task<void> {
    co_await h.stopped();
    q->wake();
  };
  auto watcher = spawn(co_await asio::this_coro::executor, watch(handle, q));
  auto ready = [h = handle](const LineQueue& lq) {
    return !lq.lines.empty() || lq.ended || h.stop_requested();
  };
  while (!st.result && !st.mcp_failure_status) {
    co_await detail::park_on(q, ready);
    std::optional<LineSplitter::Line> got;
    {
      // The stop is checked first, so lines still queued are not read after it. Lines are checked
      // before the end, so a child that wrote its result and then exited still has that result
      // read.
      std::lock_guard lock(q->m);
      if (handle.stop_requested()) {
        cancelled = true;
      } else if (!q->lines.empty()) {
        got = std::move(q->lines.front());
        q->lines.pop_front();
      } else {
        ended = true;
      }
    }
    if (cancelled || ended) break;
    // An over-long line is not read as a record; the turn goes on.
    if (got->overlong) {
      spdlog::debug("claude: output line over {} bytes skipped", kMaxLineBytes);
      continue;
    }
    for (auto& ev : cli_event(st, utf8_lossy(got->bytes))) {
      if (auto* ss = ev.as<TurnEvent::SessionStarted>()) {
        // An empty id never replaces one the conversation already has.
        if (!ss->session_id.empty()) s.session_id = ss->session_id;
        continue;
      }
      send(std::move(ev));
    }
  }
  // Without this the watcher would wait for the stop long after the exchange is over.
  watcher.abort();
  // Each started tool without a result gets an end marked as failed, so that the front end is not
  // left with a tool that seems to run on.
  for (auto& [id, name] : unfinished_tools(st)) {
    std::string summary = cancelled ? tr("已取消", "Cancelled") : tr("未完成", "Not finished");
    send({TurnEvent::ToolEnd{id, name, std::move(summary), nullptr, 0, false}});
  }
  out.text = st.answer_text;
  // cli_event can pick up an id from a record that brings no SessionStarted event; that id is
  // taken over here.
  if (st.session_id && !st.session_id->empty()) s.session_id = st.session_id;
  // One of these four branches sends the exchange's single closing event.
  if (cancelled) {
    send({TurnEvent::Done{Usage{}, "cancelled"}});
    out.cancelled = true;
  } else if (st.mcp_failure_status) {
    send({TurnEvent::Error{"Claude Code could not use the Rozuzover MCP server (status: " +
                           *st.mcp_failure_status + "). Check that MCP is running."}});
  } else if (st.result) {
    out.usage = st.result->usage;
    if (st.result->session_id && !st.result->session_id->empty())
      s.session_id = st.result->session_id;
    if (st.result->is_error) {
      send({TurnEvent::Error{result_error_text(*st.result)}});
    } else {
      // Falls back step by step: with no stop_reason and the subtype "success" the turn ends as
      // "success", and with neither as "end_turn".
      std::string stop = st.result->stop_reason        ? *st.result->stop_reason
                         : !st.result->subtype.empty() ? st.result->subtype
                                                       : std::string("end_turn");
      send({TurnEvent::Done{st.result->usage, stop}});
    }
  } else {
    std::string tail = tail_text(s);
    std::string msg = "claude exited without a result";
    if (!tail.empty()) msg += ": " + ellipsize(tail, kTailQuote);
    send({TurnEvent::Error{msg}});
  }
  out.session_id = s.session_id;
  // A result marked as an error still lets the child be kept. After a stop it may still be at work
  // on the old answer, whose lines would run into the next turn.
  x.keep = st.result.has_value() && !ended && !cancelled && !st.mcp_failure_status;
}

// Awaiting the exit lets other coroutines run meanwhile, which a wait inside the session's
// destructor cannot do. A null session is accepted and ignored.
Task<void> kill_and_wait(std::unique_ptr<ClaudeSession> s) {
  if (!s || !s->child) co_return;
  s->child->kill();
  co_await s->child->wait();
  s.reset();
}

}  // namespace

Task<ClaudeTurnOutcome> run_claude_code_session(ClaudeLaunch launch, StopToken handle,
                                                TurnSink sink, std::shared_ptr<AgentMaps> maps,
                                                std::string tab_id) {
  ClaudeTurnOutcome out;
  // Returns before the map is touched, so the tab's kept child stays for a later turn.
  if (handle.stop_requested()) {
    sink.emit({TurnEvent::Done{Usage{}, "cancelled"}});
    out.cancelled = true;
    co_return out;
  }
  auto ex = co_await asio::this_coro::executor;
  std::string fp = launch_fingerprint(launch);
  std::unique_ptr<ClaudeSession> session;
  {
    // The lock covers only the hand-over, so turns of other tabs need not wait for this one. Once
    // out of the map, the child cannot be closed by the idle sweep while it is in use.
    auto guard = co_await maps->sessions_m->lock();
    if (auto it = maps->claude_sessions.find(tab_id); it != maps->claude_sessions.end()) {
      session = std::move(it->second);
      maps->claude_sessions.erase(it);
    }
  }
  bool fresh = false;
  std::optional<std::string> resume;
  if (launch.resume_session_id && !trim_space(*launch.resume_session_id).empty())
    resume = launch.resume_session_id;
  // The resume id matters only for a new child; a kept one is already in its conversation.
  if (!(session && session->fingerprint == fp && session->child->running())) {
    co_await kill_and_wait(std::move(session));
    auto spawned = spawn_claude_code(ex, launch, resume);
    if (!spawned) {
      sink.emit({TurnEvent::Error{spawned.error()}});
      out.error = spawned.error();
      co_return out;
    }
    session = std::move(*spawned);
    fresh = true;
  }
  Exchange x;
  // Whether the resumed conversation exists shows only in the course of the exchange. Sent at
  // once, the Error of a failed resume would reach the sink ahead of the second try's own closing
  // event.
  x.hold = true;
  co_await exchange(*session, launch, handle, sink, out, x);
  // Only a new child started with a resume id can miss its conversation. The message may stand in
  // the error text or only on standard error, so both are searched.
  bool missing = fresh && resume &&
                 ((out.error && out.error->find("No conversation found") != std::string::npos) ||
                  tail_text(*session).find("No conversation found") != std::string::npos);
  if (missing) {
    x.held.clear();
    co_await kill_and_wait(std::move(session));
    spdlog::warn("claude session \"{}\" not found; starting a new session", *resume);
    // Drops the first try's error, which a successful second exchange would not clear. The second
    // child gets no resume id, so there is no third try.
    out = ClaudeTurnOutcome{};
    auto spawned = spawn_claude_code(ex, launch, std::nullopt);
    if (!spawned) {
      sink.emit({TurnEvent::Error{spawned.error()}});
      out.error = spawned.error();
      co_return out;
    }
    session = std::move(*spawned);
    x.hold = false;
    co_await exchange(*session, launch, handle, sink, out, x);
  } else {
    for (auto& ev : x.held) sink.emit(std::move(ev));
    x.held.clear();
  }
  // The child read its MCP configuration when it started; the bearer token
  // it holds does not stay on disk beyond the turn, even for a kept child.
  if (session) {
    std::error_code ec;
    fs::remove(session->turn_folder / "mcp.json", ec);
  }
  if (x.keep) {
    // Another turn of this tab may have stored its child meanwhile. That child is moved out under
    // the lock but destroyed after it, so the wait in its destructor does not hold up the map.
    std::unique_ptr<ClaudeSession> displaced;
    {
      auto guard = co_await maps->sessions_m->lock();
      auto& slot = maps->claude_sessions[tab_id];
      displaced = std::move(slot);
      slot = std::move(session);
    }
    displaced.reset();
  } else {
    co_await kill_and_wait(std::move(session));
  }
  co_return out;
}

// The lock is held until the child has exited, so a new turn of the tab waits at the map until
// then. A child in the middle of a turn is not in the map and is left alone.
Task<void> close_claude_session(std::shared_ptr<AgentMaps> maps, std::string tab_id) {
  auto guard = co_await maps->sessions_m->lock();
  auto it = maps->claude_sessions.find(tab_id);
  if (it == maps->claude_sessions.end()) co_return;
  auto s = std::move(it->second);
  maps->claude_sessions.erase(it);
  co_await kill_and_wait(std::move(s));
}

// Age counts from the start of the latest turn, not its end: with a limit of 10 minutes, a child
// whose turn took 8 can be closed a little over 2 minutes after it finished.
Task<std::vector<std::string>> close_idle_claude_sessions(
    std::shared_ptr<AgentMaps> maps, std::chrono::steady_clock::duration idle,
    std::chrono::steady_clock::time_point now) {
  std::vector<std::string> closed;
  auto guard = co_await maps->sessions_m->lock();
  for (const auto& [tab, session] : maps->claude_sessions)
    if (now - session->turn_started > idle) closed.push_back(tab);
  // The tabs are collected first because erasing inside the loop over the map would invalidate its
  // iterator. The lock is held all along, so each find succeeds.
  for (const auto& tab : closed) {
    auto it = maps->claude_sessions.find(tab);
    auto s = std::move(it->second);
    maps->claude_sessions.erase(it);
    co_await kill_and_wait(std::move(s));
  }
  co_return closed;
}

}  // namespace rz::agent
