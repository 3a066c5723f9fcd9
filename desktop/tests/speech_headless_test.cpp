// One dictation through the windowless host: spoken audio fed in pieces
// (open, pieces, a pause's tidy, finish) to a model set installed for the test, with a
// stand-in offline recogniser and the real voice detector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/tests/support.h"
#include "base/text.h"
#include "desktop/tests/host_process.h"
#include "speech/download.h"
#include "speech/tests/speech_support.h"
#include "speech/tests/standin_set.h"
#include "tests/support/eventually.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using testing::headless_args;
using testing::HostProcess;
using testing::TempDir;

TEST(SpeechHeadless, DictationInPiecesThroughTheHost) {
  auto vad = speech::testing::vad_model();
  auto runtime = speech::testing::runtime_folder();
  if (!fs::exists(vad) || !fs::exists(runtime / speech::sherpa::kLibraryName))
    RZ_MISSING_PEER("sherpa-onnx or the Silero model is not installed (scripts/setup)");
  auto audio = speech::testing::spoken({"select every row from the orders table"}, {0.4, 1.2});

  TempDir dir, models;
  auto standin = dir.path() / "standin.json";
  auto wrote = speech::testing::write_standin_set(standin, models.path(), vad, runtime,
                                                  {"select every row from the orders table"});
  ASSERT_FALSE(wrote) << *wrote;
  HostProcess host(headless_args(dir.path() / "data"),
                   {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SPEECH_STANDIN=" + standin.string(),
                    "RIVAZERU_SPEECH_DIR=" + models.path().string()});

  // The set is checked once, then dictation can start.
  Json status;
  rz::testing::eventually(
      [&] {
        status = testing::result_of(host.call("speech.status"));
        return status["state"] != "verifying";
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_EQ(status, (Json{{"state", "ready"}, {"loaded", false}, {"live", "aed"}}));

  Json opened = testing::result_of(host.call("speech.open", Json{{"screen", "w1"}}));
  const std::string id = opened["id"];
  EXPECT_EQ(id.size(), 32u);
  // Another window cannot use it.
  EXPECT_EQ(host.call("speech.piece", Json{{"id", id}, {"screen", "w2"}})["error"]["code"],
            "no_recording");

  Json live;
  for (std::size_t at = 0; at < audio.samples.size(); at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, audio.samples.size() - at);
    std::string bytes;
    for (std::size_t k = 0; k < n; ++k) {
      auto v = static_cast<std::uint16_t>(audio.samples[at + k]);
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>(v >> 8));
    }
    live = testing::result_of(host.call(
        "speech.piece", Json{{"id", id}, {"screen", "w1"}, {"pcm", base64_encode(bytes)}}));
  }
  EXPECT_EQ(live["live"], "aed");
  EXPECT_NEAR(live["seconds"].get<double>(), audio.samples.size() / 16000.0, 0.01);

  // A pause: no fast model answers here, so the settled text stays as heard.
  Json paused = testing::result_of(host.call("speech.tidy", Json{{"id", id}, {"screen", "w1"}}));
  EXPECT_EQ(paused["heard"], live["settled"]);
  EXPECT_EQ(paused["text"], live["settled"]);
  EXPECT_EQ(paused["tidied"], false);
  EXPECT_EQ(testing::result_of(host.call("speech.tidyCancel", Json{{"id", id}})),
            (Json{{"cancelled", false}}));

  Json t = testing::result_of(host.call("speech.finish", Json{{"id", id}, {"screen", "w1"}}));
  EXPECT_EQ(t["text"], "select every row from the orders table") << t.dump();
  EXPECT_EQ(t["tidied"], false);
  EXPECT_EQ(t["said"], nullptr);
  EXPECT_EQ(host.call("speech.finish", Json{{"id", id}, {"screen", "w1"}})["error"]["code"],
            "no_recording");
  EXPECT_EQ(testing::result_of(host.call("speech.status"))["loaded"], true);

  // The agent's custom model tidies the next dictation: its pause and its
  // end, through the Messages API peer, whose answer is the model's name.
  RZ_NEED_MESSAGES_PEER();
  const std::string tidied = "Select every row from the orders table.";
  testing::result_of(
      host.call("models.save", Json{{"model",
                                     {{"id", "m1"},
                                      {"name", "Tidy"},
                                      {"baseUrl", agent::testing::messages_peer().base()},
                                      {"model", "say:" + tidied}}},
                                    {"apiKey", "sk-test"}}));
  testing::result_of(
      host.call("prefs.set", Json{{"patch", {{"model", {{"kind", "custom"}, {"id", "m1"}}}}}}));
  const std::string second =
      testing::result_of(host.call("speech.open", Json{{"screen", "w1"}}))["id"];
  for (std::size_t at = 0; at < audio.samples.size(); at += 1600) {
    const std::size_t n = std::min<std::size_t>(1600, audio.samples.size() - at);
    std::string bytes;
    for (std::size_t k = 0; k < n; ++k) {
      auto v = static_cast<std::uint16_t>(audio.samples[at + k]);
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>(v >> 8));
    }
    live = testing::result_of(host.call(
        "speech.piece", Json{{"id", second}, {"screen", "w1"}, {"pcm", base64_encode(bytes)}}));
  }
  Json pause = testing::result_of(host.call("speech.tidy", Json{{"id", second}, {"screen", "w1"}}));
  if (!live["settled"].get<std::string>().empty()) {
    EXPECT_EQ(pause["text"], tidied) << pause.dump();
    EXPECT_EQ(pause["tidied"], true);
  }
  Json done =
      testing::result_of(host.call("speech.finish", Json{{"id", second}, {"screen", "w1"}}));
  EXPECT_EQ(done["text"], tidied) << done.dump();
  EXPECT_EQ(done["fixed"], true);
  EXPECT_EQ(done["tidied"], true);
  EXPECT_EQ(done["said"], "select every row from the orders table");
  // Without the rewrite the same answer is only a correction.
  Json plain = testing::result_of(
      host.call("speech.transcribe",
                Json{{"pcm", base64_encode(std::string(32000, '\0'))}, {"tidy", false}}));
  EXPECT_EQ(plain["tidied"], false) << plain.dump();
}

// The program opens the speech run time from its own folder, where the
// build puts what scripts/setup installed: no folder is named for it here.
TEST(SpeechHeadless, TheProgramOpensTheRuntimeBesideItself) {
  const fs::path beside = testing::host_binary().parent_path();
  auto vad = speech::testing::vad_model();
  if (!fs::exists(vad)) RZ_MISSING_PEER("the Silero model is not installed (scripts/setup)");
  if (!fs::exists(beside / speech::sherpa::kLibraryName) ||
      !fs::exists(beside / "libonnxruntime.so"))
    RZ_MISSING_PEER("the speech run time is not beside " << testing::host_binary()
                                                         << " (scripts/setup, then the build)");
  const std::string said = "show the last ten orders";
  auto audio = speech::testing::spoken({said}, {0.4, 1.0});

  TempDir dir, models;
  auto standin = dir.path() / "standin.json";
  auto wrote = speech::testing::write_standin_set(standin, models.path(), vad, {}, {said});
  ASSERT_FALSE(wrote) << *wrote;
  HostProcess host(headless_args(dir.path() / "data"),
                   {"ROZUZOVER_ALLOW_ENV=1", "ROZUZOVER_SPEECH_STANDIN=" + standin.string(),
                    "RIVAZERU_SPEECH_DIR=" + models.path().string()});
  Json status;
  rz::testing::eventually(
      [&] {
        status = testing::result_of(host.call("speech.status"));
        return status["state"] != "verifying";
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  ASSERT_EQ(status["state"], "ready") << status.dump();

  // The voice detector runs in the run time: a whole recording is cut into
  // its stretch and recognised.
  std::string bytes;
  for (auto s : audio.samples) {
    auto v = static_cast<std::uint16_t>(s);
    bytes.push_back(static_cast<char>(v & 0xff));
    bytes.push_back(static_cast<char>(v >> 8));
  }
  Json t = host.call("speech.transcribe", Json{{"pcm", base64_encode(bytes)}, {"tidy", false}});
  ASSERT_FALSE(t.contains("error")) << t.dump();
  EXPECT_EQ(t["result"]["text"], said) << t.dump();
  Json opened = testing::result_of(host.call("speech.open", Json{{"screen", "w1"}}));
  EXPECT_EQ(opened["id"].get<std::string>().size(), 32u);
}

// The program as a person starts it, with the sets it carries and nothing
// downloaded: dictation is missing its models and says so, a download is
// refused before anything is fetched because the sets cannot be verified,
// and every answer comes from the error table in the interface language.
TEST(SpeechHeadless, WithoutModelsDictationSaysWhatIsMissing) {
  TempDir dir, models;
  HostProcess host(headless_args(dir.path() / "data"),
                   {"RIVAZERU_SPEECH_DIR=" + models.path().string()});
  Json status = testing::result_of(host.call("speech.status"));
  EXPECT_EQ(status["state"], "missing") << status.dump();

  Json opened = host.call("speech.open", Json{{"screen", "w1"}});
  EXPECT_EQ(opened["error"]["code"], "not_installed") << opened.dump();
  EXPECT_EQ(opened["error"]["data"], (Json{{"status", 409}}));

  Json started = testing::result_of(host.call("speech.download"));
  if (started["state"] != "error") {
    rz::testing::eventually(
        [&] {
          started = testing::result_of(host.call("speech.status"));
          return started["state"] == "error";
        },
        std::chrono::seconds(5), std::chrono::milliseconds(50));
  }
  ASSERT_EQ(started["state"], "error") << started.dump();
  EXPECT_TRUE(started["message"].get<std::string>().starts_with(
      "the speech model set zh-en-2026-12 cannot be verified"))
      << started.dump();
  EXPECT_FALSE(fs::exists(models.path() / ".partial"));

  // The same refusal in both languages.
  for (auto [lang, text] : {std::pair{"en", "This computer needs the speech model first."},
                            {"zh", "这台电脑要先下载语音模型"}}) {
    testing::result_of(host.call("app.locale", Json{{"lang", lang}}));
    Json again =
        host.call("speech.transcribe", Json{{"pcm", base64_encode(std::string(32, '\1'))}});
    EXPECT_EQ(again["error"]["code"], "not_installed") << again.dump();
    EXPECT_EQ(again["error"]["message"], text) << lang;
  }
}

// Processor time the process has used so far (user and system).
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the program's name, which is in parentheses.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// A plain file where a model set's folder belongs holds no set: the status
// says the set is missing at once, and nothing goes on checking it.
TEST(SpeechHeadless, AFileWhereASetsFolderBelongsReadsAsMissing) {
  for (const char* set : {"zh-en-2026-12", "zh-en-2026-11"}) {
    SCOPED_TRACE(set);
    TempDir dir, models;
    std::ofstream(models.path() / set) << "not a folder";
    HostProcess host(headless_args(dir.path() / "data"),
                     {"RIVAZERU_SPEECH_DIR=" + models.path().string()});
    Json status = testing::result_of(host.call("speech.status"));
    EXPECT_EQ(status["state"], "missing") << status.dump();
    const auto before = cpu_time(host.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(cpu_time(host.pid()) - before, std::chrono::milliseconds(300));
    EXPECT_EQ(testing::result_of(host.call("speech.status"))["state"], "missing");
    EXPECT_EQ(host.call("speech.open", Json{{"screen", "w1"}})["error"]["code"], "not_installed");
  }
}

}  // namespace
}  // namespace rz
