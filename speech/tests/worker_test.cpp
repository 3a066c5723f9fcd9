// Live recognitions fed piece by piece: the real voice detector on spoken
// audio, stand-in recognisers, and the writer thread of streaming ones.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "speech/engine.h"
#include "speech/tests/speech_support.h"

namespace rz::speech {
namespace {

// A streaming recogniser that writes one word per half second of sound it
// has been given.
class WordStream : public OnlineStreamModel {
 public:
  void accept(std::span<const float> s) override {
    for (float x : s)
      if (x > 0.01f || x < -0.01f) ++sound_;
  }
  void input_finished() override {}
  std::string decode() override {
    std::string out;
    for (std::size_t i = 0; i < sound_ / 8000; ++i) out += (i ? " w" : "w") + std::to_string(i);
    return out;
  }

 private:
  std::size_t sound_ = 0;
};
class WordStreams : public StreamModel {
 public:
  std::unique_ptr<OnlineStreamModel> open() override { return std::make_unique<WordStream>(); }
};

// An offline recogniser that tells the two test utterances apart by their
// loudness (the first is made quiet): "one" or "two".
class LoudnessModel : public OfflineModel {
 public:
  std::string recognise(std::span<const float> samples, const std::string&) override {
    float peak = 0;
    for (float x : samples) peak = std::max(peak, x < 0 ? -x : x);
    ++calls;
    return peak < 0.3f ? "one" : "two";
  }
  std::atomic<int> calls{0};
};

struct Fixture {
  testing::Speech audio;
  std::shared_ptr<SpeechEngine> engine;
  LoudnessModel* offline;
};

Fixture make(bool streaming, std::uint32_t limit = 180) {
  Fixture f;
  f.audio = testing::spoken(
      {"the quick brown fox jumps over the lazy dog", "select every row from the orders table"},
      {0.8, 1.6, 1.2});
  auto [from, to] = f.audio.spoken[0];
  for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000);
       ++i)
    f.audio.samples[i] = static_cast<std::int16_t>(f.audio.samples[i] / 5);
  SpeechEngine::Parts p;
  auto zh = std::make_unique<LoudnessModel>();
  f.offline = zh.get();
  p.zh_en = std::move(zh);
  p.vad_model = testing::vad_model().string();
  p.limit = limit;
  if (streaming) p.streaming = std::make_unique<WordStreams>();
  f.engine = SpeechEngine::from_parts(std::move(p));
  return f;
}

// Feeds the audio in tenths of a second; answers the last live text.
LiveText feed_all(LiveRecognition& live, const std::vector<std::int16_t>& samples) {
  LiveText last;
  for (std::size_t at = 0; at < samples.size(); at += 1600) {
    auto piece = std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at));
    auto t = live.feed(piece);
    EXPECT_TRUE(t) << t.error().text();
    if (t) last = *t;
  }
  return last;
}

TEST(LiveRecognition, StreamingKindHandsSegmentsToItsWriter) {
  testing::need_runtime();
  for (bool writer : {true, false}) {
    g_writer_threads_start = writer;
    auto f = make(true);
    auto live = f.engine->open();
    ASSERT_TRUE(live);
    EXPECT_TRUE((*live)->is_streaming());
    auto last = feed_all(**live, f.audio.samples);
    EXPECT_GT(last.seconds, 5.0f);
    EXPECT_GT(last.silence, 0.5f);  // the audio ends in silence
    auto entries = (*live)->segments();
    ASSERT_FALSE(entries.empty());
    // Both stretches are closed; any that has no offline text yet shows its
    // streaming words.
    for (const auto& e : entries) {
      if (e.kind != 0) {
        EXPECT_EQ(e.text.rfind("w", 0), 0u) << e.text;
      }
    }
    auto done = (*live)->finish_with_pairs();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->text, "one two") << "writer " << writer;
    EXPECT_EQ(done->segments, 2u);
    ASSERT_EQ(done->pairs.size(), 2u);
    EXPECT_EQ(done->pairs[0].offline, "one");
    EXPECT_EQ(done->pairs[1].number, 1u);
    EXPECT_FALSE(done->pairs[0].streaming.empty());
    EXPECT_EQ(f.offline->calls.load(), 2);
  }
  g_writer_threads_start = true;
}

// An offline recogniser whose first recognition waits to be let go.
class GateModel : public OfflineModel {
 public:
  std::string recognise(std::span<const float>, const std::string&) override {
    std::unique_lock lock(mutex);
    if (calls++ == 0) open.wait(lock, [&] { return released; });
    return "text";
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      released = true;
    }
    open.notify_all();
  }
  std::mutex mutex;
  std::condition_variable open;
  bool released = false;
  int calls = 0;
};

TEST(LiveRecognition, DroppedStreamingRecognitionLeavesQueuedSegments) {
  testing::need_runtime();
  auto f = make(true);
  SpeechEngine::Parts p;
  auto gate = std::make_unique<GateModel>();
  auto* model = gate.get();
  p.zh_en = std::move(gate);
  p.vad_model = testing::vad_model().string();
  p.streaming = std::make_unique<WordStreams>();
  auto engine = SpeechEngine::from_parts(std::move(p));
  {
    auto live = engine->open();
    ASSERT_TRUE(live);
    auto last = feed_all(**live, f.audio.samples);
    // Nothing is recognised offline yet: everything shows streaming words.
    EXPECT_EQ(last.fixed, "");
    EXPECT_EQ(last.pending.rfind("w0", 0), 0u) << last.pending;
    EXPECT_EQ((*live)->segments().size(), 2u);
  }  // dropped with the second segment still queued
  model->release();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(model->mutex);
  EXPECT_EQ(model->calls, 1);
}

TEST(LiveRecognition, SegmentKindRecognisesClosedStretches) {
  testing::need_runtime();
  auto f = make(false);
  auto live = f.engine->open();
  ASSERT_TRUE(live);
  EXPECT_FALSE((*live)->is_streaming());
  auto last = feed_all(**live, f.audio.samples);
  EXPECT_EQ(last.fixed, "one two");
  EXPECT_EQ(last.done, 2u);
  auto entries = (*live)->segments();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NEAR(entries[1].start, f.audio.spoken[1].first, 0.6);
  auto done = (*live)->finish();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text, "one two");
  EXPECT_EQ(done->segments, 2u);
  EXPECT_TRUE(done->pairs.empty());
}

TEST(LiveRecognition, InterimPassesNeedMoreThanASecondOfSpeech) {
  testing::need_runtime();
  auto audio = testing::spoken({"the quick brown fox jumps over the lazy dog"}, {0.2, 1.0});
  SpeechEngine::Parts p;
  auto zh = std::make_unique<testing::CountingModel>(std::vector<std::string>(20, "so far"));
  auto en = std::make_unique<testing::CountingModel>(std::vector<std::string>{});
  auto* first = zh.get();
  auto* english = en.get();
  p.zh_en = std::move(zh);
  p.english = std::move(en);
  p.vad_model = testing::vad_model().string();
  auto engine = SpeechEngine::from_parts(std::move(p));
  auto live = engine->open();
  ASSERT_TRUE(live);
  std::size_t at = 0;
  auto feed_to = [&](double seconds) {
    LiveText last;
    for (; at < static_cast<std::size_t>(seconds * 16000); at += 1600) {
      auto t = (*live)->feed(std::span(audio.samples).subspan(at, 1600));
      EXPECT_TRUE(t);
      if (t) last = *t;
    }
    return last;
  };
  feed_to(1.1);  // under 1.2 s of audio after the last stretch: no pass yet
  EXPECT_TRUE(first->calls.empty());
  auto t = feed_to(1.8);
  ASSERT_FALSE(first->calls.empty());
  EXPECT_GE(first->calls[0].first, 19200u);
  EXPECT_EQ(t.pending, "so far");
  EXPECT_EQ(t.fixed, "");
  EXPECT_TRUE(english->calls.empty());  // interim passes have no English pass
  auto entries = (*live)->segments();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, 2);
}

TEST(LiveRecognition, PastTheLimitAFeedIsRefusedAndChangesNothing) {
  testing::need_runtime();
  for (bool streaming : {true, false}) {
    auto f = make(streaming, 0);  // 3 seconds allowed
    auto live = f.engine->open();
    ASSERT_TRUE(live);
    std::vector<std::int16_t> second(16000, 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*live)->feed(second));
    auto over = (*live)->feed(std::vector<std::int16_t>(1, 0));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "keep a recording under 0 minutes");
    auto finished = (*live)->finish();
    if (streaming) {
      ASSERT_TRUE(finished);  // the refused piece was not kept
      EXPECT_EQ(finished->text, "");
    } else {
      EXPECT_FALSE(finished);  // the samples stay and keep answering the limit
    }
  }
}

}  // namespace
}  // namespace rz::speech
