// The speech service's set-up and its download slot.
#include "speech/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "speech/http_fetch.h"
#include "speech/tests/models_peer.h"

namespace rz::speech {
namespace {

TEST(SpeechSetup, StoresPathsAndOverrides) {
  setenv("RIVAZERU_SPEECH_DIR", "/m", 1);
  // Without this gate the override for claude is ignored, while the models folder set above is
  // taken regardless.
  unsetenv("ROZUZOVER_ALLOW_ENV");
  setenv("ROZUZOVER_SPEECH_CLAUDE", "/bin/claude", 1);
  auto s = make_speech_setup("/data", nullptr);
  EXPECT_EQ(s.vocabulary_file, "/data/speech-vocabulary.json");
  EXPECT_EQ(s.claude_override, std::nullopt);
  EXPECT_EQ(s.settings.models_folder, "/m");
  EXPECT_EQ(s.current_store->manifest.set, kCurrentSet);
  // The current store lists the previous set among its others; the previous store lists none.
  ASSERT_EQ(s.current_store->others.size(), 1u);
  EXPECT_EQ(s.current_store->others[0].set, kPreviousSet);
  ASSERT_TRUE(s.previous_store);
  EXPECT_TRUE(s.previous_store->others.empty());
  EXPECT_EQ(s.settings.recording_limit, 180u);
  EXPECT_EQ(s.settings.max_recordings, 3u);
  EXPECT_EQ(s.current_store->base_url, kDefaultDownloadBase);
  // Being set is enough, even to an empty text, and the override now applies.
  setenv("ROZUZOVER_ALLOW_ENV", "", 1);
  EXPECT_EQ(make_speech_setup("/data", nullptr).claude_override, "/bin/claude");
  unsetenv("ROZUZOVER_ALLOW_ENV");
  unsetenv("ROZUZOVER_SPEECH_CLAUDE");
  unsetenv("RIVAZERU_SPEECH_DIR");
}

TEST(DownloadSlotTest, OneDownloadAtATimeAndItsFailureIsKept) {
  auto peer = testing::start_models_peer();
  // 40000 bytes in parts of 16384 make three: 00-00, 00-01 and 00-02.
  auto set = testing::make_test_set(peer->root.path(), "t1", {{"a.bin", 40000}}, 16384);
  rz::testing::TempDir models("rz-slot");
  auto store = std::make_shared<ModelStore>();
  store->models_folder = models.path();
  store->manifest = set.manifest;
  store->base_url = peer->base();
  store->fetch = http_fetch;
  store->free_space = [](const fs::path&) { return std::nullopt; };
  // Atomic, as the slot may call back from the thread that downloads.
  std::atomic<int> installed{0};
  DownloadSlot slot(store, system_clock(), nullptr, [&] { ++installed; });

  auto wait_idle = [&] {
    // Waits at most 200 * 20 ms, about four seconds, so a stuck download fails the test instead of
    // hanging it.
    for (int i = 0; i < 200 && slot.running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(slot.running());
  };
  // Hits one request only. The first run gets 00-00 and fails at 00-01; the second then fetches
  // 00-01 and 00-02, which makes the four requests counted below.
  peer->fault("/t1/00-01.gz", "404");
  slot.start();
  slot.start();  // a second start while one runs does nothing
  wait_idle();
  auto f = slot.last_failure();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "the speech model could not be downloaded: the download server answered 404");
  EXPECT_EQ(installed.load(), 0);

  slot.start();  // clears the failure and finishes
  wait_idle();
  EXPECT_FALSE(slot.last_failure());
  EXPECT_EQ(installed.load(), 1);
  EXPECT_EQ(peer->log().size(), 4u);  // two of the failed run, then the two parts it left
  // Nothing is running any more, so there is nothing to cancel.
  EXPECT_FALSE(slot.cancel());

  // A stopped download is no failure.
  fs::remove_all(models.path() / "t1");
  // The installed folder was removed above, so the next start has something to fetch, and the slow
  // answer keeps it running until the cancel.
  peer->fault("/t1/00-00.gz", "slow");
  slot.start();
  // Gives the download time to get under way, so that cancel meets it at work.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(slot.cancel());
  wait_idle();
  EXPECT_FALSE(slot.last_failure());
}

}  // namespace
}  // namespace rz::speech
