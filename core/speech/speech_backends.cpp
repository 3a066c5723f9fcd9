/*
 * Turns the agent choice of a request into a model that can be asked from a blocking thread.
 * choose_fast_model returns an asker for a custom endpoint, a command-line worker, or NoModel when
 * the model, program or login is missing. The asker bridges two kinds of thread: `ask` blocks its
 * own while run_exchange works on the runtime, and a shared Exchange carries the single answer
 * across.
 */
#include "core/speech/speech_backends.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "agent/child.h"
#include "core/agent/models.h"
#include "core/claude_accounts/accounts.h"
#include "core/runtime/core.h"
#include "core/workspace/scope.h"
#include "speech/claude_worker.h"

namespace rz {

namespace {

using speech::FastModelError;

constexpr std::uint32_t kCustomMaxTokens = 2048;
constexpr std::chrono::seconds kCustomLimit{30};

// What the exchange on the runtime hands back to the asking thread.
struct Exchange {
  // Both sides hold the exchange by shared_ptr, so an answer that arrives after the asker has
  // given up still lands in live memory. `result` is guarded by `m` and stays empty until the
  // exchange ends.
  std::mutex m;
  std::condition_variable done;
  std::optional<std::expected<std::string, agent::AgentError>> result;
};

Task<void> run_exchange(std::shared_ptr<Exchange> ex, agent::ApiEndpoint endpoint,
                        std::string system, std::string user) {
  auto answer = co_await agent::ask_once(
      std::chrono::duration_cast<std::chrono::milliseconds>(kCustomLimit), std::move(endpoint),
      std::move(system), std::move(user), kCustomMaxTokens);
  {
    // The result is set under the lock, so the waiting thread cannot miss it between its test and
    // its sleep.
    std::lock_guard lock(ex->m);
    ex->result = std::move(answer);
  }
  ex->done.notify_all();
}

}  // namespace

std::expected<std::string, FastModelError> CustomModelAsker::ask(const std::string& system,
                                                                 const std::string& user,
                                                                 const StopToken& cancel) {
  auto ex = std::make_shared<Exchange>();
  spawn_detached(executor_, run_exchange(ex, endpoint_, system, user), "speech custom model");
  std::unique_lock lock(ex->m);
  // The exchange ends itself at its limit; a runtime that stops first never
  // runs it, so the wait gives up a little later all the same.
  const auto give_up = std::chrono::steady_clock::now() + kCustomLimit + std::chrono::seconds(5);
  // Wakes at least every 50 ms, because a stop of `cancel` does not notify `done`. The answer is
  // tested before the cancel, so one that is already there wins. The wait as a whole ends after 30
  // + 5 = 35 seconds.
  for (;;) {
    if (std::chrono::steady_clock::now() >= give_up)
      return std::unexpected(FastModelError::timed_out());
    if (ex->done.wait_for(lock, std::chrono::milliseconds(50),
                          [&] { return ex->result.has_value(); }))
      break;
    // The exchange is abandoned: its answer goes nowhere.
    if (cancel.stop_requested()) return std::unexpected(FastModelError::cancelled());
  }
  auto& r = *ex->result;
  if (r) return std::move(*r);
  // A timeout keeps its own kind, as when the wait itself runs out; other errors are passed on as
  // text.
  if (r.error().is<agent::AgentError::TimedOut>())
    return std::unexpected(FastModelError::timed_out());
  return std::unexpected(FastModelError::failed(r.error().text()));
}

std::shared_ptr<speech::FastModel> choose_fast_model(const CorePtr& core, const Ctx& ctx,
                                                     speech::SpeechService& service) {
  Json choice = resolve_agent_choice(core, ctx);
  // The object test comes first, so that the lookups by key are only reached on an object.
  const bool custom =
      choice.is_object() && choice.value("kind", Json()).is_string() && choice["kind"] == "custom";
  auto account = [&] {
    Workspace ws;
    {
      // The workspace is copied and the read handle dropped at once, so that it is not held while
      // the account is selected.
      auto read = current_workspace(core->spaces, ctx);
      ws = *read;
      read.drop();
    }
    return select_claude_account(*core, ws, choice).account;
  };
  // With the override set, the program is named plainly "claude", and neither its path nor the
  // login is checked. A custom choice still goes first.
  if (service.setup().claude_override && !custom) {
    auto a = account();
    speech::EnvList env;
    if (a.config_dir) env.emplace_back("CLAUDE_CONFIG_DIR", a.config_dir->string());
    return speech::speech_claude_worker(
        service, speech::tidy_run_config("claude", std::move(env), std::nullopt));
  }
  if (custom) {
    std::string id;
    if (auto it = choice.find("id"); it != choice.end() && it->is_string()) id = *it;
    auto model = load_custom_model(*core, id);
    if (!model) return std::make_shared<speech::NoModel>();
    return std::make_shared<CustomModelAsker>(core->executor, std::move(*model));
  }
  auto a = account();
  auto cli = claude_cli_for_account(*core, a);
  if (!cli) return std::make_shared<speech::NoModel>();
  if (!claude_account_logged_in(*core, a)) return std::make_shared<speech::NoModel>();
  speech::EnvList env;
  if (cli->config_dir) env.emplace_back("CLAUDE_CONFIG_DIR", cli->config_dir->string());
  const char* path = std::getenv("PATH");
  // An unset PATH is passed as nullopt, since a string_view must not be built from a null pointer.
  // PATH is added to the worker's environment only if a value comes back.
  if (auto p = agent::path_with_program_dir(
          cli->program, path ? std::optional<std::string_view>(path) : std::nullopt))
    env.emplace_back("PATH", *p);
  return speech::speech_claude_worker(
      service, speech::tidy_run_config(cli->program.string(), std::move(env), std::nullopt));
}

}  // namespace rz
