// The speech engine: the offline recognisers and the voice detector, the
// optional streaming recogniser, whole-recording transcription and the live
// recognitions of open recordings with their writer threads.
//
// The recognisers sit behind small interfaces (`OfflineModel`,
// `StreamModel`), filled by `SpeechEngine::load` with sherpa-onnx's and by
// tests with stand-ins; the voice detector is always sherpa-onnx's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "speech/hotwords.h"
#include "speech/sherpa.h"

namespace rz::speech {

namespace fs = std::filesystem;

inline constexpr int kSampleRate = 16000;
inline constexpr std::size_t kVadWindow = 512;
inline constexpr std::string_view kZhEnFolder = "sherpa-onnx-fire-red-asr2-zh_en-int8-2026-02-26";
inline constexpr std::string_view kEnglishFolder = "sherpa-onnx-nemo-parakeet-tdt-0.6b-v2-int8";
inline constexpr std::string_view kVadFile = "silero_vad.onnx";
inline constexpr std::string_view kStreamingFolder =
    "sherpa-onnx-x-asr-160ms-streaming-zipformer-transducer-zh-en-punct-int8-2026-06-05";

// One offline recogniser: the text of one stretch of speech.
class OfflineModel {
 public:
  virtual ~OfflineModel() = default;
  virtual std::string recognise(std::span<const float> samples, const std::string& hotwords) = 0;
};

// One online stream of the streaming recogniser. Calls are made under the
// engine's streaming mutex.
class OnlineStreamModel {
 public:
  virtual ~OnlineStreamModel() = default;
  virtual void accept(std::span<const float> samples) = 0;
  virtual void input_finished() = 0;
  // Decodes what is ready and answers the stream's whole text so far.
  virtual std::string decode() = 0;
};
class StreamModel {
 public:
  virtual ~StreamModel() = default;
  virtual std::unique_ptr<OnlineStreamModel> open() = 0;
};

// The Silero voice detector of sherpa-onnx.
class Vad {
 public:
  struct Stretch {
    std::uint64_t start = 0;
    std::vector<float> samples;
  };
  static std::expected<std::unique_ptr<Vad>, std::string> create(const std::string& model,
                                                                 std::uint32_t limit_seconds);
  ~Vad();
  void accept(std::span<const float> samples);
  bool detected();
  void flush();
  bool empty();
  // The oldest finished stretch, taken out.
  Stretch pop();
  std::vector<Stretch> drain();

 private:
  Vad(const sherpa::Api* api, const sherpa::Vad* vad) : api_(api), vad_(vad) {}
  const sherpa::Api* api_;
  const sherpa::Vad* vad_;
};

struct SpeechEngineError {
  enum class Kind { Load, TooLong, Busy };
  Kind kind;
  std::string detail;
  std::uint32_t limit = 0;
  std::string text() const;
  static SpeechEngineError load(std::string t) { return {Kind::Load, std::move(t)}; }
  static SpeechEngineError too_long(std::uint32_t l) { return {Kind::TooLong, "", l}; }
  static SpeechEngineError busy() { return {Kind::Busy, ""}; }
};

struct Transcription {
  std::string text;
  std::uint64_t segments = 0;
  float seconds = 0;
};

struct LiveText {
  std::string text, fixed, pending;
  std::uint64_t done = 0;
  float seconds = 0, silence = 0;
};
struct TextPair {
  std::string offline, streaming;
  std::uint32_t number = 0;
};
struct FinalText {
  std::string text;
  std::uint64_t segments = 0;
  float seconds = 0;
  std::vector<TextPair> pairs;
};
struct SegmentEntry {
  std::string text;
  std::uint32_t number = 0;
  float start = 0;
  std::uint8_t kind = 0;  // 0 fixed, 1 provisional, 2 tail
};

class LiveRecognition {
 public:
  virtual ~LiveRecognition() = default;
  virtual std::expected<LiveText, SpeechEngineError> feed(
      std::span<const std::int16_t> samples) = 0;
  // Ends the recognition; it answers nothing sensible afterwards.
  virtual std::expected<FinalText, SpeechEngineError> finish() = 0;
  virtual std::vector<SegmentEntry> segments() = 0;
  virtual bool is_streaming() const = 0;
  virtual std::vector<TextPair> text_pairs() = 0;
  virtual std::expected<FinalText, SpeechEngineError> finish_with_pairs() = 0;
};

// The offline thread count: physical cores (or processors / 2 when the
// cores are unknown), within 1..6.
int offline_thread_count(int physical_cores, int processors);
int offline_thread_count();

// The full path of a model file, or "{} is missing".
std::expected<fs::path, std::string> require_model_file(const fs::path& folder,
                                                        const std::string& relative);
bool streaming_files_present(const fs::path& folder);

// Streaming text revision (after every push): the tail mark after a push
// that gave `now` over `before`.
std::size_t revise_tail_mark(const std::string& before, const std::string& now, std::size_t mark);

class SpeechEngine : public std::enable_shared_from_this<SpeechEngine> {
 public:
  using StreamLoader = std::function<std::expected<std::unique_ptr<StreamModel>, std::string>(
      const fs::path& folder)>;
  struct Parts {
    std::unique_ptr<OfflineModel> zh_en;
    std::unique_ptr<OfflineModel> english;  // may be absent
    std::optional<TokenTable> english_tokens;
    std::string vad_model;  // full path of the Silero model
    std::unique_ptr<StreamModel> streaming;
    StreamLoader stream_loader;  // for load_streaming
    std::uint32_t limit = 180;
    int threads = 1;
  };

  // The models of the folder through sherpa-onnx; the error is the whole
  // "the speech models could not be loaded: {}" text.
  static std::expected<std::shared_ptr<SpeechEngine>, std::string> load(const fs::path& folder,
                                                                        std::uint32_t limit);
  static std::shared_ptr<SpeechEngine> from_parts(Parts parts);
  ~SpeechEngine();

  std::expected<Transcription, SpeechEngineError> transcribe(std::span<const std::int16_t> samples);
  std::expected<std::unique_ptr<LiveRecognition>, SpeechEngineError> open();
  std::expected<std::unique_ptr<LiveRecognition>, SpeechEngineError> open_with_words(
      const std::vector<std::string>& words);
  bool has_streaming() const;
  std::expected<bool, std::string> load_streaming(const fs::path& folder);

  std::uint32_t limit() const { return parts_.limit; }
  int threads() const { return parts_.threads; }

  // ---- used by the live recognitions
  std::expected<std::unique_lock<std::mutex>, SpeechEngineError> lock_recogniser();
  std::unique_lock<std::mutex> lock_recogniser_waiting() { return std::unique_lock(recogniser_); }
  // Callers of lock_recogniser now waiting for the lock.
  unsigned waiting_count() const { return waiting_.load(); }
  std::unique_lock<std::mutex> try_lock_recogniser() {
    return std::unique_lock(recogniser_, std::try_to_lock);
  }
  // Under the recogniser lock.
  std::string recognise_stretch(std::span<const float> samples, bool english_allowed,
                                const std::string& words);
  std::expected<std::unique_ptr<Vad>, SpeechEngineError> create_vad() const;
  StreamModel* streaming() const;
  std::mutex& stream_mutex() { return stream_mutex_; }
  const std::optional<TokenTable>& english_tokens() const { return parts_.english_tokens; }

 private:
  explicit SpeechEngine(Parts parts) : parts_(std::move(parts)) {}
  Parts parts_;
  std::mutex recogniser_;
  std::atomic<unsigned> waiting_{0};
  mutable std::mutex slot_mutex_;  // guards setting the streaming slot
  std::atomic<StreamModel*> stream_ptr_{nullptr};
  std::mutex stream_mutex_;
};

// Whether live recognitions start their writer thread; tests clear it to
// see recognitions whose writer could not start.
extern bool g_writer_threads_start;

// The sherpa-onnx recognisers, for SpeechEngine::load.
std::expected<std::unique_ptr<StreamModel>, std::string> load_streaming_recogniser(
    const fs::path& folder, int threads);

}  // namespace rz::speech
