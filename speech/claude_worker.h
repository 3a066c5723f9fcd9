// Claude Code as the fast model of the tidy-up and of learning: a worker
// keeps one Claude Code child per system prompt running between questions
// (at most four kept, the least recently used idle one evicted), talks to
// it in stream-json, clears its conversation with "/clear" after every
// question, restarts it once when it stops, and closes children nobody has
// used for ten minutes from its idle thread.
//
// Each child leads a process group of its own; closing or killing a child
// ends the whole group, so nothing it started outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/fd.h"
#include "base/json.h"
#include "speech/tidy.h"

namespace rz::speech {

class SpeechService;

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct ClaudeRunConfig {
  std::string command;
  EnvList environment;  // sorted by name, then value
  std::string model;
};
// The environment sorted, the model "haiku" unless one is named.
ClaudeRunConfig tidy_run_config(std::string command, EnvList environment,
                                std::optional<std::string> model);
// The command, NUL, the model, then NUL and "name=value" for each pair.
std::string claude_worker_key(const ClaudeRunConfig& config);
std::vector<std::string> claude_speech_arguments(const std::string& model,
                                                 const std::string& system);
// This process's environment without CLAUDECODE and CLAUDE_CODE_*, then the
// pairs, each replacing an inherited one of its name.
std::vector<std::string> claude_child_environment(const EnvList& pairs);
// The compact user message line, with its line feed.
std::string claude_message_line(const std::string& text);
// The answer of a result object, or the failure message of an error answer.
std::expected<std::string, std::string> read_claude_answer(const Json& result);

// What a child's output thread hands to the asking thread.
class OutputChannel {
 public:
  void send(Json value);
  void end();
  // The next message within `wait`: a value, the end (none), or nothing yet.
  struct Empty {};
  std::variant<Json, std::nullopt_t, Empty> receive(std::chrono::milliseconds wait);
  // Everything already queued, without waiting.
  std::vector<Json> drain();

 private:
  std::mutex m_;
  std::condition_variable ready_;
  std::deque<Json> values_;
  bool ended_ = false;
};

struct SessionChild {
  pid_t pid = -1;
  UniqueFd input;
  std::shared_ptr<OutputChannel> output;
  unsigned owed = 0;
  std::optional<int> exit_status;  // wait status once it ended
};

struct ClaudeSession {
  std::mutex m;
  std::optional<SessionChild> child;
  std::optional<std::chrono::steady_clock::time_point> last_use;
  ~ClaudeSession();
};

// How long things take; the defaults are the program's, tests shorten them.
struct ClaudeTiming {
  std::chrono::milliseconds answer{30'000};
  std::chrono::milliseconds idle{600'000};
  std::chrono::milliseconds sweep{30'000};
  std::chrono::milliseconds close_wait{2'000};
};

class ClaudeWorker : public FastModel, public std::enable_shared_from_this<ClaudeWorker> {
 public:
  // Builds the worker and starts its idle thread.
  static std::shared_ptr<ClaudeWorker> create(std::string program, EnvList environment,
                                              std::filesystem::path folder, std::string model,
                                              ClaudeTiming timing = {});
  ~ClaudeWorker() override;

  std::expected<std::string, FastModelError> ask(const std::string& system, const std::string& user,
                                                 const StopToken& cancel) override;
  void prepare(const std::string& system) override;

  const std::string& program() const { return program_; }
  const EnvList& environment() const { return environment_; }
  const std::string& model() const { return model_; }
  const std::filesystem::path& folder() const { return folder_; }

  // One idle sweep (the idle thread's body, every `timing.sweep`).
  void sweep();
  // The sessions by system prompt, and the process ids of their children.
  std::size_t session_count();
  std::vector<pid_t> child_pids();

 private:
  ClaudeWorker(std::string program, EnvList environment, std::filesystem::path folder,
               std::string model, ClaudeTiming timing);
  std::shared_ptr<ClaudeSession> find_session(const std::string& system);
  std::expected<SessionChild, std::string> start_child(const std::string& system);

  std::string program_;
  EnvList environment_;
  std::filesystem::path folder_;
  std::string model_;
  ClaudeTiming timing_;
  std::mutex sessions_mutex_;
  std::map<std::string, std::shared_ptr<ClaudeSession>> sessions_;
};

// The waits and ends of a child.
struct WaitStopped {
  std::string detail;
};
struct WaitCancelled {};
struct WaitTimedOut {};
using WaitOutcome = std::variant<Json, WaitCancelled, WaitTimedOut, WaitStopped>;
WaitOutcome wait_for_result(SessionChild& child, const StopToken* cancel,
                            std::chrono::steady_clock::time_point deadline);
void close_session_child(SessionChild child, std::chrono::milliseconds wait);
void kill_session_child(SessionChild child);

// The service's worker for the config, made on first use; the program is
// the service's Claude override when it has one.
std::shared_ptr<ClaudeWorker> speech_claude_worker(SpeechService& service,
                                                   const ClaudeRunConfig& config,
                                                   ClaudeTiming timing = {});

}  // namespace rz::speech
