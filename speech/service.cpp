/*
 * Builds the speech service's parts from the environment and the built-in manifests, and runs the
 * model set's download on a worker thread. The setup step fills in settings, stores and callbacks,
 * and the service takes them from there. The download slot keeps its state in a block that the
 * worker owns jointly, so the slot object may go while a download is still running. A token
 * present in that block is what marks a download as running.
 */
#include "speech/service.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "speech/threads.h"

namespace rz::speech {
namespace {

class SteadyClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
};

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// A text that does not parse ends the process, so callers get a plain Manifest and need no error
// path.
Manifest builtin(std::string_view text, const char* what) {
  auto m = parse_manifest(text);
  if (!m) fatal(what);
  return std::move(*m);
}

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SteadyClock>();
  return c;
}

SpeechSetup make_speech_setup(const fs::path& data_folder, FetchFn fetch) {
  SpeechSetup s;
  s.data_folder = data_folder;
  s.settings.fetch = std::move(fetch);
  s.settings.models_folder = models_folder_from_env();
  s.settings.current = builtin(builtin_manifest_text(), "the built-in model set manifest");
  s.settings.base_url = std::string(kDefaultDownloadBase);
  s.settings.previous =
      builtin(builtin_previous_manifest_text(), "the built-in previous model set manifest");
  s.settings.base_url = download_base_url();
  const std::uint32_t limit = s.settings.recording_limit;
  // The limit is copied into the loader because `s` is a local; a reference to it would dangle
  // once the setup is returned.
  s.engine_loader = [limit](const fs::path& folder) { return SpeechEngine::load(folder, limit); };
  s.clock = system_clock();

  // Copies the folder, base URL and fetch function out of `s`, so these must be set before the
  // first call.
  auto store = [&](const Manifest& m) {
    auto st = std::make_shared<ModelStore>();
    st->models_folder = s.settings.models_folder;
    st->manifest = m;
    st->base_url = s.settings.base_url;
    st->fetch = s.settings.fetch;
    st->free_space = speech::free_space;
    return st;
  };
  s.current_store = store(s.settings.current);
  // With equal names `previous_store` stays null, and its users have to test for that.
  if (s.settings.previous && s.settings.previous->set != s.settings.current.set) {
    s.current_store->others.push_back(*s.settings.previous);
    s.previous_store = store(*s.settings.previous);
  }
  s.vocabulary_file = data_folder / "speech-vocabulary.json";
  s.claude_override = allowed_env("ROZUZOVER_SPEECH_CLAUDE");
  return s;
}

// Where both mutexes are held, `slot_mutex` is taken first, as `start` does; the worker takes them
// one after the other.
struct DownloadSlot::Shared {
  std::shared_ptr<ModelStore> store;
  std::shared_ptr<Clock> clock;
  PublishFn publish;
  std::function<void()> installed;
  mutable std::mutex slot_mutex;
  std::optional<StopToken> token;  // the running download's
  mutable std::mutex failure_mutex;
  std::optional<Failure> failure;
};

DownloadSlot::DownloadSlot(std::shared_ptr<ModelStore> store, std::shared_ptr<Clock> clock,
                           PublishFn publish, std::function<void()> installed)
    : shared_(std::make_shared<Shared>()) {
  shared_->store = std::move(store);
  shared_->clock = std::move(clock);
  shared_->publish = std::move(publish);
  shared_->installed = std::move(installed);
}

DownloadSlot::~DownloadSlot() = default;

void DownloadSlot::start() {
  std::lock_guard slot(shared_->slot_mutex);
  if (shared_->token) return;
  StopToken token;
  // `cancel` stops this copy while the download watches its own, so copies of a token must share
  // one stop state.
  shared_->token = token;
  {
    std::lock_guard f(shared_->failure_mutex);
    shared_->failure.reset();
  }
  // When no thread can be had (or the program is ending) the token stays in
  // the slot: later starts do nothing, as a running download would have
  // them do.
  (void)start_speech_work(
      "speech-download", [token] { token.stop(); },
      [shared = shared_, token] {
        auto r = download_model_set(
            *shared->store,
            [shared](std::uint64_t, std::uint64_t) {
              if (shared->publish) shared->publish();
            },
            token, shared->publish);
        // A stopped download records no failure, so `last_failure` stays empty after a cancel.
        if (!r && r.error().kind != DownloadError::Kind::Stopped) {
          auto at = shared->clock->now();
          std::lock_guard f(shared->failure_mutex);
          shared->failure = Failure{r.error().text(), at};
        }
        {
          // The slot is freed after the failure is stored and before listeners are told, so a
          // listener that asks sees the finished state.
          std::lock_guard slot(shared->slot_mutex);
          shared->token.reset();
        }
        if (shared->publish) shared->publish();
        if (r && shared->installed) shared->installed();
      });
}

bool DownloadSlot::cancel() {
  std::lock_guard slot(shared_->slot_mutex);
  if (!shared_->token) return false;
  // This only asks: the token stays until the worker ends, so `running` is still true and `start`
  // does nothing until then.
  shared_->token->stop();
  return true;
}

bool DownloadSlot::running() const {
  std::lock_guard slot(shared_->slot_mutex);
  return shared_->token.has_value();
}

std::optional<DownloadSlot::Failure> DownloadSlot::last_failure() const {
  std::lock_guard f(shared_->failure_mutex);
  return shared_->failure;
}

}  // namespace rz::speech
