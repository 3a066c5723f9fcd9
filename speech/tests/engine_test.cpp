// The engine: loading (with the real run time), the voice detector on
// spoken audio, and the recognition rules through stand-in recognisers.
#include "speech/engine.h"

#include <gtest/gtest.h>

#include <thread>

#include "speech/tests/speech_support.h"

namespace rz::speech {
namespace {

using testing::CountingModel;
using testing::need_runtime;
using testing::spoken;

std::shared_ptr<SpeechEngine> engine_with(std::unique_ptr<OfflineModel> zh,
                                          std::unique_ptr<OfflineModel> en = nullptr,
                                          std::uint32_t limit = 180) {
  SpeechEngine::Parts p;
  p.zh_en = std::move(zh);
  p.english = std::move(en);
  p.vad_model = testing::vad_model().string();
  p.limit = limit;
  return SpeechEngine::from_parts(std::move(p));
}

TEST(VoiceDetector, FindsTheStretchesWhereTheSpeechIs) {
  need_runtime();
  auto audio = spoken(
      {"the quick brown fox jumps over the lazy dog", "select every row from the orders table"},
      {1.0, 2.0, 1.5});
  auto zh = std::make_unique<CountingModel>(std::vector<std::string>{"one", "two"});
  // The engine takes over the model, so the plain pointer is fetched before the move. It may be
  // used only as long as the engine lives.
  auto* model = zh.get();
  auto engine = engine_with(std::move(zh));
  auto t = engine->transcribe(audio.samples);
  ASSERT_TRUE(t) << t.error().text();
  // One answer per stretch, in the order spoken and joined by a single space.
  EXPECT_EQ(t->text, "one two");
  EXPECT_EQ(t->segments, 2u);
  // The length covers the whole recording with its silences, at 16000 samples a second: 48000
  // samples are 3 seconds.
  EXPECT_NEAR(t->seconds, audio.samples.size() / 16000.0, 1e-3);
  ASSERT_EQ(model->calls.size(), 2u);

  // The stretches themselves: each starts and ends near its spoken text.
  auto vad = engine->create_vad();
  ASSERT_TRUE(vad);
  std::vector<float> f(audio.samples.size());
  // Brings 16-bit samples into the range from -1 to just under 1, as the detector takes them:
  // 16384 becomes 0.5.
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = audio.samples[i] / 32768.0f;
  for (std::size_t at = 0; at < f.size(); at += kVadWindow)
    (*vad)->accept(std::span(f).subspan(at, std::min(kVadWindow, f.size() - at)));
  (*vad)->flush();
  // The detector was flushed first, so a stretch still open when the samples ran out is among
  // those returned.
  auto stretches = (*vad)->drain();
  ASSERT_EQ(stretches.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // A stretch's start is counted in samples from the beginning of the audio, not from the window
    // in which it was found.
    double start = stretches[i].start / 16000.0;
    double end = start + stretches[i].samples.size() / 16000.0;
    // Detection is not exact to the sample, so each edge may be off by somewhat more than half a
    // second.
    EXPECT_NEAR(start, audio.spoken[i].first, 0.6) << i;
    EXPECT_NEAR(end, audio.spoken[i].second, 0.7) << i;
  }

  // Silence alone: no stretch, no text.
  std::vector<std::int16_t> quiet(16000 * 3, 0);
  auto q = engine->transcribe(quiet);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->text, "");
  EXPECT_EQ(q->segments, 0u);
}

TEST(Engine, RecordingLimitAndBusyRecogniser) {
  need_runtime();
  auto engine = engine_with(std::make_unique<CountingModel>(std::vector<std::string>{}));
  // 183 seconds are 2928000 samples. The limit of 180 has a grace of three seconds, and the last
  // sample within it is still accepted. A single one more is refused, with a text that speaks of
  // the plain 3 minutes.
  std::vector<std::int16_t> at_limit(183 * 16000, 0);
  EXPECT_TRUE(engine->transcribe(at_limit));
  at_limit.push_back(0);
  auto over = engine->transcribe(at_limit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "keep a recording under 3 minutes");

  // The lock held and two callers waiting: a fourth is refused at once.
  auto held = engine->lock_recogniser();
  ASSERT_TRUE(held);
  std::vector<std::thread> waiters;
  std::atomic<int> got{0};
  for (int i = 0; i < 2; ++i)
    waiters.emplace_back([&] {
      // Blocks until the holder lets go. The lock is given back when the lambda ends, which lets
      // the other waiter through.
      auto l = engine->lock_recogniser();
      if (l) ++got;
    });
  // Waits up to 5 seconds (500 times 10 ms) until both threads are really queued. Starting them is
  // not enough, as the refusal depends on the count.
  for (int i = 0; i < 500 && engine->waiting_count() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(engine->waiting_count(), 2u);
  // With fewer than two waiting, the call inside would queue as well and block on a lock that this
  // very thread holds.
  if (engine->waiting_count() == 2) {
    auto busy = engine->lock_recogniser();
    EXPECT_FALSE(busy);
    if (!busy) {
      EXPECT_EQ(busy.error().text(), "the computer is busy writing other recordings down");
    }
  }
  // Must come before the joins, since the waiters cannot finish while the lock is held.
  held->unlock();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(got.load(), 2);
}

TEST(Engine, EnglishPassOnlyForTextWithoutIdeographs) {
  need_runtime();
  struct Case {
    std::string first, english, want;
    bool english_called;
  };
  // The English pass runs when the first text is neither empty nor contains ideographs, and an
  // empty English answer leaves the first text standing. Tags such as <unk> are taken out:
  // "a<b_c>d" becomes "a d", with a space in the gap. "x < y <Tag>" stays whole, so a lone < or a
  // name with a capital is not taken for a tag.
  for (const auto& c : {Case{"<unk>hello <sil> world", "Hello world.", "Hello world.", true},
                        Case{"ok", "", "ok", true}, Case{"你好 ok", "never", "你好 ok", false},
                        Case{"", "never", "", false}, Case{"x < y <Tag>", "", "x < y <Tag>", true},
                        Case{"a<b_c>d", "", "a d", true}}) {
    auto zh = std::make_unique<CountingModel>(std::vector<std::string>{c.first});
    auto en = std::make_unique<CountingModel>(std::vector<std::string>{c.english});
    auto* english = en.get();
    auto engine = engine_with(std::move(zh), std::move(en));
    std::vector<float> s(16000, 0.1f);
    // The recogniser is locked by the caller here and stays so for the whole call, as
    // recognise_stretch is used directly and not through transcribe.
    auto lock = engine->lock_recogniser_waiting();
    EXPECT_EQ(engine->recognise_stretch(s, true, "w"), c.want) << c.first;
    EXPECT_EQ(english->calls.size(), c.english_called ? 1u : 0u) << c.first;
    if (c.english_called) {
      // The last argument of recognise_stretch is handed on to the English model.
      EXPECT_EQ(english->calls[0].second, "w");
    }
  }
}

TEST(Engine, LoadingNamesWhatIsMissingOrBroken) {
  need_runtime();
  rz::testing::TempDir dir("rz-speech-load");
  auto touch = [&](const std::string& rel, std::string_view bytes) {
    auto p = dir.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  const std::string zh(kZhEnFolder), en(kEnglishFolder);
  auto load = [&] {
    auto e = SpeechEngine::load(dir.path(), 180);
    return e ? std::string("loaded") : e.error();
  };
  // A missing file is named by its path inside the models folder. Files are reported one at a
  // time, so tokens.txt is named only once the encoder and decoder exist.
  EXPECT_EQ(load(),
            "the speech models could not be loaded: " + zh + "/encoder.int8.onnx is missing");
  touch(zh + "/encoder.int8.onnx", "x");
  touch(zh + "/decoder.int8.onnx", "x");
  EXPECT_EQ(load(), "the speech models could not be loaded: " + zh + "/tokens.txt is missing");
  // From here on every file is present, and the error changes from a file's path to the name of
  // the model that would not load.
  touch(zh + "/tokens.txt", "a 0\n");
  // A model file too short or not a model at all.
  EXPECT_EQ(load(), "the speech models could not be loaded: FireRedASR2");
  touch(zh + "/encoder.int8.onnx", std::string(4096, '\x07'));
  EXPECT_EQ(load(), "the speech models could not be loaded: FireRedASR2");

  // A voice-detector model that does not parse.
  touch("silero_vad.onnx", "not a model");
  auto vad = Vad::create((dir.path() / "silero_vad.onnx").string(), 180);
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error(), "Silero VAD");
}

TEST(Engine, StreamingRecogniserIsAddedLaterOrNotAtAll) {
  need_runtime();
  rz::testing::TempDir dir("rz-speech-stream");
  const std::string folder(kStreamingFolder);
  auto touch = [&](const std::string& name, std::string_view bytes) {
    auto p = dir.path() / folder / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  };
  SpeechEngine::Parts p;
  p.zh_en = std::make_unique<CountingModel>(std::vector<std::string>{});
  p.vad_model = testing::vad_model().string();
  // The engine gets its streaming loader from outside and does not call it until load_streaming.
  // One thread is enough for files that never load.
  p.stream_loader = [](const std::filesystem::path& f) { return load_streaming_recogniser(f, 1); };
  auto engine = SpeechEngine::from_parts(std::move(p));
  EXPECT_FALSE(engine->has_streaming());
  // The older set: no streaming files, no streaming, no error.
  EXPECT_EQ(engine->load_streaming(dir.path()), false);
  touch("encoder.int8.onnx", "x");
  touch("decoder.onnx", "x");
  touch("tokens.txt", "a 0\n");
  // Three of the four files are there and the joiner is not. An incomplete set counts as having no
  // streaming, not as broken.
  EXPECT_FALSE(streaming_files_present(dir.path()));
  EXPECT_EQ(engine->load_streaming(dir.path()), false);
  // A file that goes between the presence test and the loading.
  auto missing = load_streaming_recogniser(dir.path(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), folder + "/joiner.int8.onnx is missing");
  // Present but not loadable: the engine goes on without streaming.
  touch("joiner.int8.onnx", "x");
  auto broken = engine->load_streaming(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "the streaming model");
  EXPECT_FALSE(engine->has_streaming());
  // A failed streaming load must not harm the engine: a live session still opens, only without
  // streaming.
  auto live = engine->open();
  ASSERT_TRUE(live);
  EXPECT_FALSE((*live)->is_streaming());
}

TEST(Engine, ThreadCount) {
  // The four results fit one rule: take the first number, or half the second when the first is 0,
  // and keep it between 1 and 6. So (0, 9) gives 4, (0, 1) is raised from 0 to 1, and (16, 32) is
  // cut to 6.
  EXPECT_EQ(offline_thread_count(0, 1), 1);
  EXPECT_EQ(offline_thread_count(16, 32), 6);
  EXPECT_EQ(offline_thread_count(0, 9), 4);
  EXPECT_EQ(offline_thread_count(2, 4), 2);
}

}  // namespace
}  // namespace rz::speech
