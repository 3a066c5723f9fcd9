/*
 * Runs dictation: keeps the table of open recordings, loads and unloads the recognition engine,
 * follows the state of the model sets and reports it as JSON. A recording is opened, fed pieces,
 * perhaps tidied at pauses, then finished or cancelled. Its live recogniser is moved out while
 * audio is being decoded, and the empty pointer left behind tells other calls that it is busy.
 * Loading the engine and decoding run outside the locks. Where the table and a recording are
 * locked together, the table comes first.
 */
#include "speech/speech_service.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "base/text.h"
#include "speech/claude_worker.h"
#include "speech/threads.h"

namespace rz::speech {

namespace {

using Clock_t = std::chrono::steady_clock;

// Whole time from `from` to `to`; zero when the clock reads earlier.
Clock_t::duration since(Clock_t::time_point from, Clock_t::time_point to) {
  return to > from ? to - from : Clock_t::duration::zero();
}

// What tells one state of a folder from another: its device and inode and
// its change time, which any change to the folder itself (a rename, a new
// or removed entry, new permissions) moves on. Empty when it cannot be read.
std::string folder_stamp(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

Json downloading_json(std::uint64_t done, std::uint64_t total) {
  return Json{{"state", "downloading"}, {"done", done}, {"total", total}};
}

}  // namespace

// JSON has no infinity or NaN, so such a value goes out as null.
Json float_number(float f) {
  if (!std::isfinite(f)) return Json(nullptr);
  // The float's shortest decimal form read as a double, so 0.1f goes out
  // as 0.1 rather than as its widened value 0.10000000149011612.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  double d = f;
  // If the short form could not be written, `d` keeps the plainly widened value.
  if (ec == std::errc()) std::from_chars(buf, end, d);
  return Json(d);
}

namespace {

bool manifest_has_streaming(const Manifest& m) {
  for (const auto& f : m.files)
    if (f.path.starts_with(kStreamingFolder)) return true;
  return false;
}

}  // namespace

// A load failure leaves the switch and becomes "unavailable" with the engine's own text; the other
// two kinds return inside it.
SpeechError from_engine_error(const SpeechEngineError& e) {
  switch (e.kind) {
    case SpeechEngineError::Kind::TooLong:
      return SpeechError::too_long(e.limit);
    case SpeechEngineError::Kind::Busy:
      return SpeechError::of(SpeechError::Kind::Busy);
    case SpeechEngineError::Kind::Load:
      break;
  }
  // The carried text alone: the answer's message puts it in its own words.
  return SpeechError::unavailable(e.detail);
}

Json transcript_json(const Transcript& t) {
  Json j = Json::object();
  j["text"] = t.text;
  j["fixed"] = t.fixed;
  j["tidied"] = t.tidied;
  // The key is present either way; null means that `said` holds nothing.
  j["said"] = t.said ? Json(*t.said) : Json(nullptr);
  j["seconds"] = float_number(t.seconds);
  return j;
}

// The caller holds the recording's lock. Moving the pointer out empties `running`, so a job is
// stopped here once; its worker has its own reference and can still post a result.
void Recording::cancel_pending() {
  if (auto job = std::move(pause.running)) job->cancel.stop();
}

namespace {

// Under the recording's lock: a finished job leaves `running`, and its
// result is kept when it had no problem.
void settle_pause_job(PauseTidy& p) {
  if (!p.running) return;
  std::lock_guard lock(p.running->mutex);
  if (!p.running->result) return;
  // A job that failed leaves `last` as it was, so asking again for the same text starts a new job
  // instead of repeating the failure.
  if (!p.running->result->problem) p.last.emplace(p.running->text, *p.running->result);
  p.running.reset();
}

// Waits until the worker posts a result, even after a stop was asked for. With a null `request`
// the caller has no way to cut the wait short.
Tidied await_pause_job(PauseJob& job, const StopToken* request) {
  std::unique_lock lock(job.mutex);
  while (!job.result) {
    // Callers waiting for the same text share one job, so a stop from one of them ends it for the
    // others too.
    if (request && request->stop_requested()) job.cancel.stop();
    // The short timeout is there for `request`: its stop does not signal `done`, so it has to be
    // polled for.
    job.done.wait_for(lock, std::chrono::milliseconds(20));
  }
  return *job.result;
}

// If tidying failed or did not happen, the text as heard is given back, so the reply has a usable
// "text" in each case.
Json pause_reply(const std::string& heard, const Tidied& t) {
  const bool ok = t.tidied && !t.problem;
  return Json{{"text", ok ? t.text : heard}, {"heard", heard}, {"tidied", ok}};
}

}  // namespace

// ---- model sets

LocalState local_state(const ModelStore& store) {
  // The order matters: this store's own activity comes first, then a finished installation, then
  // progress read from the lock holder. A folder that merely exists comes last and means that a
  // check is still needed.
  DownloadPhase phase = store.phase();
  if (auto* d = std::get_if<PhaseDownloading>(&phase)) return LocalDownloading{d->done, d->total};
  // `true` says that a check is already under way, which keeps `status` from starting another.
  if (std::holds_alternative<PhaseVerifying>(phase)) return LocalPresent{true};
  if (is_installed(store)) return LocalInstalled{};
  if (auto p = read_lock_holder_progress(store)) return LocalDownloading{p->done, p->total};
  std::error_code ec;
  if (fs::is_directory(store.set_folder(), ec)) return LocalPresent{};
  return LocalMissing{};
}

std::uint64_t bytes_to_fetch(const ModelStore& store) {
  // Parts that an unfinished download already unpacked are not fetched
  // again when it resumes.
  const PartialState partial = load_partial_state(
      store.models_folder / ".partial" / store.manifest.set / "state.json", store.manifest);
  auto done = [&](const Part& p) {
    return std::find(partial.done.begin(), partial.done.end(), p.name) != partial.done.end();
  };
  // With two parts packed to 40 and 60 bytes and the first already unpacked, a file adds 60.
  std::uint64_t sum = 0;
  for (const auto& file : store.manifest.files) {
    // A file found in another set costs nothing, but only if that set is installed; otherwise its
    // parts are counted as usual.
    if (auto copy = find_local_copy(store, file)) {
      ModelStore other;
      other.models_folder = store.models_folder;
      other.manifest = *copy->set;
      if (is_installed(other)) continue;
    }
    for (const auto& part : file.parts)
      if (!done(part)) sum += part.packed;
  }
  return sum;
}

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  // One call may deliver fewer bytes than asked for, so the loop goes on from where the last one
  // ended.
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == out.size()) return;
  // The system's source failed: a digest of a process key, a counter and
  // the time.
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t key =
      reinterpret_cast<std::uintptr_t>(&counter) ^
      static_cast<std::uint64_t>(Clock_t::now().time_since_epoch().count());
  for (std::size_t at = 0; at < out.size();) {
    Sha256 h;
    std::uint64_t words[3] = {
        key, counter.fetch_add(1),
        static_cast<std::uint64_t>(Clock_t::now().time_since_epoch().count())};
    h.update(words, sizeof words);
    const std::string digest = h.hex();
    // Two hex digits make one byte: "a7" gives 10 * 16 + 7 = 167.
    for (std::size_t i = 0; i + 1 < digest.size() && at < out.size(); i += 2)
      out[at++] = static_cast<std::uint8_t>(hex_digit_value(digest[i]) * 16 +
                                            hex_digit_value(digest[i + 1]));
  }
}

// Sixteen random bytes give an id of 32 hex digits.
std::string new_recording_id() {
  std::uint8_t bytes[16];
  random_bytes(bytes);
  return hex_lower(std::span<const std::uint8_t>(bytes, 16));
}

// ---- the service

SpeechService::SpeechService(SpeechSetup setup, TidyHooks hooks)
    : setup_(std::move(setup)), hooks_(std::move(hooks)) {}

SpeechService::~SpeechService() = default;

// The service must be owned by a shared pointer, because `status` calls shared_from_this. The
// callbacks hold weak pointers, so neither the download nor the sweep keeps the service alive.
std::shared_ptr<SpeechService> SpeechService::create(SpeechSetup setup, TidyHooks hooks) {
  auto s = std::shared_ptr<SpeechService>(new SpeechService(std::move(setup), std::move(hooks)));
  std::weak_ptr<SpeechService> weak = s;
  s->download_ = std::make_unique<DownloadSlot>(
      s->setup_.current_store, s->setup_.clock,
      [weak] {
        if (auto me = weak.lock()) me->publish();
      },
      [weak] {
        auto me = weak.lock();
        if (!me) return;
        std::shared_ptr<SpeechEngine> engine;
        {
          // Only the pointer is copied under the lock; the streaming model is loaded without it,
          // so status requests need not wait for that.
          std::lock_guard lock(me->engine_mutex_);
          if (auto* l = std::get_if<Loaded>(&me->engine_state_)) engine = l->engine;
        }
        // With no engine loaded there is nothing to extend; the next load reads the set's folder
        // anyway.
        if (!engine || engine->has_streaming()) return;
        auto added = engine->load_streaming(me->setup_.current_store->set_folder());
        if (added && *added) me->publish();
      });
  const auto period = s->setup_.settings.sweep_period;
  // Without the sweep, lookups and opens still close abandoned recordings.
  (void)start_speech_sweep("speech-sweep", period, [weak] {
    auto me = weak.lock();
    if (!me) return false;
    me->expire_idle();
    return true;
  });
  return s;
}

void SpeechService::add_listener(std::function<void(const Json&)> f) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.push_back(std::move(f));
}

void SpeechService::publish() {
  // The status is built before the listeners are locked. It takes `engine_mutex_` and
  // `verifying_mutex_`, so no caller may hold either of them when publishing.
  Json st = status();
  std::lock_guard lock(listeners_mutex_);
  // Listeners run with the list locked, so one must not add a listener or publish from inside its
  // callback.
  for (auto& f : listeners_) f(st);
}

void SpeechService::verify(bool current) {
  std::shared_ptr<ModelStore> store = current ? setup_.current_store : setup_.previous_store;
  std::optional<FailedCheck> failed;
  if (store) {
    // Otherwise the next status shows the outcome.
    if (auto r = check_installed(*store); !r) {
      failed = FailedCheck{
          "the speech model set " + store->manifest.set + " could not be checked: " + r.error(),
          folder_stamp(store->set_folder())};
    }
  }
  {
    // The flag and the outcome change under one lock, so `status` sees either a running check or
    // its result, and no gap between them.
    std::lock_guard lock(verifying_mutex_);
    (current ? verifying_current_ : verifying_previous_) = false;
    (current ? failed_current_ : failed_previous_) = std::move(failed);
  }
  publish();
}

// Asking has effects: it may start a check or a download. An installed current set goes straight
// to the engine's state. Otherwise the current set's progress is worked out first; it is attached
// to the engine's state if the previous set can serve, and is the whole answer if not.
Json SpeechService::status() {
  ModelStore& a = *setup_.current_store;
  ModelStore* b = setup_.previous_store.get();
  std::optional<Json> upgrade;
  // Starts a check of the set unless one runs; answers the error of the
  // last check instead when it failed on the folder as it still is.
  auto start_verify = [this](bool current, const ModelStore& store) -> std::optional<std::string> {
    const std::string stamp = folder_stamp(store.set_folder());
    std::lock_guard lock(verifying_mutex_);
    bool& flag = current ? verifying_current_ : verifying_previous_;
    if (flag) return std::nullopt;
    const auto& failed = current ? failed_current_ : failed_previous_;
    // Without this test a failing check would repeat endlessly: `verify` publishes, publishing
    // asks for the status, and the status would start the next check. A changed folder gives a new
    // stamp and so a new attempt; an empty stamp matches nothing.
    if (failed && !stamp.empty() && failed->folder == stamp) return failed->text;
    flag = true;
    // The task holds a shared pointer, so the service lives until the check ends. If no thread can
    // be had the flag is cleared again, and a later status may retry.
    if (!start_speech_work(
            "speech-verify", [] {}, [me = shared_from_this(), current] { me->verify(current); })) {
      flag = false;
    }
    return std::nullopt;
  };
  LocalState sa = local_state(a);
  if (std::holds_alternative<LocalInstalled>(sa)) return engine_status(std::nullopt);
  if (auto* d = std::get_if<LocalDownloading>(&sa)) {
    upgrade = downloading_json(d->done, d->total);
  } else if (auto* p = std::get_if<LocalPresent>(&sa)) {
    std::optional<std::string> failed;
    if (!p->checking) failed = start_verify(true, a);
    upgrade =
        failed ? Json{{"state", "error"}, {"message", *failed}} : Json{{"state", "verifying"}};
  } else {
    std::optional<std::string> failure;
    // Read before `auto_download`, because starting a download clears the stored failure.
    if (auto f = download_->last_failure()) failure = f->text;
    LocalState sb = b ? local_state(*b) : LocalState{LocalMissing{}};
    if (b && std::holds_alternative<LocalInstalled>(sb)) {
      auto_download();
      // While the wait after a failure lasts nothing runs and the error is shown; once a retry is
      // running, its progress takes the error's place.
      if (failure && !download_->running()) {
        upgrade = Json{{"state", "error"}, {"message", *failure}};
      } else {
        // The state is read again because a download may just have been started. Until that
        // reports progress, the answer is 0 of the bytes still to fetch.
        LocalState again = local_state(a);
        if (auto* d2 = std::get_if<LocalDownloading>(&again))
          upgrade = downloading_json(d2->done, d2->total);
        else
          upgrade = downloading_json(0, bytes_to_fetch(a));
      }
    } else if (auto* p = b ? std::get_if<LocalPresent>(&sb) : nullptr) {
      if (!p->checking) {
        // Neither set is ready at this point, so the state is the whole answer and not an upgrade
        // beside a working engine.
        if (auto failed = start_verify(false, *b))
          return Json{{"state", "error"}, {"message", *failed}};
      }
      return Json{{"state", "verifying"}};
    } else if (failure) {
      return Json{{"state", "error"}, {"message", *failure}};
    } else {
      // "size" is the manifest's figure for the set; "packed" is what a download would still have
      // to fetch.
      return Json{{"state", "missing"}, {"size", a.manifest.size}, {"packed", bytes_to_fetch(a)}};
    }
  }
  if (b && std::holds_alternative<LocalInstalled>(local_state(*b))) return engine_status(upgrade);
  // Each path that gets here has filled `upgrade`; the others have returned.
  return *upgrade;
}

// The upgrade is attached only to a "ready" answer; while the engine loads or after it failed,
// that state is reported alone.
Json SpeechService::engine_status(const std::optional<Json>& upgrade) {
  std::lock_guard lock(engine_mutex_);
  if (std::holds_alternative<Loading>(engine_state_)) return Json{{"state", "loading"}};
  if (auto* f = std::get_if<Failed>(&engine_state_))
    return Json{{"state", "error"}, {"message", f->text}};
  Json j{{"state", "ready"}};
  if (auto* l = std::get_if<Loaded>(&engine_state_)) {
    j["loaded"] = true;
    j["live"] = l->engine->has_streaming() ? "stream" : "aed";
  } else {
    j["loaded"] = false;
    // Nothing is loaded yet, so this is a forecast. No upgrade means that the current set is the
    // one to be loaded, and its manifest tells whether it can stream; with an upgrade pending the
    // answer is "aed".
    j["live"] =
        !upgrade && manifest_has_streaming(setup_.current_store->manifest) ? "stream" : "aed";
  }
  if (upgrade) j["upgrade"] = *upgrade;
  return j;
}

void SpeechService::start_download() { download_->start(); }

void SpeechService::auto_download() {
  if (download_->running()) return;
  auto failure = download_->last_failure();
  if (!failure) {
    start_download();
    return;
  }
  auto t = now();
  // A clock reading before the failure counts as no time passed.
  if (t < failure->at) return;
  // At least 300 seconds must pass after a failure, or each status request would start another
  // attempt. The cast drops fractions: 299.9 seconds count as 299 and still wait.
  if (std::chrono::duration_cast<std::chrono::seconds>(t - failure->at).count() < 300) return;
  start_download();
}

Json SpeechService::download_cancel() {
  // The worker stops in its own time, so the status returned here may still show the download.
  download_->cancel();
  return status();
}

// Answers the loaded engine or loads it, one caller at a time, while others wait for the outcome.
// Each pass decides under the lock; where the lock was given up for a check, the pass starts over
// because the state may have changed. A failed load is not final: the next caller, or a waiter
// woken by it, tries again.
std::expected<std::shared_ptr<SpeechEngine>, SpeechError> SpeechService::engine() {
  for (;;) {
    std::unique_lock lock(engine_mutex_);
    engine_ready_.wait(lock, [this] { return !std::holds_alternative<Loading>(engine_state_); });
    if (auto* l = std::get_if<Loaded>(&engine_state_)) {
      l->last_use = now();
      return l->engine;
    }
    ModelStore& a = *setup_.current_store;
    ModelStore* b = setup_.previous_store.get();
    std::optional<fs::path> folder;
    bool restart = false;
    // Tries the previous set by checking it here; true: start again.
    auto try_previous = [&]() -> bool { return b && check_installed(*b).value_or(false); };
    LocalState sa = local_state(a);
    if (std::holds_alternative<LocalInstalled>(sa)) {
      folder = a.set_folder();
    } else {
      LocalState sb = b ? local_state(*b) : LocalState{LocalMissing{}};
      const bool b_installed = b && std::holds_alternative<LocalInstalled>(sb);
      // The current set is on disk but unchecked and the previous one cannot serve, so the check
      // is made here, with the lock released. The previous set gets its turn only if the current
      // one does not pass.
      if (std::holds_alternative<LocalPresent>(sa) && !b_installed) {
        lock.unlock();
        if (check_installed(a).value_or(false) || try_previous()) {
          restart = true;
        } else {
          return std::unexpected(SpeechError::of(SpeechError::Kind::NotInstalled));
        }
      } else if (b_installed) {
        lock.unlock();
        auto_download();
        lock.lock();
        // Another caller may have begun or finished a load while the lock was released; only an
        // idle or failed state lets this one go on with the previous set.
        if (!std::holds_alternative<Unloaded>(engine_state_) &&
            !std::holds_alternative<Failed>(engine_state_)) {
          restart = true;
        } else {
          folder = b->set_folder();
        }
      } else if (b && std::holds_alternative<LocalPresent>(sb)) {
        lock.unlock();
        if (try_previous()) {
          restart = true;
        } else {
          return std::unexpected(SpeechError::of(SpeechError::Kind::NotInstalled));
        }
      } else {
        return std::unexpected(SpeechError::of(SpeechError::Kind::NotInstalled));
      }
    }
    if (restart) continue;
    // Set under the same lock as the tests above, so two callers cannot both start a load.
    engine_state_ = Loading{};
    lock.unlock();
    publish();
    auto loaded = setup_.engine_loader(*folder);
    std::expected<std::shared_ptr<SpeechEngine>, SpeechError> answer =
        std::unexpected(SpeechError::of(SpeechError::Kind::NotInstalled));
    // Both outcomes must replace Loading and be followed by the wake-up; otherwise the waiting
    // callers would never go on.
    lock.lock();
    if (loaded) {
      engine_state_ = Loaded{*loaded, now()};
      answer = *loaded;
    } else {
      engine_state_ = Failed{loaded.error()};
      answer = std::unexpected(SpeechError::unavailable(loaded.error()));
    }
    engine_ready_.notify_all();
    lock.unlock();
    publish();
    return answer;
  }
}

void SpeechService::touch_engine() {
  std::lock_guard lock(engine_mutex_);
  if (auto* l = std::get_if<Loaded>(&engine_state_)) l->last_use = now();
}

// ---- recordings

std::expected<std::shared_ptr<Recording>, SpeechError> SpeechService::recording(
    const std::string& id, const std::string& key) {
  // Done on each lookup, so a recording past its time is refused even if the sweep has not come
  // round.
  expire_idle();
  std::shared_ptr<Recording> r;
  {
    std::lock_guard table(table_mutex_);
    auto it = recordings_.find(id);
    if (it == recordings_.end())
      return std::unexpected(SpeechError::of(SpeechError::Kind::NoRecording));
    r = it->second;
  }
  std::lock_guard lock(r->mutex);
  // A wrong key gets the same answer as an unknown id, so the reply does not tell that the
  // recording exists.
  if (r->owner != key) return std::unexpected(SpeechError::of(SpeechError::Kind::NoRecording));
  return r;
}

void SpeechService::close_recording(const std::string& id) {
  std::lock_guard table(table_mutex_);
  auto it = recordings_.find(id);
  if (it == recordings_.end()) return;
  // `r` is declared before the lock on its mutex and so is destroyed after it; the recording
  // cannot vanish while that mutex is held. An id that is no longer in the table is simply
  // ignored.
  auto r = std::move(it->second);
  recordings_.erase(it);
  std::lock_guard lock(r->mutex);
  r->cancel_pending();
}

std::size_t SpeechService::open_recordings() {
  std::lock_guard table(table_mutex_);
  return recordings_.size();
}

void SpeechService::expire_idle() {
  const auto t = now();
  const auto idle_limit = setup_.settings.recording_idle;
  // With a limit of 180 seconds a recording is closed once it is more than 240 seconds old,
  // however active it is.
  const auto age_limit = std::chrono::seconds(setup_.settings.recording_limit + 60);
  // The ids are collected first because `close_recording` locks the table itself and erases from
  // the map being walked here.
  std::vector<std::string> expired;
  {
    std::lock_guard table(table_mutex_);
    for (auto& [id, r] : recordings_) {
      std::lock_guard lock(r->mutex);
      if (!r->live) continue;  // a piece or the finish is at work
      if (since(r->last_activity, t) > idle_limit || since(r->opened, t) > age_limit)
        expired.push_back(id);
    }
  }
  for (const auto& id : expired) close_recording(id);
  // The engine's idle time is looked at only when no recording is left in the table.
  if (open_recordings() != 0) return;
  bool unloaded = false;
  {
    std::lock_guard lock(engine_mutex_);
    if (auto* l = std::get_if<Loaded>(&engine_state_)) {
      if (since(l->last_use, t) >= setup_.settings.engine_idle) {
        // This drops the service's own reference; whoever still holds the shared pointer can go on
        // using the engine.
        engine_state_ = Unloaded{};
        unloaded = true;
      }
    }
  }
  // Published after the lock is released, since building the status takes `engine_mutex_` again.
  if (unloaded) publish();
}

std::expected<Json, SpeechError> SpeechService::open(const std::string& key, TidyContext context) {
  expire_idle();
  // The caller's earlier recordings are closed before the count, so opening anew replaces them and
  // they do not use up the limit.
  std::vector<std::string> own;
  {
    std::lock_guard table(table_mutex_);
    for (auto& [id, r] : recordings_) {
      std::lock_guard lock(r->mutex);
      if (r->belongs_to(key)) own.push_back(id);
    }
  }
  for (const auto& id : own) close_recording(id);
  const auto limit = setup_.settings.max_recordings;
  // An early refusal that spares loading the engine; the count is not yet binding, as the table is
  // unlocked again at once.
  if (open_recordings() >= limit)
    return std::unexpected(SpeechError::of(SpeechError::Kind::TooManyStreams));
  auto engine = this->engine();
  if (!engine) return std::unexpected(engine.error());
  auto words = dictation_words(context.team_words, context.own_words, context.pairs);
  auto live = (*engine)->open_with_words(words);
  if (!live) return std::unexpected(from_engine_error(live.error()));
  if (context.model) {
    // Built here, before `context` is moved into the recording.
    std::string system = build_tidy_request(kRewritePrompt, context);
    if (!start_speech_work(
            "speech-warm-up", [] {},
            [model = context.model, system = std::move(system)] { model->prepare(system); })) {
      return std::unexpected(SpeechError::unavailable("no thread to prepare the fast model"));
    }
  }
  auto rec = std::make_shared<Recording>();
  rec->owner = key;
  rec->context = std::move(context);
  rec->opened = rec->last_activity = now();
  rec->live = std::move(*live);
  std::string id = new_recording_id();
  {
    std::lock_guard table(table_mutex_);
    // Counted again under the lock that also covers the insertion. With a limit of 3 and two open,
    // two callers can both pass the first test; here the second of them finds three and is
    // refused.
    if (recordings_.size() >= limit)
      return std::unexpected(SpeechError::of(SpeechError::Kind::TooManyStreams));
    recordings_.emplace(id, rec);
  }
  return Json{{"id", id}};
}

std::expected<Json, SpeechError> SpeechService::piece(const std::string& id, const std::string& key,
                                                      std::span<const std::int16_t> samples) {
  auto found = recording(id, key);
  if (!found) return std::unexpected(found.error());
  Recording& r = **found;
  const std::uint32_t limit = setup_.settings.recording_limit;
  // Three seconds more than the limit are accepted: at 180 seconds that is 183 seconds of samples.
  // The product is computed in 64 bits.
  const std::uint64_t sample_limit = std::uint64_t(limit) * kSampleRate + 3 * kSampleRate;
  std::unique_ptr<LiveRecognition> live;
  {
    std::unique_lock lock(r.mutex);
    if (r.samples + samples.size() > sample_limit) {
      // Going over the limit ends the recording, not just this piece. The lock has to be released
      // first, because `close_recording` takes the table's lock and then this one.
      lock.unlock();
      close_recording(id);
      return std::unexpected(SpeechError::too_long(limit));
    }
    if (!r.live) return std::unexpected(SpeechError::of(SpeechError::Kind::Busy));
    // From here until the recogniser is put back, another piece or a finish gets Busy, and
    // `expire_idle` passes this recording over.
    live = std::move(r.live);
    r.last_activity = now();
  }
  auto fed = live->feed(samples);
  std::unique_lock lock(r.mutex);
  // `r` remains valid even if the recording was closed during decoding, because `found` still
  // holds a reference.
  r.live = std::move(live);
  r.last_activity = now();
  if (!fed) {
    lock.unlock();
    close_recording(id);
    return std::unexpected(from_engine_error(fed.error()));
  }
  r.samples += samples.size();
  // This is the text that a later `tidy` works on; the pending words are left out.
  r.settled = fed->fixed;
  touch_engine();
  Json parts = Json::array();
  auto segments = r.live->segments();
  static constexpr const char* kStates[] = {"final", "writing", "live"};
  for (const auto& s : segments) {
    // Kinds 0 and 1 read "final" and "writing"; 2 and anything above it reads "live".
    parts.push_back(Json{{"id", s.number},
                         {"state", kStates[s.kind < 3 ? s.kind : 2]},
                         {"text", s.text},
                         {"start", float_number(s.start)}});
  }
  // With no segments the reply is made of at most two parts: the fixed text as 0 and the pending
  // text as 1, both starting at zero.
  if (segments.empty()) {
    if (!fed->fixed.empty())
      parts.push_back(Json{{"id", 0}, {"state", "final"}, {"text", fed->fixed}, {"start", 0.0f}});
    if (!fed->pending.empty())
      parts.push_back(Json{{"id", 1}, {"state", "live"}, {"text", fed->pending}, {"start", 0.0f}});
  }
  // Read while the lock is held; once it is released another call may take `live` away.
  const bool streaming = r.live->is_streaming();
  lock.unlock();
  Json reply = Json::object();
  reply["text"] = fed->text;
  reply["settled"] = fed->fixed;
  reply["partial"] = fed->pending;
  reply["seconds"] = float_number(fed->seconds);
  reply["quiet"] = float_number(fed->silence);
  reply["parts"] = std::move(parts);
  reply["live"] = streaming ? "stream" : "aed";
  return reply;
}

std::expected<Transcript, SpeechError> SpeechService::finish(const std::string& id,
                                                             const std::string& key, bool tidy) {
  auto found = recording(id, key);
  if (!found) return std::unexpected(found.error());
  Recording& r = **found;
  std::unique_ptr<LiveRecognition> live;
  TidyContext context;
  {
    std::lock_guard lock(r.mutex);
    if (!r.live) return std::unexpected(SpeechError::of(SpeechError::Kind::Busy));
    // The recogniser is not put back: a finish ends the recording whether or not decoding
    // succeeds.
    live = std::move(r.live);
    context = r.context;
  }
  {
    std::lock_guard table(table_mutex_);
    // Removed before the final decoding, so the id is unknown to new calls and the place in the
    // table is free for another recording.
    recordings_.erase(id);
  }
  auto final_text = live->finish_with_pairs();
  // Frees the recogniser before the tidying, which may wait for a model.
  live.reset();
  if (!final_text) {
    std::lock_guard lock(r.mutex);
    r.cancel_pending();
    return std::unexpected(from_engine_error(final_text.error()));
  }
  touch_engine();
  std::optional<Tidied> pause_result;
  {
    std::lock_guard lock(r.mutex);
    const std::string& f = final_text->text;
    if (!tidy || f.empty()) {
      r.cancel_pending();
    } else {
      settle_pause_job(r.pause);
      // A pause result is reused only if its text equals the final text exactly. If "one two" was
      // tidied and "three" was said afterwards, the result does not fit and is left out.
      if (r.pause.last && r.pause.last->first == f) {
        pause_result = r.pause.last->second;
      } else if (auto job = std::move(r.pause.running)) {
        if (job->text != f) {
          job->cancel.stop();
        } else {
          // The job already works on the final text, so waiting for it avoids starting the same
          // work over. If it ends with a problem, `pause_result` stays empty.
          Tidied t = await_pause_job(*job, nullptr);
          if (!t.problem) pause_result = std::move(t);
        }
      }
    }
  }
  if (hooks_.tidy) return hooks_.tidy(context, *final_text, tidy, pause_result);
  return tidy_transcript(context, final_text->text, final_text->pairs, final_text->seconds, tidy,
                         pause_result);
}

std::expected<Json, SpeechError> SpeechService::tidy(const std::string& id, const std::string& key,
                                                     const StopToken& request) {
  auto found = recording(id, key);
  if (!found) return std::unexpected(found.error());
  Recording& r = **found;
  std::shared_ptr<PauseJob> job;
  std::string heard;
  {
    std::lock_guard lock(r.mutex);
    // The job gets its own copy of the context, since it may outlast the recording.
    TidyContext snapshot = r.context;
    heard = r.settled;
    // While a piece is being decoded the recogniser is away, and the job then runs without text
    // pairs.
    std::vector<TextPair> parts = r.live ? r.live->text_pairs() : std::vector<TextPair>{};
    PauseTidy& p = r.pause;
    settle_pause_job(p);
    if (trim_space(heard).empty()) return Json{{"text", ""}, {"heard", ""}, {"tidied", false}};
    if (p.last && p.last->first == heard) return pause_reply(heard, p.last->second);
    if (p.running && p.running->text == heard) {
      // The same text is already being tidied, so this call joins that job and does not add to the
      // count.
      job = p.running;
    } else {
      // The cap counts jobs started over the recording's whole life; answers from `last` and
      // joined jobs are free.
      if (p.started >= kMaxPauseJobs)
        return std::unexpected(SpeechError::of(SpeechError::Kind::TooMany));
      // The older job works on text that has since changed. Callers still waiting for it get
      // whatever result it posts after the stop.
      if (p.running) std::exchange(p.running, nullptr)->cancel.stop();
      ++p.started;
      job = std::make_shared<PauseJob>();
      job->text = heard;
      auto stop = [job] { job->cancel.stop(); };
      if (!start_speech_work("speech-pause-tidy", std::move(stop),
                             [job, snapshot = std::move(snapshot),
                              snapshot_parts = std::move(parts), run = hooks_.pause_tidy] {
                               Tidied t;
                               if (run) {
                                 t = run(snapshot, job->text, job->cancel);
                               } else {
                                 // A context without a model still goes through `run_tidy`, with
                                 // NoModel in its place, so the result takes the same path.
                                 NoModel none;
                                 FastModel& model = snapshot.model ? *snapshot.model
                                                                   : static_cast<FastModel&>(none);
                                 t = run_tidy(model, TidyMode::Rewrite, job->text, snapshot_parts,
                                              snapshot, job->cancel);
                               }
                               {
                                 std::lock_guard done(job->mutex);
                                 job->result = std::move(t);
                               }
                               job->done.notify_all();
                             })) {
        // No worker will ever post a result, so one is set here; the wait below then returns at
        // once and the reply carries the text as heard.
        job->result = Tidied{job->text, TidyProblem{TidyProblem::Kind::Failed, "no thread"}, false};
      }
      p.running = job;
    }
  }
  // The recording's lock is released by now, so new pieces can be fed during the wait. The result
  // is moved to `last` by the next `tidy` or `finish`.
  Tidied t = await_pause_job(*job, &request);
  // Only a cancelled job becomes an error; any other problem gives the heard text with "tidied"
  // false.
  if (t.problem && t.problem->kind == TidyProblem::Kind::Cancelled)
    return std::unexpected(SpeechError::of(SpeechError::Kind::Cancelled));
  return pause_reply(job->text, t);
}

std::expected<Json, SpeechError> SpeechService::cancel(const std::string& id,
                                                       const std::string& key) {
  auto found = recording(id, key);
  if (!found) return std::unexpected(found.error());
  // The lookup was needed only to check id and key. Giving up this reference lets the close below
  // free the recording, unless another call still holds it.
  found->reset();
  close_recording(id);
  return Json{{"ok", true}};
}

}  // namespace rz::speech
