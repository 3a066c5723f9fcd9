/*
 * Keeps Claude Code child processes running and puts questions to them over pipes, with at most
 * one child per system prompt. ask finds the session for the prompt, locks it, starts a child if
 * there is none, writes one JSON line and waits for the result line, which a reader thread passes
 * on through the child's OutputChannel. After an answer it sends /clear, whose own result is read
 * before the next question; child.owed counts such results and keeps questions and answers paired.
 * sessions_mutex_ guards the map, and each session's mutex guards its child and last_use.
 */
#include "speech/claude_worker.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "speech/speech_service.h"
#include "speech/threads.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace rz::speech {

namespace fs = std::filesystem;
using Clock_t = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Brings equal configurations into one form, so that claude_worker_key gives them one key: B=2,
// A=1 and A=1, B=2 both end up as A=1, B=2. A missing or empty model becomes haiku.
ClaudeRunConfig tidy_run_config(std::string command, EnvList environment,
                                std::optional<std::string> model) {
  std::stable_sort(environment.begin(), environment.end());
  ClaudeRunConfig c;
  c.command = std::move(command);
  c.environment = std::move(environment);
  c.model = model && !model->empty() ? *model : "haiku";
  return c;
}

// The zero bytes keep neighbouring parts apart: "ab" with "c" doesn't read like "a" with "bc".
// Environment values count too, so changing one leads to another worker.
std::string claude_worker_key(const ClaudeRunConfig& config) {
  std::string key = config.command;
  key += '\0';
  key += config.model;
  for (const auto& [name, value] : config.environment) {
    key += '\0';
    key += name + "=" + value;
  }
  return key;
}

// Model and system prompt are fixed for the life of a child, which is why workers are keyed by the
// one and sessions by the other. stream-json in both directions matches the line-by-line JSON
// written by claude_message_line and parsed by read_claude_output.
std::vector<std::string> claude_speech_arguments(const std::string& model,
                                                 const std::string& system) {
  return {"-p",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--model",
          model,
          "--no-session-persistence",
          "--tools",
          "",
          "--strict-mcp-config",
          "--setting-sources",
          "",
          "--system-prompt",
          system};
}

std::vector<std::string> claude_child_environment(const EnvList& pairs) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Without an equals sign find gives npos, and the whole entry is taken as the name.
    std::string_view name = entry.substr(0, entry.find('='));
    // Drops only inherited variables; a name of this kind given in pairs is still set below.
    if (name == "CLAUDECODE" || name.starts_with("CLAUDE_CODE_")) continue;
    bool replaced = false;
    for (const auto& p : pairs) replaced = replaced || p.first == name;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : pairs) {
    // Inherited entries of this name are already gone, so this catches repeats within pairs: with
    // A=1 and then A=2, only A=2 is left.
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
    env.push_back(name + "=" + value);
  }
  return env;
}

// The message must take up exactly one line. JSON escapes line breaks inside strings, so those in
// text don't end it early.
std::string claude_message_line(const std::string& text) {
  Json content = Json::array();
  Json block = Json::object();
  block["type"] = "text";
  block["text"] = text;
  content.push_back(std::move(block));
  Json message = Json::object();
  message["role"] = "user";
  message["content"] = std::move(content);
  Json line = Json::object();
  line["type"] = "user";
  line["message"] = std::move(message);
  return to_text(line) + "\n";
}

// A missing or non-string result counts as empty text, and is_error counts only when it is the
// boolean true. Without it, empty text is returned as a valid answer.
std::expected<std::string, std::string> read_claude_answer(const Json& result) {
  std::string text;
  if (auto r = result.find("result"); r != result.end() && r->is_string())
    text = std::string(trim_space(r->get_ref<const std::string&>()));
  auto e = result.find("is_error");
  if (e != result.end() && e->is_boolean() && e->get<bool>()) {
    if (text.empty()) return std::unexpected("Claude Code answered with an error");
    return std::unexpected(std::string(char_prefix(text, 200)));
  }
  return text;
}

// ---- the output channel

void OutputChannel::send(Json value) {
  {
    // The lock is released before the notify, so a woken receiver doesn't run straight into a held
    // mutex.
    std::lock_guard lock(m_);
    values_.push_back(std::move(value));
  }
  ready_.notify_all();
}

// Ending discards nothing: receive hands out the queued values first and reports the end after
// them.
void OutputChannel::end() {
  {
    std::lock_guard lock(m_);
    ended_ = true;
  }
  ready_.notify_all();
}

// Gives a value if there is one, nullopt once the channel has ended and is empty, and Empty when
// the wait ran out with the channel still open.
std::variant<Json, std::nullopt_t, OutputChannel::Empty> OutputChannel::receive(
    std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  ready_.wait_for(lock, wait, [&] { return !values_.empty() || ended_; });
  if (!values_.empty()) {
    Json v = std::move(values_.front());
    values_.pop_front();
    return v;
  }
  if (ended_) return std::nullopt;
  return Empty{};
}

// Takes what is queued without waiting, for use when the child is known to have ended.
std::vector<Json> OutputChannel::drain() {
  std::lock_guard lock(m_);
  std::vector<Json> out(std::make_move_iterator(values_.begin()),
                        std::make_move_iterator(values_.end()));
  values_.clear();
  return out;
}

namespace {

// The body of "speech-claude-out": one JSON value per line of the output.
// It holds the channel weakly, so a child nobody reads any more ends it.
// `wake` becomes readable when the reader is asked to stop: it then ends as
// at the end of the output.
void read_claude_output(UniqueFd out, std::weak_ptr<OutputChannel> channel, int wake) {
  // Holds an unfinished line between reads, since a read can stop anywhere.
  std::string pending;
  char buf[8192];
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Returning true means carry on. Blank lines and lines that aren't JSON are skipped, and only
    // a vanished channel stops the reader.
    if (trim_space(line).empty()) return true;
    auto v = parse_json(line);
    if (!v) return true;
    auto c = channel.lock();
    if (!c) return false;
    c->send(std::move(*v));
    return true;
  };
  for (;;) {
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the output, so a stop request wins even when there is more to read.
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, nl;
    bool go_on = true;
    // One read may bring several lines. From two whole lines and half a third, the two are
    // delivered and the half stays in pending.
    while (go_on && (nl = pending.find('\n', start)) != std::string::npos) {
      go_on = deliver(std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    if (!go_on) return;
  }
  // Text after the last newline isn't delivered, since only a finished line counts as a value.
  out.reset();
  if (auto c = channel.lock()) c->end();
}

// Without waiting: whether the child has ended (its status is kept, the
// child is not reaped yet so that its group can still be named).
bool child_ended(SessionChild& child) {
  if (child.exit_status) return true;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return false;
  // With WNOHANG, waitid also succeeds when the child is still running and then leaves si_pid at
  // 0, which is why info is zeroed first.
  if (info.si_pid == 0) return false;
  // A signal is reported the way shells do it: SIGKILL, number 9, gives 137.
  child.exit_status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

std::string exit_text(int status) { return "exit code: " + std::to_string(status); }

// Ends the child's whole group and reaps the child.
void end_group(SessionChild& child) {
  // A pid of 0 would turn the kill below into one on our own group. The kill comes before the
  // reaping because an unreaped child keeps its number, and so the group's, from being reused.
  if (child.pid <= 0) return;
  ::kill(-child.pid, SIGKILL);
  int st = 0;
  while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  // Makes a second call do nothing, as the number may soon belong to another process.
  child.pid = -1;
}

// Writes the whole line; a child that is gone gives EPIPE, never a SIGPIPE
// (blocked on this thread while it writes, and taken back if it came).
void write_line(int fd, const std::string& line, std::string& error) {
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  struct Restore {
    sigset_t& pipe_only;
    sigset_t& before;
    ~Restore() {
      sigset_t pending;
      sigpending(&pending);
      // If SIGPIPE was already blocked on entry, a pending one may be the caller's and is left
      // alone. Otherwise it must be taken before the old mask returns, or it would be delivered at
      // that moment.
      if (sigismember(&pending, SIGPIPE) && !sigismember(&before, SIGPIPE)) {
        timespec zero{0, 0};
        sigtimedwait(&pipe_only, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
  } restore{pipe_only, before};
  // write may accept only part of the line, so at keeps count of what has gone out.
  std::size_t at = 0;
  while (at < line.size()) {
    ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "the pipe is closed";
      return;
    }
    at += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> write_claude_message(SessionChild& child, const std::string& text) {
  std::string error;
  if (!child.input.valid()) return std::string("the pipe is closed");
  write_line(child.input.get(), claude_message_line(text), error);
  if (!error.empty()) return error;
  return std::nullopt;
}

}  // namespace

// Waits in slices of at most 25 ms, so that a cancel or the death of the child is noticed while no
// output arrives. A null cancel means that WaitCancelled can't be returned.
WaitOutcome wait_for_result(SessionChild& child, const StopToken* cancel,
                            Clock_t::time_point deadline) {
  for (;;) {
    if (cancel && cancel->stop_requested()) return WaitCancelled{};
    const auto now = Clock_t::now();
    if (now >= deadline) return WaitTimedOut{};
    // Rounds up, so 0.4 ms left becomes a wait of 1 ms and not a busy loop of zero waits.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    auto got = child.output->receive(std::min<std::chrono::milliseconds>(left, 25ms));
    if (auto* v = std::get_if<Json>(&got)) {
      auto t = v->find("type");
      // The child sends other kinds of message as well; only one of type result finishes a
      // question.
      if (v->is_object() && t != v->end() && t->is_string() && *t == "result") return *v;
      continue;
    }
    if (std::holds_alternative<std::nullopt_t>(got)) return WaitStopped{"its output ended"};
    if (child_ended(child)) {
      // The reader may have queued the result after receive gave up and before the child was seen
      // to have ended, so the queue is searched once more.
      for (auto& v : child.output->drain()) {
        auto t = v.find("type");
        if (v.is_object() && t != v.end() && t->is_string() && *t == "result") return v;
      }
      return WaitStopped{"it exited (" + exit_text(*child.exit_status) + ")"};
    }
  }
}

// Closing the input tells the child that no more questions are coming and gives it up to wait to
// leave by itself. end_group runs in either case, because child_ended doesn't reap.
void close_session_child(SessionChild child, std::chrono::milliseconds wait) {
  child.input.reset();
  const auto began = Clock_t::now();
  for (;;) {
    if (Clock_t::now() - began >= wait) break;
    if (child_ended(child)) break;
    std::this_thread::sleep_for(20ms);
  }
  end_group(child);
  child.output.reset();
}

// Ends the child without a grace period, for one that has stopped or run out of time.
void kill_session_child(SessionChild child) {
  end_group(child);
  child.input.reset();
  child.output.reset();
}

ClaudeSession::~ClaudeSession() {
  if (child) kill_session_child(std::move(*child));
}

// ---- the worker

ClaudeWorker::ClaudeWorker(std::string program, EnvList environment, fs::path folder,
                           std::string model, ClaudeTiming timing)
    : program_(std::move(program)),
      environment_(std::move(environment)),
      folder_(std::move(folder)),
      model_(std::move(model)),
      timing_(timing) {}

std::shared_ptr<ClaudeWorker> ClaudeWorker::create(std::string program, EnvList environment,
                                                   fs::path folder, std::string model,
                                                   ClaudeTiming timing) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  auto w = std::shared_ptr<ClaudeWorker>(new ClaudeWorker(
      std::move(program), std::move(environment), std::move(folder), std::move(model), timing));
  // The sweep holds the worker weakly, so the timer doesn't keep it alive.
  std::weak_ptr<ClaudeWorker> weak = w;
  // Without the idle thread the children stay until evicted or destroyed.
  (void)start_speech_sweep("speech-claude-idle", timing.sweep, [weak] {
    auto me = weak.lock();
    if (!me) return false;
    me->sweep();
    return true;
  });
  return w;
}

ClaudeWorker::~ClaudeWorker() {
  // The map is emptied under its lock, and the children are closed after that, as each may take up
  // to close_wait.
  std::map<std::string, std::shared_ptr<ClaudeSession>> sessions;
  {
    std::lock_guard lock(sessions_mutex_);
    sessions.swap(sessions_);
  }
  for (auto& [key, s] : sessions) {
    std::lock_guard lock(s->m);
    if (auto child = std::exchange(s->child, std::nullopt))
      close_session_child(std::move(*child), timing_.close_wait);
  }
}

std::shared_ptr<ClaudeSession> ClaudeWorker::find_session(const std::string& system) {
  std::lock_guard lock(sessions_mutex_);
  if (auto it = sessions_.find(system); it != sessions_.end()) return it->second;
  // From four sessions on, a new prompt pushes out the one idle longest. If all of them are busy
  // there is no victim, and the map grows past four.
  if (sessions_.size() >= 4) {
    std::optional<std::string> victim;
    std::optional<Clock_t::time_point> victim_use;
    bool have = false;
    for (auto& [key, s] : sessions_) {
      // A session whose lock is taken is answering a question. It is passed over, since waiting
      // for it here would hold up every other lookup.
      std::unique_lock try_lock(s->m, std::try_to_lock);
      if (!try_lock.owns_lock()) continue;
      auto use = s->last_use;
      try_lock.unlock();
      bool better = false;
      if (!have) {
        better = true;
      } else if (!use) {
        // A session with no last_use ranks before any that has one. With uses at 10, none and 5,
        // the second is chosen.
        better = victim_use.has_value();
      } else if (victim_use) {
        better = *use < *victim_use;
      }
      if (better) {
        victim = key;
        victim_use = use;
        have = true;
      }
    }
    if (victim) {
      // This copy keeps the session, and the mutex locked below, alive after the erase.
      auto s = sessions_[*victim];
      sessions_.erase(*victim);
      // The order is sessions_mutex_ first, then the session's mutex. The other methods release
      // the first before taking the second; taking them the other way round could deadlock.
      std::lock_guard session_lock(s->m);
      if (auto child = std::exchange(s->child, std::nullopt))
        close_session_child(std::move(*child), timing_.close_wait);
    }
  }
  auto s = std::make_shared<ClaudeSession>();
  sessions_.emplace(system, s);
  return s;
}

std::expected<SessionChild, std::string> ClaudeWorker::start_child(const std::string& system) {
  ProcessSpec spec;
  spec.argv.push_back(program_);
  for (auto& a : claude_speech_arguments(model_, system)) spec.argv.push_back(std::move(a));
  spec.search_path = true;
  spec.env = claude_child_environment(environment_);
  spec.cwd = folder_;
  spec.in = ChildStream::pipe;
  spec.out = ChildStream::pipe;
  spec.err = ChildStream::null;
  // end_group signals the negative pid, which names the child's group only because the child leads
  // one of its own.
  spec.own_group = true;
  auto started = start_process(spec);
  if (!started) return std::unexpected(started.error().message());
  SessionChild child;
  child.pid = started->pid;
  child.input = std::move(started->in);
  child.output = std::make_shared<OutputChannel>();
  // The reader ends with the child's output, which ends with the child, or
  // when it is asked to stop.
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Adding one to the eventfd makes it readable and so wakes the reader's poll. Both closures
  // share wake, so the descriptor stays open until the last of them is gone.
  auto stop = [wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake->get(), &one, sizeof one);
  };
  if (wake->get() < 0 ||
      !start_speech_work("speech-claude-out", std::move(stop),
                         [out = std::move(started->out),
                          channel = std::weak_ptr<OutputChannel>(child.output), wake]() mutable {
                           read_claude_output(std::move(out), std::move(channel), wake->get());
                         })) {
    child.input.reset();
    // The process is left to end with its closed input; it is still reaped.
    end_group(child);
    return std::unexpected(std::string("no thread to read Claude Code's answers"));
  }
  return child;
}

std::expected<std::string, FastModelError> ClaudeWorker::ask(const std::string& system,
                                                             const std::string& user,
                                                             const StopToken& cancel) {
  // Checked before find_session, so a question already cancelled doesn't push out another session.
  if (cancel.stop_requested()) return std::unexpected(FastModelError::cancelled());
  auto session = find_session(system);
  std::unique_lock lock(session->m, std::defer_lock);
  // A plain lock couldn't be interrupted, so the lock is tried every 15 ms and a cancel ends the
  // wait.
  while (!lock.try_lock()) {
    if (cancel.wait_for(15ms)) return std::unexpected(FastModelError::cancelled());
  }
  // Starts once the session is ours, so waiting behind another question isn't counted. Both
  // attempts share this one deadline.
  const auto deadline = Clock_t::now() + timing_.answer;
  for (int attempt = 1;; ++attempt) {
    if (!session->child) {
      auto child = start_child(system);
      if (!child)
        return std::unexpected(
            FastModelError::failed("Claude Code could not be started: " + child.error()));
      session->child = std::move(*child);
    }
    session->last_use = Clock_t::now();
    SessionChild& child = *session->child;
    // The outcome of this attempt.
    enum class Out { Answer, Error, Cancelled, TimedOut, Stopped } out = Out::Stopped;
    std::string text;
    // Reads and discards results left from before, which would otherwise be taken for the answer
    // to this question. cancel isn't looked at here, hence the nullptr.
    while (child.owed > 0) {
      auto owed = wait_for_result(child, nullptr, deadline);
      if (std::holds_alternative<Json>(owed)) {
        --child.owed;
        continue;
      }
      if (std::holds_alternative<WaitTimedOut>(owed)) {
        out = Out::TimedOut;
      } else {
        out = Out::Stopped;
        // With no cancel token given, WaitStopped is the only outcome left, so the get can't
        // throw.
        text = std::get<WaitStopped>(owed).detail;
      }
      break;
    }
    // A count above zero means that the loop above gave up, so the question isn't sent.
    if (child.owed == 0) {
      if (auto failed = write_claude_message(child, user)) {
        out = Out::Stopped;
        text = *failed;
      } else {
        // Counted before the wait, so the result stays owed if the wait is cancelled.
        child.owed = 1;
        auto got = wait_for_result(child, &cancel, deadline);
        if (auto* result = std::get_if<Json>(&got)) {
          child.owed = 0;
          // Clears the conversation, so the next question starts without this one. Its result is
          // left owed, and the caller doesn't wait for it.
          if (auto failed_clear = write_claude_message(child, "/clear")) {
            out = Out::Stopped;
            text = *failed_clear;
          } else {
            child.owed = 1;
            auto answer = read_claude_answer(*result);
            out = answer ? Out::Answer : Out::Error;
            text = answer ? *answer : answer.error();
          }
        } else if (std::holds_alternative<WaitCancelled>(got)) {
          if (auto failed_clear = write_claude_message(child, "/clear")) {
            out = Out::Stopped;
            text = *failed_clear;
          } else {
            // The count goes from 1 to 2: the result of the abandoned question and that of /clear.
            // The next ask reads both before it writes.
            child.owed += 1;
            out = Out::Cancelled;
          }
        } else if (std::holds_alternative<WaitTimedOut>(got)) {
          out = Out::TimedOut;
        } else {
          out = Out::Stopped;
          text = std::get<WaitStopped>(got).detail;
        }
      }
    }
    session->last_use = Clock_t::now();
    switch (out) {
      case Out::Answer:
        return text;
      case Out::Error:
        return std::unexpected(FastModelError::failed(text));
      case Out::Cancelled:
        return std::unexpected(FastModelError::cancelled());
      case Out::TimedOut:
        // Results can no longer be paired with questions, so the child goes. The exchange empties
        // the session first, and the next ask starts a new child.
        kill_session_child(std::move(*std::exchange(session->child, std::nullopt)));
        return std::unexpected(FastModelError::timed_out());
      case Out::Stopped:
        kill_session_child(std::move(*std::exchange(session->child, std::nullopt)));
        // A child may have died while idle, so the first stop is met with a fresh child if time is
        // left. The second is reported.
        if (attempt == 1 && Clock_t::now() < deadline) continue;
        return std::unexpected(FastModelError::failed("Claude Code stopped: " + text));
    }
  }
}

// Starts the child early, so the first question needn't wait for it. A failure is dropped here;
// ask tries again and reports it.
void ClaudeWorker::prepare(const std::string& system) {
  auto session = find_session(system);
  std::lock_guard lock(session->m);
  if (session->child) return;
  auto child = start_child(system);
  if (!child) return;
  session->child = std::move(*child);
  // sweep passes over sessions without a last_use, so this lets a prepared child that is not asked
  // anything be closed in time.
  session->last_use = Clock_t::now();
}

void ClaudeWorker::sweep() {
  std::vector<std::shared_ptr<ClaudeSession>> all;
  {
    std::lock_guard lock(sessions_mutex_);
    // Copies the pointers, so that the map isn't locked while children are being closed.
    for (auto& [key, s] : sessions_) all.push_back(s);
  }
  const auto now = Clock_t::now();
  for (auto& s : all) {
    std::unique_lock lock(s->m, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    // Only the child goes. The session stays in the map, and the next question for its prompt
    // starts another child.
    if (s->child && s->last_use && now - *s->last_use >= timing_.idle)
      close_session_child(std::move(*std::exchange(s->child, std::nullopt)), timing_.close_wait);
  }
}

std::size_t ClaudeWorker::session_count() {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

// A session in the middle of a question is skipped, so its pid is missing from the list.
std::vector<pid_t> ClaudeWorker::child_pids() {
  std::vector<std::shared_ptr<ClaudeSession>> all;
  {
    std::lock_guard lock(sessions_mutex_);
    for (auto& [key, s] : sessions_) all.push_back(s);
  }
  std::vector<pid_t> pids;
  for (auto& s : all) {
    std::unique_lock lock(s->m, std::try_to_lock);
    if (lock.owns_lock() && s->child) pids.push_back(s->child->pid);
  }
  return pids;
}

std::shared_ptr<ClaudeWorker> speech_claude_worker(SpeechService& service,
                                                   const ClaudeRunConfig& config,
                                                   ClaudeTiming timing) {
  const std::string key = claude_worker_key(config);
  // Held across both lookup and creation, so two callers with the same configuration get the same
  // worker. A worker found here keeps the timing it was created with.
  std::lock_guard lock(service.workers_mutex);
  if (auto it = service.workers.find(key); it != service.workers.end()) return it->second;
  // Replaces only the program to run; the key above still comes from config.command.
  const auto& override_program = service.setup().claude_override;
  auto worker = ClaudeWorker::create(
      override_program ? *override_program : config.command, config.environment,
      service.setup().settings.models_folder / "speech-claude", config.model, timing);
  service.workers.emplace(key, worker);
  return worker;
}

}  // namespace rz::speech
