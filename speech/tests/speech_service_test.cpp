// The speech service: model status, engine loading and the recordings
// table, over a small installed test set and a stand-in recogniser.
#include "speech/speech_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <limits>
#include <thread>

#include "speech/tests/models_peer.h"
#include "speech/tests/speech_support.h"

namespace rz::speech {
namespace {

class TestClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return at; }
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

// A recogniser that holds every call until it is let go.
class GateModel final : public OfflineModel {
 public:
  std::string recognise(std::span<const float>, const std::string&) override {
    std::unique_lock lock(mutex);
    ++entered;
    changed.notify_all();
    changed.wait(lock, [this] { return open; });
    return "held";
  }
  void wait_entered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return entered > 0; });
  }
  void let_go() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;
  bool open = false;
};

struct Fixture {
  rz::testing::TempDir models{"rz-speech-svc"};
  rz::testing::TempDir packed{"rz-speech-svc-packed"};
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::atomic<int> loads{0};
  std::shared_ptr<SpeechService> service;
  GateModel* gate = nullptr;  // set when built with a gate

  // `installed`: the set's files are in place (verified on first status).
  explicit Fixture(bool installed, bool gated = false, TidyHooks hooks = {}) {
    auto set = testing::make_test_set(packed.path(), "test-set", {{"a.bin", 3000}}, 4096);
    SpeechSetup s;
    s.settings.models_folder = models.path();
    s.settings.current = set.manifest;
    s.clock = clock;
    s.current_store = std::make_shared<ModelStore>();
    s.current_store->models_folder = models.path();
    s.current_store->manifest = set.manifest;
    s.current_store->fetch = [](const std::string&,
                                std::uint64_t) -> std::expected<FetchAnswer, std::string> {
      return std::unexpected("no network in this test");
    };
    s.engine_loader = [this, gated](const fs::path&) {
      ++loads;
      SpeechEngine::Parts p;
      if (gated) {
        auto g = std::make_unique<GateModel>();
        gate = g.get();
        p.zh_en = std::move(g);
      } else {
        p.zh_en = std::make_unique<testing::CountingModel>(
            std::vector<std::string>{"hello", "world", "again"});
      }
      p.vad_model = testing::vad_model().string();
      return std::expected<std::shared_ptr<SpeechEngine>, std::string>(
          SpeechEngine::from_parts(std::move(p)));
    };
    if (installed) testing::write_file(models.path() / "test-set" / "a.bin", set.contents[0]);
    service = SpeechService::create(std::move(s), std::move(hooks));
  }

  // Status calls until the verification thread has ended.
  Json settled_status() {
    Json st = service->status();
    for (int i = 0; i < 200 && st["state"] == "verifying"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      st = service->status();
    }
    return st;
  }
};

TEST(SpeechServiceStatus, MissingThenVerifiedThenLoaded) {
  Fixture none(false);
  Json st = none.service->status();
  EXPECT_EQ(st["state"], "missing");
  EXPECT_EQ(st["size"], 3000);
  EXPECT_GT(st["packed"].get<std::uint64_t>(), 0u);
  auto e = none.service->engine();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, SpeechError::Kind::NotInstalled);

  testing::need_runtime();
  Fixture f(true);
  EXPECT_EQ(f.service->status()["state"], "verifying");
  EXPECT_EQ(f.settled_status().dump(), R"({"state":"ready","loaded":false,"live":"aed"})");
  ASSERT_TRUE(f.service->engine());
  EXPECT_EQ(f.service->status().dump(), R"({"state":"ready","loaded":true,"live":"aed"})");
  // Concurrent callers share one load.
  std::thread t([&] { (void)f.service->engine(); });
  (void)f.service->engine();
  t.join();
  EXPECT_EQ(f.loads.load(), 1);
  // Idle past the engine time-out with nothing open: unloaded by the sweep.
  f.clock->at += std::chrono::seconds(601);
  f.service->expire_idle();
  EXPECT_EQ(f.service->status()["loaded"], false);
}

TEST(SpeechServiceStatus, PreviousSetServesWhileTheCurrentOneIsFetched) {
  rz::testing::TempDir models("rz-speech-svc"), packed("rz-speech-svc-packed");
  auto clock = std::make_shared<TestClock>();
  auto current = testing::make_test_set(packed.path(), "cur", {{"a.bin", 3000}}, 4096, 1);
  auto previous = testing::make_test_set(packed.path(), "prev", {{"b.bin", 2000}}, 4096, 2);
  testing::write_file(models.path() / "prev" / "b.bin", previous.contents[0]);
  std::atomic<int> fetches{0};
  auto store = [&](const Manifest& m) {
    auto st = std::make_shared<ModelStore>();
    st->models_folder = models.path();
    st->manifest = m;
    st->base_url = "http://127.0.0.1:9/";
    st->fetch = [&fetches](const std::string&,
                           std::uint64_t) -> std::expected<FetchAnswer, std::string> {
      ++fetches;
      return std::unexpected("connection refused");
    };
    st->free_space = [](const fs::path&) { return std::nullopt; };
    return st;
  };
  SpeechSetup s;
  s.settings.models_folder = models.path();
  s.settings.current = current.manifest;
  s.settings.previous = previous.manifest;
  s.clock = clock;
  s.current_store = store(current.manifest);
  s.current_store->others.push_back(previous.manifest);
  s.previous_store = store(previous.manifest);
  s.engine_loader = [](const fs::path&) {
    return std::expected<std::shared_ptr<SpeechEngine>, std::string>(
        std::unexpected("not in this test"));
  };
  ASSERT_TRUE(check_installed(*s.previous_store).value_or(false));
  auto service = SpeechService::create(std::move(s));

  // The first status starts the download; the previous set keeps dictation ready.
  Json st = service->status();
  EXPECT_EQ(st["state"], "ready");
  EXPECT_EQ(st["live"], "aed");
  EXPECT_EQ(st["upgrade"]["state"], "downloading");
  auto settle = [&] {
    for (int i = 0; i < 200; ++i) {
      st = service->status();
      if (st["upgrade"]["state"] == "error") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  settle();
  ASSERT_EQ(st["upgrade"]["state"], "error") << st.dump();
  const int after_first = fetches.load();
  EXPECT_GE(after_first, 1);
  // No new attempt within 300 s of the failure; one at 300 s.
  clock->at += std::chrono::seconds(299);
  service->status();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(fetches.load(), after_first);
  clock->at += std::chrono::seconds(1);
  service->status();
  settle();
  EXPECT_GT(fetches.load(), after_first);
  // A failed load is reported and tried again on the next use.
  auto e = service->engine();
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), SpeechError::unavailable("not in this test"));
  EXPECT_EQ(service->status(), (Json{{"state", "error"}, {"message", "not in this test"}}));
}

TEST(SpeechServiceRecordings, OpenPieceFinishAndTheTableRules) {
  testing::need_runtime();
  Fixture f(true);
  f.settled_status();
  auto audio = testing::spoken({"the quick brown fox jumps over the lazy dog"}, {0.5, 1.5});

  auto a = f.service->open("window:a", {});
  ASSERT_TRUE(a);
  const std::string id = (*a)["id"];
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Another window's key answers as a closed recording would.
  EXPECT_EQ(f.service->cancel(id, "window:b").error().kind, SpeechError::Kind::NoRecording);
  Json last;
  for (std::size_t at = 0; at < audio.samples.size(); at += 1600) {
    auto n = std::min<std::size_t>(1600, audio.samples.size() - at);
    auto r = f.service->piece(id, "window:a", std::span(audio.samples).subspan(at, n));
    ASSERT_TRUE(r);
    last = *r;
  }
  EXPECT_EQ(last["live"], "aed");
  EXPECT_NE(last["settled"], "");
  ASSERT_FALSE(last["parts"].empty());
  EXPECT_EQ(last["parts"][0]["state"], "final");
  auto t = f.service->finish(id, "window:a", true);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->text.starts_with(last["settled"].get<std::string>())) << t->text;
  EXPECT_EQ(transcript_json(*t)["said"], nullptr);
  EXPECT_EQ(f.service->piece(id, "window:a", {}).error().kind, SpeechError::Kind::NoRecording);

  // One recording per window; at most three open.
  auto first = (*f.service->open("window:a", {}))["id"].get<std::string>();
  auto second = (*f.service->open("window:a", {}))["id"].get<std::string>();
  EXPECT_EQ(f.service->cancel(first, "window:a").error().kind, SpeechError::Kind::NoRecording);
  ASSERT_TRUE(f.service->open("window:b", {}));
  ASSERT_TRUE(f.service->open("device:c", {}));
  EXPECT_EQ(f.service->open("window:d", {}).error().kind, SpeechError::Kind::TooManyStreams);

  // The sample limit: up to the limit plus three seconds, then closed.
  std::vector<std::int16_t> big(180 * 16000 + 48000, 0);
  ASSERT_TRUE(f.service->piece(second, "window:a", big));
  std::int16_t one = 0;
  EXPECT_EQ(f.service->piece(second, "window:a", std::span(&one, 1)).error(),
            SpeechError::too_long(180));
  EXPECT_EQ(f.service->piece(second, "window:a", {}).error().kind, SpeechError::Kind::NoRecording);

  // Idle recordings go after more than 90 s without a piece.
  EXPECT_EQ(f.service->open_recordings(), 2u);
  f.clock->at += std::chrono::seconds(90);
  f.service->expire_idle();
  EXPECT_EQ(f.service->open_recordings(), 2u);
  f.clock->at += std::chrono::seconds(1);
  f.service->expire_idle();
  EXPECT_EQ(f.service->open_recordings(), 0u);
}

TEST(SpeechServiceRecordings, APieceAtWorkHoldsTheRecording) {
  testing::need_runtime();
  Fixture f(true, true);
  f.settled_status();
  auto audio = testing::spoken({"the quick brown fox jumps over the lazy dog"}, {0.5, 1.5});
  const std::string id = (*f.service->open("window:a", {}))["id"];
  std::expected<Json, SpeechError> first;
  std::thread feeder([&] { first = f.service->piece(id, "window:a", audio.samples); });
  f.gate->wait_entered();
  // While the piece decodes: one piece at a time, no finish, no expiry.
  std::int16_t one = 0;
  EXPECT_EQ(f.service->piece(id, "window:a", std::span(&one, 1)).error().kind,
            SpeechError::Kind::Busy);
  EXPECT_EQ(f.service->finish(id, "window:a", true).error().kind, SpeechError::Kind::Busy);
  f.clock->at += std::chrono::seconds(100);
  f.service->expire_idle();
  EXPECT_EQ(f.service->open_recordings(), 1u);
  f.gate->let_go();
  feeder.join();
  ASSERT_TRUE(first) << static_cast<int>(first.error().kind);
  auto t = f.service->finish(id, "window:a", false);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "held");
  // Left alone past the limits, a recording is gone at the next call.
  const std::string late = (*f.service->open("window:a", {}))["id"];
  f.clock->at += std::chrono::seconds(241);
  EXPECT_EQ(f.service->piece(late, "window:a", {}).error().kind, SpeechError::Kind::NoRecording);
}

TEST(SpeechServicePauses, OneJobPerTextKeptForTheNextCallAndCancelled) {
  testing::need_runtime();
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  TidyHooks hooks;
  hooks.pause_tidy = [&](const TidyContext&, const std::string& text, const StopToken& token) {
    ++calls;
    std::unique_lock lock(m);
    while (!release) {
      if (token.stop_requested())
        return Tidied{text, TidyProblem{TidyProblem::Kind::Cancelled, {}}, false};
      cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return Tidied{"Tidy " + text, std::nullopt, true};
  };
  std::optional<Tidied> handed;
  hooks.tidy = [&](const TidyContext&, const FinalText& f, bool,
                   const std::optional<Tidied>& pause) -> std::expected<Transcript, SpeechError> {
    handed = pause;
    return Transcript{.text = f.text, .said = std::nullopt};
  };
  Fixture f(true, false, std::move(hooks));
  f.settled_status();
  const std::string id = (*f.service->open("window:a", {}))["id"];
  // Nothing settled yet: nothing to tidy.
  EXPECT_EQ(f.service->tidy(id, "window:a", StopToken())->dump(),
            R"({"text":"","heard":"","tidied":false})");
  auto audio = testing::spoken({"the quick brown fox jumps over the lazy dog"}, {0.5, 1.5});
  Json live = *f.service->piece(id, "window:a", audio.samples);
  const std::string heard = live["settled"];
  ASSERT_FALSE(heard.empty());

  // A call whose own token is cancelled ends with Cancelled.
  StopToken request;
  std::expected<Json, SpeechError> cancelled;
  std::thread first([&] { cancelled = f.service->tidy(id, "window:a", request); });
  while (calls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  request.stop();
  first.join();
  EXPECT_EQ(cancelled.error().kind, SpeechError::Kind::Cancelled);

  // Two calls for the same text share one job.
  std::expected<Json, SpeechError> a, b;
  std::thread ta([&] { a = f.service->tidy(id, "window:a", StopToken()); });
  while (calls.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::thread tb([&] { b = f.service->tidy(id, "window:a", StopToken()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  {
    std::lock_guard lock(m);
    release = true;
  }
  ta.join();
  tb.join();
  const Json expected{{"text", "Tidy " + heard}, {"heard", heard}, {"tidied", true}};
  EXPECT_EQ(*a, expected);
  EXPECT_EQ(*b, expected);
  EXPECT_EQ(calls.load(), 2);
  // The kept result answers the next call for the text at once.
  EXPECT_EQ(*f.service->tidy(id, "window:a", StopToken()), expected);
  EXPECT_EQ(calls.load(), 2);

  auto t = f.service->finish(id, "window:a", true);
  ASSERT_TRUE(t);
  if (t->text == heard) {
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->text, "Tidy " + heard);
  } else {
    EXPECT_FALSE(handed);
  }
}

}  // namespace
}  // namespace rz::speech

namespace rz::speech {
namespace {

// Publications of a service over a window of time.
struct PublishCount {
  explicit PublishCount(SpeechService& s) {
    s.add_listener([this](const Json&) { ++n; });
  }
  std::atomic<int> n{0};
};

TEST(SpeechServiceStatus, VerificationRunsOnceAndNeverDuringADownloadsOwnCheck) {
  // A download checks what it assembled before the set folder exists (its
  // phase reads verifying): the status waits for it instead of checking
  // a folder that is not there yet, over and over.
  Fixture none(false);
  PublishCount published(*none.service);
  none.service->setup().current_store->set_phase(PhaseVerifying{});
  EXPECT_EQ(none.service->status(), (Json{{"state", "verifying"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(published.n.load(), 0) << "a verification thread started during the download's check";
  EXPECT_EQ(none.service->status(), (Json{{"state", "verifying"}}));
  none.service->setup().current_store->set_phase(PhaseNone{});
  EXPECT_EQ(none.service->status()["state"], "missing");

  // A set folder that is there but unchecked: one thread, one publication
  // at its end, however often the status is asked meanwhile.
  Fixture present(true);
  PublishCount after(*present.service);
  for (int i = 0; i < 20; ++i) (void)present.service->status();
  Json st = present.settled_status();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(st["state"], "ready") << st.dump();
  EXPECT_EQ(after.n.load(), 1);
}

// A check that ends in an error (here a folder where the set's file belongs,
// of the file's size, so that reading it fails) is not started again while
// the set folder stays as it was: the status answers the error instead of
// each check's end starting the next. A change to the set folder has it
// checked again.
TEST(SpeechServiceStatus, ACheckThatFailsIsNotRepeatedOnTheSameFolder) {
  rz::testing::TempDir models("rz-speech-svc"), packed("rz-speech-svc-packed");
  const fs::path in_place = models.path() / "bad-set" / "a.bin";
  fs::create_directories(in_place);
  struct stat st {};
  ASSERT_EQ(::stat(in_place.c_str(), &st), 0);
  auto set = testing::make_test_set(packed.path(), "bad-set",
                                    {{"a.bin", static_cast<std::size_t>(st.st_size)}}, 4096);
  SpeechSetup s;
  s.settings.models_folder = models.path();
  s.settings.current = set.manifest;
  s.clock = std::make_shared<TestClock>();
  s.current_store = std::make_shared<ModelStore>();
  s.current_store->models_folder = models.path();
  s.current_store->manifest = set.manifest;
  s.current_store->fetch = [](const std::string&,
                              std::uint64_t) -> std::expected<FetchAnswer, std::string> {
    return std::unexpected("no network in this test");
  };
  auto service = SpeechService::create(std::move(s));
  PublishCount published(*service);

  Json status = service->status();
  for (int i = 0; i < 200 && status["state"] == "verifying"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = service->status();
  }
  ASSERT_EQ(status["state"], "error") << status.dump();
  EXPECT_TRUE(status["message"].get<std::string>().starts_with(
      "the speech model set bad-set could not be checked: "))
      << status.dump();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(service->status(), status);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(published.n.load(), 1) << "the failed check was started again";
  EXPECT_TRUE(fs::is_directory(in_place));

  // The file put in its place: checked anew, and installed.
  fs::remove(in_place);
  testing::write_file(in_place, set.contents[0]);
  status = service->status();
  for (int i = 0; i < 200 && status["state"] == "verifying"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    status = service->status();
  }
  EXPECT_EQ(status.dump(), R"({"state":"ready","loaded":false,"live":"aed"})");
}

// A fast model that notes the prompt it was readied with, and the thread.
class PreparedModel final : public FastModel {
 public:
  std::expected<std::string, FastModelError> ask(const std::string&, const std::string&,
                                                 const StopToken&) override {
    return std::unexpected(FastModelError::failed("not asked here"));
  }
  void prepare(const std::string& system) override {
    std::lock_guard lock(mutex);
    prompt = system;
    thread = std::this_thread::get_id();
    done.notify_all();
  }
  std::optional<std::string> wait() {
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(5), [this] { return !prompt.empty(); });
    return prompt.empty() ? std::nullopt : std::optional(prompt);
  }
  std::mutex mutex;
  std::condition_variable done;
  std::string prompt;
  std::thread::id thread;
};

TEST(SpeechServiceRecordings, OpeningReadiesTheFastModelOnAThreadOfItsOwn) {
  testing::need_runtime();
  Fixture f(true);
  f.settled_status();
  auto model = std::make_shared<PreparedModel>();
  TidyContext context;
  context.own_words = {"Rozuzover"};
  context.model = model;
  ASSERT_TRUE(f.service->open("window:a", context));
  auto prompt = model->wait();
  ASSERT_TRUE(prompt) << "the fast model was never readied";
  EXPECT_NE(prompt->find("Rozuzover"), std::string::npos) << *prompt;
  EXPECT_EQ(*prompt, build_tidy_request(kRewritePrompt, context));
  EXPECT_NE(model->thread, std::this_thread::get_id());
}

TEST(SpeechServiceRecordings, MeasuresGoOutInTheirShortestForm) {
  struct Case {
    float value;
    const char* json;
  } cases[] = {{0.1f, "0.1"},
               {1.5f, "1.5"},
               {0.0f, "0.0"},
               {3.3333333f, "3.3333333"},
               {std::numeric_limits<float>::infinity(), "null"},
               {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(float_number(c.value).dump(), c.json) << c.value;
  Transcript t;
  t.seconds = 0.1f;
  EXPECT_EQ(transcript_json(t)["seconds"].dump(), "0.1");
  // An engine's load failure is carried as its own text.
  EXPECT_EQ(from_engine_error(SpeechEngineError::load("Silero VAD")),
            SpeechError::unavailable("Silero VAD"));
}

}  // namespace
}  // namespace rz::speech
