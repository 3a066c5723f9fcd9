// The speech service: the one object through which the speech methods reach
// the model sets and the engine. It works out the model status (starting
// verification and the automatic download as it goes), loads, shares and
// unloads the engine, and keeps the open recordings with their live text,
// closing abandoned ones from its sweep thread.
//
// What a dictation needs of the core (the fast model of the tidy-up) comes
// in with the context of each recording; nothing here includes the core.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/stop.h"
#include "speech/engine.h"
#include "speech/service.h"
#include "speech/tidy.h"

namespace rz::speech {

// Why a speech operation failed, in the order the method layer maps them.
struct SpeechError {
  enum class Kind {
    NotInstalled,
    NoRecording,
    Busy,
    TooManyStreams,
    TooMany,
    Cancelled,
    TooLong,
    Empty,
    Unavailable
  };
  Kind kind;
  std::uint32_t seconds = 0;  // TooLong: the recording limit
  std::string message;        // Unavailable: what failed
  static SpeechError of(Kind k) { return {k, 0, {}}; }
  static SpeechError too_long(std::uint32_t s) { return {Kind::TooLong, s, {}}; }
  static SpeechError unavailable(std::string m) { return {Kind::Unavailable, 0, std::move(m)}; }
  bool operator==(const SpeechError&) const = default;
};

// An engine failure as the service answers it.
SpeechError from_engine_error(const SpeechEngineError& e);
// A measure kept as a float, as a JSON number: its shortest decimal form
// (0.1f gives 0.1), null when it is not finite.
Json float_number(float f);

// Stand-ins for the tidy unit (tests): the tidy of a pause's settled text
// (the dictation rewrite), and the tidy step of the end that makes the
// transcript, given the pause result for exactly the final text when there
// is one. Left empty, the tidy unit's own run with the context's model.
struct TidyHooks {
  std::function<Tidied(const TidyContext&, const std::string& text, const StopToken& token)>
      pause_tidy;
  std::function<std::expected<Transcript, SpeechError>(
      const TidyContext&, const FinalText&, bool tidy, const std::optional<Tidied>& pause_result)>
      tidy;
};

// One background tidy of a pause's settled text.
struct PauseJob {
  std::string text;
  StopToken cancel;
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Tidied> result;
};
// A recording's pause tidy-ups.
struct PauseTidy {
  std::optional<std::pair<std::string, Tidied>> last;  // (heard, result) without a problem
  std::uint64_t started = 0;
  std::shared_ptr<PauseJob> running;
};
inline constexpr std::uint64_t kMaxPauseJobs = 30;

// One open dictation; every field under `mutex`.
struct Recording {
  std::mutex mutex;
  std::string owner;
  std::string settled;
  TidyContext context;
  std::chrono::steady_clock::time_point opened, last_activity;
  std::unique_ptr<LiveRecognition> live;  // out while a piece or the finish works
  std::uint64_t samples = 0;
  PauseTidy pause;

  bool belongs_to(const std::string& key) const { return owner == key; }
  void cancel_pending();
};

class ClaudeWorker;  // speech/claude_worker.h

class SpeechService : public std::enable_shared_from_this<SpeechService> {
 public:
  // Builds the service and starts its sweep thread.
  static std::shared_ptr<SpeechService> create(SpeechSetup setup, TidyHooks hooks = {});
  ~SpeechService();

  const SpeechSetup& setup() const { return setup_; }
  std::uint32_t max_seconds() const { return setup_.settings.recording_limit; }

  // The model status as its JSON answer; may start verification or the
  // automatic download.
  Json status();
  void publish();
  void add_listener(std::function<void(const Json&)> f);

  std::expected<std::shared_ptr<SpeechEngine>, SpeechError> engine();
  void touch_engine();
  void start_download();
  void auto_download();
  // Cancels a running download; answers the status.
  Json download_cancel();

  std::expected<std::shared_ptr<Recording>, SpeechError> recording(const std::string& id,
                                                                   const std::string& key);
  void close_recording(const std::string& id);
  void expire_idle();
  std::size_t open_recordings();

  // The bodies of the recording methods.
  std::expected<Json, SpeechError> open(const std::string& key, TidyContext context);
  std::expected<Json, SpeechError> piece(const std::string& id, const std::string& key,
                                         std::span<const std::int16_t> samples);
  std::expected<Transcript, SpeechError> finish(const std::string& id, const std::string& key,
                                                bool tidy);
  std::expected<Json, SpeechError> cancel(const std::string& id, const std::string& key);
  // A pause: the settled text tidied in the background, shared by calls for
  // the same text; `request` cancels this call's wait.
  std::expected<Json, SpeechError> tidy(const std::string& id, const std::string& key,
                                        const StopToken& request);

  // Tidy jobs of `speech.tidy` by recording id; the lock is held for one
  // insert, removal or look-up at a time.
  std::mutex tidy_jobs_mutex;
  std::map<std::string, StopToken> tidy_jobs;

  // The vocabularies the site answered, by account digest, NUL and scope,
  // with when they came; the lock is held for one look-up, store or
  // removal at a time.
  struct CachedVocabulary {
    std::vector<std::string> team_words, own_words;
    std::vector<Pair> pairs;
    std::chrono::steady_clock::time_point stored;
  };
  std::mutex contexts_mutex;
  std::map<std::string, CachedVocabulary> dictation_contexts;

  // The Claude Code workers of the tidy-up, by worker key.
  std::mutex workers_mutex;
  std::map<std::string, std::shared_ptr<ClaudeWorker>> workers;

 private:
  SpeechService(SpeechSetup setup, TidyHooks hooks);
  Json engine_status(const std::optional<Json>& upgrade);
  void verify(bool current);
  std::chrono::steady_clock::time_point now() const { return setup_.clock->now(); }

  struct Unloaded {};
  struct Loading {};
  struct Loaded {
    std::shared_ptr<SpeechEngine> engine;
    std::chrono::steady_clock::time_point last_use;
  };
  struct Failed {
    std::string text;
  };
  using EngineState = std::variant<Unloaded, Loading, Loaded, Failed>;

  SpeechSetup setup_;
  TidyHooks hooks_;
  std::unique_ptr<DownloadSlot> download_;
  std::mutex engine_mutex_;
  EngineState engine_state_ = Unloaded{};
  std::condition_variable engine_ready_;
  std::mutex table_mutex_;
  std::map<std::string, std::shared_ptr<Recording>> recordings_;
  std::mutex listeners_mutex_;
  std::vector<std::function<void(const Json&)>> listeners_;
  std::mutex verifying_mutex_;
  bool verifying_current_ = false, verifying_previous_ = false;
  // A check of a set folder that ended in an error (one it could not read
  // or record) is not started again while that folder stays as it was:
  // the status answers the error instead, rather than each check's end
  // starting the next at once.
  struct FailedCheck {
    std::string text;
    std::string folder;  // the folder's identity and change time when it failed
  };
  std::optional<FailedCheck> failed_current_, failed_previous_;
};

// The state of one model set, worked out afresh each time.
struct LocalMissing {};
struct LocalDownloading {
  std::uint64_t done = 0, total = 0;
};
// The set folder is there but not known to be installed; `checking` while a
// check of it runs (the download's own final check, or `check_installed`),
// which the status then waits for instead of starting one of its own. A
// file that is not a folder where the set folder belongs reads as missing:
// no check could install it, and the download puts the set in its place.
struct LocalPresent {
  bool checking = false;
};
struct LocalInstalled {};
using LocalState = std::variant<LocalMissing, LocalDownloading, LocalPresent, LocalInstalled>;
LocalState local_state(const ModelStore& store);
// Packed bytes still to fetch for the set: files that a verified other set
// holds count nothing, nor do the parts an unfinished download has done.
std::uint64_t bytes_to_fetch(const ModelStore& store);

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string new_recording_id();
// Fills the buffer from the system's random source, or, when that fails,
// from a keyed hash of a counter and the time.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace rz::speech
