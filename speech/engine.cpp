/*
 * Turns recorded 16-bit samples into text, either in one call or live while the recording is still
 * growing. A voice activity detector cuts the samples into stretches of speech, and offline
 * recognisers write each stretch down while the caller holds the engine's recogniser lock. Live
 * work takes one of two forms: without a streaming model, the stretches are recognised inside each
 * feed; with one, a streaming decoder supplies provisional text at once, and a writer thread
 * replaces it stretch by stretch with offline text. The engine is held through shared pointers, so
 * open recordings and the writer thread keep its models alive.
 */
#include "speech/engine.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/text.h"
#include "speech/models.h"
#include "speech/text.h"
#include "speech/threads.h"

namespace rz::speech {

// ---------------------------------------------------------------- errors

std::string SpeechEngineError::text() const {
  // Load, TooLong and Busy have their own sentences; any other kind falls through to the bare
  // detail. The minutes come from whole division, so a limit of 330 seconds reads as 5 minutes.
  switch (kind) {
    case Kind::Load:
      return "the speech models could not be loaded: " + detail;
    case Kind::TooLong:
      return fmt::format("keep a recording under {} minutes", limit / 60);
    case Kind::Busy:
      return "the computer is busy writing other recordings down";
  }
  return detail;
}

// ---------------------------------------------------------------- files

std::expected<fs::path, std::string> require_model_file(const fs::path& folder,
                                                        const std::string& relative) {
  fs::path p = folder / manifest_relative(relative);
  std::error_code ec;
  // With the error code given, exists() answers false instead of throwing, so a path that cannot
  // be examined is also reported as missing.
  if (!fs::exists(p, ec)) return std::unexpected(relative + " is missing");
  return p;
}

namespace {

// The order is part of the contract: load_streaming_recogniser takes the paths by index as
// encoder, decoder, joiner and tokens. Reordering the names would hand the wrong file to each
// slot.
const std::vector<std::string>& streaming_files() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> f;
    for (auto n : {"encoder.int8.onnx", "decoder.onnx", "joiner.int8.onnx", "tokens.txt"})
      f.push_back(std::string(kStreamingFolder) + "/" + n);
    return f;
  }();
  return files;
}

// Dividing by 32768 maps the 16-bit range into -1.0 up to just under 1.0: -32768 becomes -1.0 and
// 16384 becomes 0.5.
std::vector<float> to_float(std::span<const std::int16_t> s) {
  std::vector<float> out(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<float>(s[i]) / 32768.0f;
  return out;
}

float seconds_of(std::uint64_t samples) { return static_cast<float>(samples) / kSampleRate; }

// Linux allows 15 characters in a thread name and refuses longer ones; the result is ignored here,
// so a longer name would silently not be set.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// sherpa-onnx lets ONNX Runtime's exceptions (a model file that does not
// parse, for one) pass through its C interface: a call that throws answers
// null here, as a failed creation does.
template <typename F>
auto guarded(F f) noexcept -> decltype(f()) {
  // The function is noexcept, so an exception that got past this catch would end the process. F
  // has to return a pointer type for the null answer to compile.
  try {
    return f();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

// Looks for the files without opening them: one that exists but does not parse still counts as
// present, and shows up later as a failed load.
bool streaming_files_present(const fs::path& folder) {
  for (const auto& f : streaming_files()) {
    std::error_code ec;
    if (!fs::exists(folder / manifest_relative(f), ec)) return false;
  }
  return true;
}

// Uses the physical core count when it is known, otherwise half the processors, and keeps the
// result within 1 to 6. For example, 8 cores give 6, while 0 known cores with 4 processors give 2.
int offline_thread_count(int physical_cores, int processors) {
  int t = physical_cores > 0 ? physical_cores : std::max(processors / 2, 1);
  return std::clamp(t, 1, 6);
}

int offline_thread_count() {
  // Physical cores: distinct (package, core) pairs of the online processors.
  std::set<std::pair<std::string, std::string>> cores;
  // An absent cpu0 entry is passed over, but the first absent entry after it ends the scan. With
  // no entries at all the set stays empty, and the processor count decides instead.
  for (int cpu = 0; cpu < 4096; ++cpu) {
    fs::path topo =
        fs::path("/sys/devices/system/cpu") / ("cpu" + std::to_string(cpu)) / "topology";
    std::ifstream core(topo / "core_id"), pkg(topo / "physical_package_id");
    if (!core) {
      if (cpu > 0) break;
      continue;
    }
    std::string c, p;
    core >> c;
    pkg >> p;
    // Hardware threads of one core share the same pair and are counted once. The package belongs
    // in the key because core numbers can repeat between packages.
    cores.insert({p, c});
  }
  long procs = ::sysconf(_SC_NPROCESSORS_ONLN);
  return offline_thread_count(static_cast<int>(cores.size()),
                              static_cast<int>(procs > 0 ? procs : 1));
}

// Keeps a byte offset into the live text meaningful after the decoder has rewritten that text.
// Pure growth leaves the mark alone; otherwise it is pulled back to where the texts part. From
// "hello wor" to "hello war" the common part is 7 bytes, so a mark of 9 becomes 7 and a mark of 6
// stays.
std::size_t revise_tail_mark(const std::string& before, const std::string& now, std::size_t mark) {
  if (now.size() >= before.size() && now.compare(0, before.size(), before) == 0) return mark;
  // Longest common prefix in whole characters.
  std::size_t i = 0, common = 0;
  while (i < before.size() && i < now.size()) {
    auto a = decode_utf8(before, i), b = decode_utf8(now, i);
    // A sequence that decodes to length 0 is stepped over as one byte, so the loop always
    // advances. Comparing whole characters keeps the mark from landing inside a multi-byte one.
    std::size_t la = a.length ? a.length : 1, lb = b.length ? b.length : 1;
    if (la != lb || before.compare(i, la, now, i, lb) != 0) break;
    i += la;
    common = i;
  }
  return std::min(mark, common);
}

// ---------------------------------------------------------------- vad

std::expected<std::unique_ptr<Vad>, std::string> Vad::create(const std::string& model,
                                                             std::uint32_t limit_seconds) {
  auto api = sherpa::api();
  if (!api) return std::unexpected(api.error());
  sherpa::VadModelConfig c{};
  // The configuration only borrows this pointer, so the caller's string has to live until the
  // detector has been created.
  c.silero_vad.model = model.c_str();
  c.silero_vad.threshold = 0.5f;
  c.silero_vad.min_silence_duration = 0.5f;
  c.silero_vad.min_speech_duration = 0.25f;
  c.silero_vad.window_size = static_cast<int32_t>(kVadWindow);
  c.silero_vad.max_speech_duration = 25.0f;
  c.sample_rate = kSampleRate;
  c.num_threads = 1;
  c.debug = 0;
  c.ten_vad.model = "";
  const sherpa::Vad* v = guarded([&] {
    // The detector's buffer is sized in seconds and gets 30 more than the limit, which covers the
    // 3 seconds of grace that the length checks allow. A limit of 600 gives 630.
    return (*api)->CreateVoiceActivityDetector(&c, static_cast<float>(limit_seconds) + 30.0f);
  });
  if (!v) return std::unexpected("Silero VAD");
  return std::unique_ptr<Vad>(new Vad(*api, v));
}

Vad::~Vad() { api_->DestroyVoiceActivityDetector(vad_); }
// An empty span is skipped because finishing a recording passes on whatever is left after the last
// whole window, which may be nothing.
void Vad::accept(std::span<const float> s) {
  if (!s.empty())
    api_->VoiceActivityDetectorAcceptWaveform(vad_, s.data(), static_cast<int32_t>(s.size()));
}
bool Vad::detected() { return api_->VoiceActivityDetectorDetected(vad_) != 0; }
void Vad::flush() { api_->VoiceActivityDetectorFlush(vad_); }
bool Vad::empty() { return api_->VoiceActivityDetectorEmpty(vad_) != 0; }

// Takes the oldest finished stretch out of the detector; callers check empty() first. The samples
// are copied before the segment is destroyed, so the result does not depend on the library's
// memory. A negative start is raised to 0 before it becomes unsigned.
Vad::Stretch Vad::pop() {
  Stretch s;
  const sherpa::SpeechSegment* seg = api_->VoiceActivityDetectorFront(vad_);
  if (seg) {
    s.start = seg->start > 0 ? static_cast<std::uint64_t>(seg->start) : 0;
    if (seg->n > 0) s.samples.assign(seg->samples, seg->samples + seg->n);
  }
  api_->VoiceActivityDetectorPop(vad_);
  if (seg) api_->DestroySpeechSegment(seg);
  return s;
}

std::vector<Vad::Stretch> Vad::drain() {
  std::vector<Stretch> out;
  while (!empty()) out.push_back(pop());
  return out;
}

// ---------------------------------------------------------------- sherpa models

namespace {

// Owns the recogniser and destroys it, but merely borrows the function table. Calls are not locked
// here; the engine's recogniser lock has to be held around them.
class SherpaOffline final : public OfflineModel {
 public:
  SherpaOffline(const sherpa::Api* api, const sherpa::OfflineRecognizer* r) : api_(api), r_(r) {}
  ~SherpaOffline() override { api_->DestroyOfflineRecognizer(r_); }
  std::string recognise(std::span<const float> samples, const std::string& hotwords) override {
    // A throw inside the library becomes empty text, which callers treat like a stretch in which
    // no words were found.
    try {
      return run(samples, hotwords);
    } catch (...) {
      return {};
    }
  }

 private:
  std::string run(std::span<const float> samples, const std::string& hotwords) {
    // The hotword variant is chosen just when there are words to favour. That matters because
    // sherpa-onnx accepts hotwords only with modified beam search, which the English recogniser is
    // set up for and the other is not.
    const sherpa::OfflineStream* s =
        hotwords.empty() ? api_->CreateOfflineStream(r_)
                         : api_->CreateOfflineStreamWithHotwords(r_, hotwords.c_str());
    if (!s) return {};
    api_->AcceptWaveformOffline(s, kSampleRate, samples.data(),
                                static_cast<int32_t>(samples.size()));
    api_->DecodeOfflineStream(r_, s);
    const char* json = api_->GetOfflineStreamResultAsJson(s);
    // The text is taken into its own string before the JSON it came from is freed.
    std::string text = sherpa::result_text(json);
    if (json) api_->DestroyOfflineStreamResultJson(json);
    api_->DestroyOfflineStream(s);
    return text;
  }

  const sherpa::Api* api_;
  const sherpa::OfflineRecognizer* r_;
};

// Owns its stream but borrows the recogniser from the SherpaStream that opened it, so it has to be
// destroyed before that object.
class SherpaOnlineStream final : public OnlineStreamModel {
 public:
  SherpaOnlineStream(const sherpa::Api* api, const sherpa::OnlineRecognizer* r,
                     const sherpa::OnlineStream* s)
      : api_(api), r_(r), s_(s) {}
  ~SherpaOnlineStream() override { api_->DestroyOnlineStream(s_); }
  void accept(std::span<const float> samples) override {
    api_->OnlineStreamAcceptWaveform(s_, kSampleRate, samples.data(),
                                     static_cast<int32_t>(samples.size()));
  }
  void input_finished() override { api_->OnlineStreamInputFinished(s_); }
  // Decodes until the stream has too few frames for another step, then returns the whole text so
  // far rather than the newest addition. Later answers may differ from earlier ones in words
  // already given.
  std::string decode() override {
    while (api_->IsOnlineStreamReady(r_, s_)) api_->DecodeOnlineStream(r_, s_);
    const char* json = api_->GetOnlineStreamResultAsJson(r_, s_);
    std::string text = sherpa::result_text(json);
    if (json) api_->DestroyOnlineStreamResultJson(json);
    return text;
  }

 private:
  const sherpa::Api* api_;
  const sherpa::OnlineRecognizer* r_;
  const sherpa::OnlineStream* s_;
};

class SherpaStream final : public StreamModel {
 public:
  SherpaStream(const sherpa::Api* api, const sherpa::OnlineRecognizer* r) : api_(api), r_(r) {}
  ~SherpaStream() override { api_->DestroyOnlineRecognizer(r_); }
  std::unique_ptr<OnlineStreamModel> open() override {
    const sherpa::OnlineStream* s = api_->CreateOnlineStream(r_);
    // A null answer is passed up, and open_with_words turns it into a load error.
    if (!s) return nullptr;
    return std::make_unique<SherpaOnlineStream>(api_, r_, s);
  }

 private:
  const sherpa::Api* api_;
  const sherpa::OnlineRecognizer* r_;
};

}  // namespace

// Checks that every file exists before touching the library, so a missing file is named in the
// error instead of appearing as a failed creation.
std::expected<std::unique_ptr<StreamModel>, std::string> load_streaming_recogniser(
    const fs::path& folder, int threads) {
  std::vector<std::string> paths;
  for (const auto& f : streaming_files()) {
    auto p = require_model_file(folder, f);
    if (!p) return std::unexpected(p.error());
    paths.push_back(p->string());
  }
  auto api = sherpa::api();
  if (!api) return std::unexpected(api.error());
  sherpa::OnlineRecognizerConfig c{};
  c.feat_config = {kSampleRate, 80};
  // These pointers refer to the strings in paths, which is complete by now; adding to it after
  // this point could move them.
  c.model_config.transducer = {paths[0].c_str(), paths[1].c_str(), paths[2].c_str()};
  c.model_config.tokens = paths[3].c_str();
  c.model_config.num_threads = std::max(threads, 1);
  c.decoding_method = "greedy_search";
  const sherpa::OnlineRecognizer* r = guarded([&] { return (*api)->CreateOnlineRecognizer(&c); });
  if (!r) return std::unexpected("the streaming model");
  return std::unique_ptr<StreamModel>(new SherpaStream(*api, r));
}

// Builds both offline recognisers, finds the detector's model and reads the English token table,
// stopping at the first failure. Each failure is returned as the finished sentence of a load
// error, and whatever was built until then is released with parts.
std::expected<std::shared_ptr<SpeechEngine>, std::string> SpeechEngine::load(const fs::path& folder,
                                                                             std::uint32_t limit) {
  auto fail = [](const std::string& why) {
    return std::unexpected(SpeechEngineError::load(why).text());
  };
  Parts parts;
  parts.limit = limit;
  parts.threads = offline_thread_count();
  auto file = [&](std::string_view dir, const char* name) {
    return require_model_file(folder, std::string(dir) + "/" + name);
  };
  std::vector<fs::path> zh;
  for (auto n : {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"}) {
    auto p = file(kZhEnFolder, n);
    if (!p) return fail(p.error());
    zh.push_back(*p);
  }
  auto api = sherpa::api();
  if (!api) return fail(api.error());
  {
    // Named strings are needed because the configuration stores bare pointers; taking c_str() of a
    // temporary would leave them dangling before the creation call.
    std::string enc = zh[0].string(), dec = zh[1].string(), tok = zh[2].string();
    sherpa::OfflineRecognizerConfig c{};
    c.feat_config = {kSampleRate, 80};
    c.model_config.fire_red_asr = {enc.c_str(), dec.c_str()};
    c.model_config.tokens = tok.c_str();
    c.model_config.num_threads = parts.threads;
    const sherpa::OfflineRecognizer* r =
        guarded([&] { return (*api)->CreateOfflineRecognizer(&c); });
    if (!r) return fail("FireRedASR2");
    parts.zh_en = std::make_unique<SherpaOffline>(*api, r);
  }
  std::vector<fs::path> en;
  for (auto n : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) {
    auto p = file(kEnglishFolder, n);
    if (!p) return fail(p.error());
    en.push_back(*p);
  }
  {
    std::string enc = en[0].string(), dec = en[1].string(), join = en[2].string(),
                tok = en[3].string();
    sherpa::OfflineRecognizerConfig c{};
    c.feat_config = {kSampleRate, 80};
    c.model_config.transducer = {enc.c_str(), dec.c_str(), join.c_str()};
    c.model_config.tokens = tok.c_str();
    c.model_config.model_type = "nemo_transducer";
    c.model_config.num_threads = parts.threads;
    // Beam search keeps several candidate texts alive, which is what lets hotwords raise the score
    // of a wanted word. Greedy search would leave nothing for them to act on.
    c.decoding_method = "modified_beam_search";
    c.max_active_paths = 4;
    c.hotwords_score = 1.5f;
    const sherpa::OfflineRecognizer* r =
        guarded([&] { return (*api)->CreateOfflineRecognizer(&c); });
    if (!r) return fail("Parakeet");
    parts.english = std::make_unique<SherpaOffline>(*api, r);
  }
  auto vad = require_model_file(folder, std::string(kVadFile));
  if (!vad) return fail(vad.error());
  parts.vad_model = vad->string();
  // Uses the tokens file of the English model, since the hotwords text is built from this table
  // and handed to that model.
  auto tokens = TokenTable::load(en[3]);
  if (!tokens) return fail("Parakeet's tokens: " + tokens.error());
  parts.english_tokens = std::move(*tokens);
  // The streaming files are optional as a group. If one is absent the engine loads without live
  // decoding, but if all are there and the model cannot be created, the whole load fails.
  if (streaming_files_present(folder)) {
    auto s = load_streaming_recogniser(folder, 1);
    if (!s) return fail(s.error());
    parts.streaming = std::move(*s);
  }
  // Kept so that load_streaming can add the model later, when its files arrive after the engine
  // was loaded.
  parts.stream_loader = [](const fs::path& f) { return load_streaming_recogniser(f, 1); };
  return from_parts(std::move(parts));
}

std::shared_ptr<SpeechEngine> SpeechEngine::from_parts(Parts parts) {
  auto e = std::shared_ptr<SpeechEngine>(new SpeechEngine(std::move(parts)));
  // The atomic pointer mirrors the owning slot so that readers need no lock. It is set after parts
  // has been moved into the engine.
  e->stream_ptr_ = e->parts_.streaming.get();
  return e;
}

SpeechEngine::~SpeechEngine() = default;

bool SpeechEngine::has_streaming() const { return stream_ptr_.load() != nullptr; }
StreamModel* SpeechEngine::streaming() const { return stream_ptr_.load(); }

// True means a streaming model is in place, false that its files or a loader are absent, and an
// error that loading failed. Recordings already open keep their form; the next open picks the
// model up.
std::expected<bool, std::string> SpeechEngine::load_streaming(const fs::path& folder) {
  if (has_streaming()) return true;
  if (!streaming_files_present(folder)) return false;
  if (!parts_.stream_loader) return false;
  auto s = parts_.stream_loader(folder);
  if (!s) return std::unexpected(s.error());
  // The slow load runs before this lock, so two callers may both load a model. The later one finds
  // the slot filled and drops its own. A filled slot is not replaced, which keeps pointers handed
  // out by streaming() valid.
  std::lock_guard lock(slot_mutex_);
  if (!parts_.streaming) {  // the first to set the slot wins
    parts_.streaming = std::move(*s);
    stream_ptr_ = parts_.streaming.get();
  }
  return true;
}

// Takes a free recogniser at once; otherwise at most two callers queue here. With one holder, the
// first two waiters see 0 and 1 and block, while a third sees 2, takes its count back and gets
// Busy. A caller that is not refused can therefore block for a while.
std::expected<std::unique_lock<std::mutex>, SpeechEngineError> SpeechEngine::lock_recogniser() {
  std::unique_lock lock(recogniser_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  unsigned before = waiting_.fetch_add(1);
  if (before >= 2) {
    waiting_.fetch_sub(1);
    return std::unexpected(SpeechEngineError::busy());
  }
  lock.lock();
  waiting_.fetch_sub(1);
  return lock;
}

// The caller must hold the recogniser lock. The first model hears every stretch, and its text
// decides the rest: if it is not empty and has no CJK characters, the English model hears the same
// samples and its answer wins unless empty. The favoured words reach the English model alone.
std::string SpeechEngine::recognise_stretch(std::span<const float> samples, bool english_allowed,
                                            const std::string& words) {
  std::string text = collapse_spaces(strip_tags(parts_.zh_en->recognise(samples, "")));
  if (english_allowed && !text.empty() && !has_cjk(text) && parts_.english) {
    std::string en = parts_.english->recognise(samples, words);
    if (!en.empty()) return en;
  }
  return text;
}

std::expected<std::unique_ptr<Vad>, SpeechEngineError> SpeechEngine::create_vad() const {
  auto v = Vad::create(parts_.vad_model, parts_.limit);
  if (!v) return std::unexpected(SpeechEngineError::load("Silero VAD"));
  return std::move(*v);
}

// Works through a finished recording in one call. The length check allows 3 seconds over the
// limit: with a limit of 300, 303 seconds pass and 304 are refused. The returned count includes
// stretches that produced no text.
std::expected<Transcription, SpeechEngineError> SpeechEngine::transcribe(
    std::span<const std::int16_t> samples) {
  if (seconds_of(samples.size()) > static_cast<float>(parts_.limit) + 3.0f)
    return std::unexpected(SpeechEngineError::too_long(parts_.limit));
  auto f = to_float(samples);
  auto vad = create_vad();
  if (!vad) return std::unexpected(vad.error());
  std::vector<Vad::Stretch> stretches;
  // The last piece may be shorter than a window; the subspan length is capped so that it does not
  // run past the end.
  for (std::size_t at = 0; at < f.size(); at += kVadWindow) {
    (*vad)->accept(std::span(f).subspan(at, std::min(kVadWindow, f.size() - at)));
    for (auto& s : (*vad)->drain()) stretches.push_back(std::move(s));
  }
  (*vad)->flush();
  // Flushing closes a stretch still open at the end of the recording, so speech that runs up to
  // the last sample is collected here.
  for (auto& s : (*vad)->drain()) stretches.push_back(std::move(s));
  // Taken only after the speech has been cut up, so other recordings can use the recognisers
  // during that work.
  auto lock = lock_recogniser();
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> texts;
  for (const auto& s : stretches) {
    auto t = recognise_stretch(s.samples, true, "");
    if (!t.empty()) texts.push_back(std::move(t));
  }
  lock->unlock();
  return Transcription{join_pieces(texts), stretches.size(), seconds_of(samples.size())};
}

// ---------------------------------------------------------------- live: segments

namespace {

// The live form without a streaming model. Text is fixed once a stretch has ended and been
// recognised; between stretches, an occasional interim pass guesses at the unfinished tail. The
// recognition runs on the caller's thread, so a feed can take as long as the stretches it has to
// write down.
class SegmentRecognition final : public LiveRecognition {
 public:
  SegmentRecognition(std::shared_ptr<SpeechEngine> engine, std::unique_ptr<Vad> vad)
      : engine_(std::move(engine)), vad_(std::move(vad)) {}

  std::expected<LiveText, SpeechEngineError> feed(std::span<const std::int16_t> s) override {
    auto f = to_float(s);
    samples_.insert(samples_.end(), f.begin(), f.end());
    auto a = step(false);
    if (!a) return std::unexpected(a.error());
    return a->live;
  }
  std::expected<FinalText, SpeechEngineError> finish() override {
    auto a = step(true);
    if (!a) return std::unexpected(a.error());
    return a->final;
  }
  std::expected<FinalText, SpeechEngineError> finish_with_pairs() override { return finish(); }
  bool is_streaming() const override { return false; }
  std::vector<TextPair> text_pairs() override { return {}; }
  // Kind 0 marks fixed text and kind 2 the provisional tail, which borrows the number the next
  // stretch will receive.
  std::vector<SegmentEntry> segments() override {
    std::vector<SegmentEntry> out;
    for (std::size_t i = 0; i < texts_.size(); ++i)
      out.push_back({texts_[i], numbers_[i], seconds_of(starts_[i]), 0});
    if (!tail_.empty()) out.push_back({tail_, next_, seconds_of(latest_end_), 2});
    return out;
  }

  // The interim pass's clock, for tests.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };

 private:
  struct Answer {
    LiveText live;
    FinalText final;
  };

  // Does the work of both feed and finish: moves new samples through the detector, recognises the
  // stretches that ended, then either refreshes the tail or closes the recording. The answer holds
  // the live or the final half, depending on the flag.
  std::expected<Answer, SpeechEngineError> step(bool final) {
    const std::uint32_t L = engine_->limit();
    if (seconds_of(samples_.size()) > static_cast<float>(L) + 3.0f)
      return std::unexpected(SpeechEngineError::too_long(L));
    // Only whole windows go in while recording. With one and a half windows unread, one is passed
    // on and the half waits for the next feed.
    while (samples_.size() - position_ >= kVadWindow) {
      vad_->accept(std::span(samples_).subspan(position_, kVadWindow));
      position_ += kVadWindow;
    }
    if (final) {
      vad_->accept(std::span(samples_).subspan(position_));
      position_ = samples_.size();
      vad_->flush();
    }
    while (!vad_->empty()) {
      auto st = vad_->pop();
      // Positions are sample indexes from the start of the recording. The old tail is cleared
      // below because its words now belong to the stretch that just ended.
      latest_end_ = st.start + st.samples.size();
      furthest_end_ = std::max(furthest_end_, latest_end_);
      pending_.push_back(std::move(st));
      tail_.clear();
    }
    if (!pending_.empty()) {
      std::unique_lock<std::mutex> lock;
      // Finishing waits as long as it must, since no later call could pick up the stretches.
      // During recording a Busy answer is not an error: they stay in pending_ and the next feed
      // tries again.
      if (final) {
        lock = engine_->lock_recogniser_waiting();
      } else if (auto l = engine_->lock_recogniser()) {
        lock = std::move(*l);
      }
      if (lock.owns_lock()) {
        for (auto& st : pending_) {
          auto t = engine_->recognise_stretch(st.samples, true, "");
          // A number is used up even when the text is empty, so numbers follow stretches and not
          // texts. If the second of three is empty, the numbers kept are 0 and 2 while done_ is 3.
          std::uint32_t n = next_++;
          ++done_;
          if (!t.empty()) {
            texts_.push_back(std::move(t));
            numbers_.push_back(n);
            starts_.push_back(st.start);
          }
        }
        pending_.clear();
      }
    }
    bool speech = false;
    if (final) {
      tail_.clear();
    } else if (vad_->detected()) {
      speech = true;
      interim();
    }
    Answer a;
    std::string fixed = join_pieces(texts_);
    if (final) {
      a.final = {fixed, done_, seconds_of(samples_.size()), {}};
    } else {
      a.live.fixed = fixed;
      a.live.pending = tail_;
      a.live.text = join_pieces({fixed, tail_});
      a.live.done = done_;
      a.live.seconds = seconds_of(samples_.size());
      // Silence is counted from the furthest stretch end: 5 seconds recorded with speech ending at
      // 3.5 gives 1.5. The size comparison keeps the unsigned subtraction from wrapping.
      a.live.silence = speech || samples_.size() < furthest_end_
                           ? 0.0f
                           : seconds_of(samples_.size() - furthest_end_);
    }
    return a;
  }

  // Guesses at speech that has not ended yet, without making the caller wait for the recogniser.
  // Whenever it returns early, the previous tail stays on show.
  void interim() {
    std::uint64_t tail_start = std::min<std::uint64_t>(latest_end_, samples_.size());
    std::uint64_t tail = samples_.size() - tail_start;
    // Caps the cost of a long tail by hearing just its newest 400000 samples: a tail of 450000
    // skips the first 50000.
    std::uint64_t skip = tail > 400000 ? tail - 400000 : 0;
    std::uint64_t n = tail - skip;
    auto t0 = now();
    // The pause after a pass is at least as long as that pass took, and no less than half a
    // second. After one of 800 ms the next may start 800 ms after its end, so a slow machine
    // spends about half its time here at most.
    bool may =
        !last_end_ || t0 - *last_end_ >= std::max(last_took_, std::chrono::steady_clock::duration(
                                                                  std::chrono::milliseconds(500)));
    if (n < 19200 || !may) return;
    // If the recogniser is taken, the clock fields stay as they are, so the next feed may try
    // again at once.
    auto lock = engine_->try_lock_recogniser();
    if (!lock.owns_lock()) return;
    // English is not allowed here, so a guess costs one model run instead of two.
    tail_ =
        engine_->recognise_stretch(std::span(samples_).subspan(tail_start + skip, n), false, "");
    auto t1 = now();
    last_end_ = t1;
    last_took_ = t1 > t0 ? t1 - t0 : std::chrono::steady_clock::duration::zero();
  }

  std::shared_ptr<SpeechEngine> engine_;
  std::unique_ptr<Vad> vad_;
  std::vector<float> samples_;
  std::size_t position_ = 0;
  std::vector<Vad::Stretch> pending_;
  // texts_, numbers_ and starts_ run in parallel, one entry for each stretch with text, and have
  // to be extended together.
  std::vector<std::string> texts_;
  std::vector<std::uint32_t> numbers_;
  std::vector<std::uint64_t> starts_;
  std::uint32_t next_ = 0;
  std::uint64_t done_ = 0;
  std::string tail_;
  std::uint64_t latest_end_ = 0, furthest_end_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_end_;
  std::chrono::steady_clock::duration last_took_{};
};

// ---------------------------------------------------------------- live: streaming

struct WriterShared {
  // Guards the queue, closed, results and pending. The two atomic flags are read without it, so
  // the writer can check them between attempts to get the recogniser.
  std::mutex mutex;
  std::condition_variable changed;
  // the channel
  std::deque<std::pair<std::uint32_t, std::vector<float>>> queue;
  bool closed = false;
  // the results
  std::vector<std::pair<std::uint32_t, std::string>> results;
  // Stretches queued but not yet answered; finishing waits for this to reach zero.
  std::uint64_t pending = 0;
  std::atomic<bool> finishing{false}, cancelled{false};
};

// Runs on its own thread and answers queued stretches in order. It shares ownership of the channel
// and the engine, so the recording that started it may be destroyed first.
void speech_writer(std::shared_ptr<WriterShared> w, std::shared_ptr<SpeechEngine> engine,
                   std::string words) {
  name_thread("speech-writer");
  while (true) {
    std::pair<std::uint32_t, std::vector<float>> msg;
    {
      std::unique_lock lock(w->mutex);
      w->changed.wait(lock, [&] { return !w->queue.empty() || w->closed; });
      // Closing alone does not discard work: the writer leaves when the channel is closed and the
      // queue is empty, so stretches queued before that are still answered.
      if (w->queue.empty()) return;
      msg = std::move(w->queue.front());
      w->queue.pop_front();
    }
    std::unique_lock<std::mutex> rec;
    // Cancelling is noticed between attempts. Once finishing is set, the writer waits for the
    // recogniser without a refusal; before that, a Busy answer leads to a 50 ms pause and another
    // try.
    while (true) {
      if (w->cancelled) return;
      if (w->finishing) {
        rec = engine->lock_recogniser_waiting();
        break;
      }
      if (auto l = engine->lock_recogniser()) {
        rec = std::move(*l);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Runs without the channel's mutex, so the recording can go on queueing stretches meanwhile.
    std::string text = engine->recognise_stretch(msg.second, true, words);
    rec.unlock();
    {
      std::lock_guard lock(w->mutex);
      w->results.emplace_back(msg.first, std::move(text));
      // Changed under the same lock as the results, so whoever sees zero also finds the last
      // answer in place.
      w->pending -= 1;
    }
    w->changed.notify_all();
  }
}

// The live form with a streaming model. The decoder's running text is cut at the ends of detected
// stretches to give each segment provisional words, and the writer's offline text replaces them
// when it arrives.
class StreamingRecognition final : public LiveRecognition {
 public:
  struct Segment {
    std::string streaming;
    // Absent until the offline answer arrives; an empty string is an answer too and means that no
    // words were found.
    std::optional<std::string> offline;
    std::uint64_t start = 0;
    std::uint32_t number = 0;
  };

  StreamingRecognition(std::shared_ptr<SpeechEngine> engine,
                       std::unique_ptr<OnlineStreamModel> stream, std::unique_ptr<Vad> vad,
                       std::string words, std::shared_ptr<WriterShared> writer, bool has_sender)
      : engine_(std::move(engine)),
        stream_(std::move(stream)),
        vad_(std::move(vad)),
        words_(std::move(words)),
        writer_(std::move(writer)),
        sender_(has_sender) {}

  ~StreamingRecognition() override {
    // Set before closing, so that a writer woken by the close finds it and abandons the queued
    // stretches.
    writer_->cancelled = true;
    close_sender();
  }

  std::expected<LiveText, SpeechEngineError> feed(std::span<const std::int16_t> s) override {
    const std::uint32_t L = engine_->limit();
    // Counts the new samples before storing them, so a refused feed changes nothing and the
    // recording can still be finished.
    if (seconds_of(samples_.size() + s.size()) > static_cast<float>(L) + 3.0f)
      return std::unexpected(SpeechEngineError::too_long(L));
    auto f = to_float(s);
    samples_.insert(samples_.end(), f.begin(), f.end());
    // The decoder hears the samples before the detector does, so the words of a stretch that ends
    // in this feed are already in text_ when hand_over cuts it.
    push(f);
    while (samples_.size() - position_ >= kVadWindow) {
      vad_->accept(std::span(samples_).subspan(position_, kVadWindow));
      position_ += kVadWindow;
    }
    bool speech = vad_->detected();
    if (speech) {
      // Until new speech begins, words that the decoder delivers late still belong to the previous
      // segment, and late_text adds them there.
      speech_begun_ = true;
    } else if (!speech_begun_) {
      late_text();
    }
    hand_over();
    take_results();
    auto entries = build_entries();
    std::vector<std::string> fixed, pending;
    LiveText t;
    for (const auto& e : entries) {
      (e.kind == 0 ? fixed : pending).push_back(e.text);
      if (e.kind == 0) ++t.done;
    }
    t.fixed = join_pieces(fixed);
    t.pending = join_pieces(pending);
    t.text = join_pieces({t.fixed, t.pending});
    t.seconds = seconds_of(samples_.size());
    t.silence = speech || samples_.size() < furthest_end_
                    ? 0.0f
                    : seconds_of(samples_.size() - furthest_end_);
    return t;
  }

  std::expected<FinalText, SpeechEngineError> finish() override { return finish_with_pairs(); }

  // Order matters: the decoder is closed first to bring out its last words, then flushing the
  // detector ends an open stretch, and hand_over assigns those words. After that the channel is
  // closed and the outstanding answers are awaited. The final text is made of offline texts, not
  // the decoder's.
  std::expected<FinalText, SpeechEngineError> finish_with_pairs() override {
    const std::uint32_t L = engine_->limit();
    if (seconds_of(samples_.size()) > static_cast<float>(L) + 3.0f) {
      writer_->cancelled = true;
      close_sender();
      return std::unexpected(SpeechEngineError::too_long(L));
    }
    vad_->accept(std::span(samples_).subspan(position_));
    position_ = samples_.size();
    close_out();
    vad_->flush();
    hand_over();
    // Words left beyond the last cut go to the last segment; without any segment there is nothing
    // to attach them to.
    if (!segments_.empty() && tail_mark_ < text_.size()) {
      segments_.back().streaming += text_.substr(tail_mark_);
    }
    tail_mark_ = text_.size();
    // Set before the wait below, so a writer that is retrying for the recogniser changes over to
    // waiting for it.
    writer_->finishing = true;
    close_sender();
    {
      std::unique_lock lock(writer_->mutex);
      writer_->changed.wait(lock, [&] { return writer_->pending == 0; });
    }
    take_results();
    // Stretches that could not be queued, for instance because no writer was started, are
    // recognised here on the caller's thread.
    for (auto& [number, samples] : unsent_) {
      auto lock = engine_->lock_recogniser_waiting();
      auto text = engine_->recognise_stretch(samples, true, words_);
      lock.unlock();
      apply({{number, std::move(text)}});
    }
    unsent_.clear();
    FinalText out;
    std::vector<std::string> texts;
    for (const auto& s : segments_)
      if (s.offline) texts.push_back(*s.offline);
    out.text = join_pieces(texts);
    out.segments = segments_.size();
    out.seconds = seconds_of(samples_.size());
    out.pairs = build_text_pairs();
    return out;
  }

  std::vector<SegmentEntry> segments() override { return build_entries(); }
  bool is_streaming() const override { return true; }
  std::vector<TextPair> text_pairs() override { return build_text_pairs(); }

 private:
  // Later calls do nothing, as sender_ is cleared first. Setting closed under the mutex keeps the
  // writer from missing the wake-up between testing its condition and going to sleep.
  void close_sender() {
    if (!sender_) return;
    sender_ = false;
    {
      std::lock_guard lock(writer_->mutex);
      writer_->closed = true;
    }
    writer_->changed.notify_all();
  }

  void push(std::span<const float> f) {
    std::string now;
    {
      // This lock belongs to the engine, not the recording: streams of different recordings share
      // one streaming recogniser.
      std::lock_guard lock(engine_->stream_mutex());
      stream_->accept(f);
      now = stream_->decode();
    }
    // The mark has to be revised against the old text before that text is replaced.
    tail_mark_ = revise_tail_mark(text_, now, tail_mark_);
    text_ = now;
  }

  void close_out() {
    // The trailing silence gives the decoder enough sound after the last word to bring it out.
    // Nothing may be fed to the stream after input_finished.
    std::vector<float> silence(9600, 0.0f);
    std::string now;
    {
      std::lock_guard lock(engine_->stream_mutex());
      stream_->accept(silence);
      stream_->input_finished();
      now = stream_->decode();
    }
    // The closing text is accepted only if it extends the present one; a rewritten text would no
    // longer match the places where segments were cut.
    if (now.size() >= text_.size() && now.compare(0, text_.size(), text_) == 0) text_ = now;
  }

  void late_text() {
    // A segment that already has its offline text is left alone. The late words then stay past the
    // mark and show as the tail.
    if (segments_.empty() || tail_mark_ >= text_.size() || segments_.back().offline) return;
    segments_.back().streaming += text_.substr(tail_mark_);
    tail_mark_ = text_.size();
  }

  // Turns each ended stretch into a segment and passes its samples on. With text "one two" and the
  // mark at 3, the segment receives " two" and the mark moves to 7; a second stretch popped in the
  // same call then gets empty provisional text.
  void hand_over() {
    while (!vad_->empty()) {
      auto st = vad_->pop();
      Segment seg;
      seg.start = st.start;
      seg.number = static_cast<std::uint32_t>(segments_.size());
      seg.streaming = text_.substr(std::min(tail_mark_, text_.size()));
      tail_mark_ = text_.size();
      latest_end_ = st.start + st.samples.size();
      furthest_end_ = std::max(furthest_end_, latest_end_);
      speech_begun_ = false;
      segments_.push_back(seg);
      bool sent = false;
      if (sender_) {
        std::lock_guard lock(writer_->mutex);
        // Checked under the lock because the stop callback can close the channel while this
        // recording still believes it has a sender.
        if (!writer_->closed) {
          writer_->pending += 1;
          writer_->queue.emplace_back(seg.number, st.samples);
          sent = true;
        }
      }
      if (sent) {
        writer_->changed.notify_all();
      } else {
        unsent_.emplace_back(seg.number, std::move(st.samples));
      }
    }
  }

  void take_results() {
    std::vector<std::pair<std::uint32_t, std::string>> r;
    {
      std::lock_guard lock(writer_->mutex);
      // Swapping keeps the lock short; the segments themselves are touched on the caller's thread
      // alone and need none.
      r.swap(writer_->results);
    }
    apply(std::move(r));
  }

  void apply(std::vector<std::pair<std::uint32_t, std::string>> results) {
    for (auto& [n, t] : results)
      if (n < segments_.size()) segments_[n].offline = std::move(t);
  }

  // Text counts as fixed only up to the first unanswered segment. With 0 and 2 answered but not 1,
  // segment 0 is fixed, and 1 and 2 both show streaming text, so fixed text grows only at its end.
  std::vector<SegmentEntry> build_entries() const {
    std::vector<SegmentEntry> out;
    bool fixed = true;
    for (const auto& s : segments_) {
      if (fixed && !s.offline) fixed = false;
      if (fixed) {
        out.push_back({*s.offline, s.number, seconds_of(s.start), 0});
      } else {
        out.push_back({clean_live_text(s.streaming), s.number, seconds_of(s.start), 1});
      }
    }
    auto t = clean_live_text(text_.substr(std::min(tail_mark_, text_.size())));
    if (!t.empty())
      out.push_back({t, static_cast<std::uint32_t>(segments_.size()), seconds_of(latest_end_), 2});
    return out;
  }

  std::vector<TextPair> build_text_pairs() const {
    std::vector<TextPair> out;
    for (const auto& s : segments_) {
      // Stops at the first gap like the fixed text does, whereas an empty offline text is merely
      // skipped.
      if (!s.offline) break;
      if (s.offline->empty()) continue;
      out.push_back({*s.offline, clean_live_text(s.streaming), s.number});
    }
    return out;
  }

  // Declared before the stream so that it is destroyed after it: the stream borrows a recogniser
  // that the engine owns.
  std::shared_ptr<SpeechEngine> engine_;
  std::unique_ptr<OnlineStreamModel> stream_;
  std::unique_ptr<Vad> vad_;
  std::string words_;
  std::shared_ptr<WriterShared> writer_;
  bool sender_;
  std::vector<float> samples_;
  std::size_t position_ = 0;
  std::string text_;
  // Byte offset into text_; what lies before it has been given to segments, and what follows is
  // the unassigned tail.
  std::size_t tail_mark_ = 0;
  std::vector<Segment> segments_;
  std::vector<std::pair<std::uint32_t, std::vector<float>>> unsent_;
  std::uint64_t latest_end_ = 0, furthest_end_ = 0;
  bool speech_begun_ = false;
};

}  // namespace

// A seam for tests: whether the writer thread may start.
bool g_writer_threads_start = true;

std::expected<std::unique_ptr<LiveRecognition>, SpeechEngineError> SpeechEngine::open() {
  return open_with_words({});
}

std::expected<std::unique_ptr<LiveRecognition>, SpeechEngineError> SpeechEngine::open_with_words(
    const std::vector<std::string>& words) {
  // Read once, so that a model loaded during this call cannot change which form is built.
  StreamModel* sm = streaming();
  if (!sm) {
    auto vad = create_vad();
    if (!vad) return std::unexpected(vad.error());
    return std::unique_ptr<LiveRecognition>(
        new SegmentRecognition(shared_from_this(), std::move(*vad)));
  }
  std::string text;
  if (!words.empty() && parts_.english_tokens) text = hotwords_text(*parts_.english_tokens, words);
  std::unique_ptr<OnlineStreamModel> stream = sm->open();
  if (!stream) return std::unexpected(SpeechEngineError::load("the streaming model"));
  {
    std::lock_guard lock(stream_mutex_);
    // A lead of silence before the first real samples. It is not stored in samples_, so reported
    // times and the length limit do not include it.
    std::vector<float> lead(5120, 0.0f);
    stream->accept(lead);
  }
  auto vad = create_vad();
  if (!vad) return std::unexpected(vad.error());
  auto writer = std::make_shared<WriterShared>();
  bool started = false;
  if (g_writer_threads_start) {
    // Asked to stop, the writer drops what is queued and ends.
    auto stop = [writer] {
      // Set before the channel is closed, so that a writer which takes another stretch sees it and
      // leaves without recognising.
      writer->cancelled = true;
      {
        std::lock_guard lock(writer->mutex);
        writer->closed = true;
      }
      writer->changed.notify_all();
    };
    // When the thread does not start, started is false and the recording has no sender: its
    // stretches gather in unsent_ and are written down at the finish.
    started = start_speech_work(
        "speech-writer", std::move(stop),
        [writer, engine = shared_from_this(), text] { speech_writer(writer, engine, text); });
  }
  return std::unique_ptr<LiveRecognition>(new StreamingRecognition(
      shared_from_this(), std::move(stream), std::move(*vad), text, writer, started));
}

}  // namespace rz::speech
