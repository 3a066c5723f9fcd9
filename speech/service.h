// What the speech service is built from: its settings, the model stores of
// the built-in sets, the engine loader and the clock; and the download slot
// through which the service starts, stops and reports the one download of
// the current set.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "speech/download.h"
#include "speech/engine.h"
#include "speech/http_fetch.h"

namespace rz::speech {

struct ServiceSettings {
  fs::path models_folder;
  Manifest current;
  std::optional<Manifest> previous;
  std::string base_url;  // ends with "/"
  std::chrono::seconds recording_idle{90};
  std::chrono::seconds engine_idle{600};
  std::chrono::seconds sweep_period{5};
  FetchFn fetch;
  std::uint64_t max_recordings = 3;
  std::uint32_t recording_limit = 180;
};

// A monotonic clock the service reads; tests stand in their own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};
std::shared_ptr<Clock> system_clock();

using EngineLoader = std::function<std::expected<std::shared_ptr<SpeechEngine>, std::string>(
    const fs::path& set_folder)>;

struct SpeechSetup {
  fs::path data_folder;
  fs::path vocabulary_file;
  std::optional<std::string> claude_override;
  ServiceSettings settings;
  std::shared_ptr<ModelStore> current_store;
  std::shared_ptr<ModelStore> previous_store;  // none when the sets share a name
  EngineLoader engine_loader;
  std::shared_ptr<Clock> clock;
};

// Reads the environment and the built-in manifests once, in this order:
// the models folder, the current manifest, the default base URL, the
// previous manifest, the base-URL override, the loader and the clock, the
// stores, the vocabulary path, the Claude override. Nothing is created on
// disk. A built-in manifest that does not read stops the program.
SpeechSetup make_speech_setup(const fs::path& data_folder, FetchFn fetch = http_fetch);

// The download slot: at most one download of the current set per process,
// on the thread "speech-download".
class DownloadSlot {
 public:
  // `publish` tells the service's listeners; `installed` runs after a
  // download that succeeded (the service then adds the streaming
  // recogniser to a loaded engine).
  DownloadSlot(std::shared_ptr<ModelStore> store, std::shared_ptr<Clock> clock, PublishFn publish,
               std::function<void()> installed);
  ~DownloadSlot();
  // Starts a download unless one runs; returns at once.
  void start();
  // Cancels the running download; false when none runs.
  bool cancel();
  bool running() const;
  struct Failure {
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::optional<Failure> last_failure() const;

 private:
  void run(StopToken token);
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace rz::speech
