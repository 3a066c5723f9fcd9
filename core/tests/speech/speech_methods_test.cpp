// The speech methods: what they read of their parameters, how the service's
// failures become answers, and the methods that need no model on this
// computer, through the call entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/lang.h"
#include "base/text.h"
#include "core/runtime/method_table.h"
#include "core/runtime/params.h"
#include "core/speech/speech_params.h"
#include "core/speech/speech_vocab.h"
#include "core/tests/core_fixture.h"
#include "speech/tests/speech_support.h"

namespace rz {
namespace {

using speech::SpeechError;
using K = SpeechError::Kind;

// The parameters as the method's row declares them.
ReadParams read_as(std::string_view method, Json params) {
  // The lookup goes through the program's own method table, so a case reads its parameters under
  // the declaration of the method it names. Changing that method's row can change the results
  // expected below.
  const MethodEntry* entry = find_method(method);
  EXPECT_NE(entry, nullptr) << method;
  return ReadParams(entry->params, entry->members, std::move(params));
}

// Without a device the key is "window:" plus the screen name, cut to 80 characters and stripped of
// spaces, slashes and dots: "a b/c-1:_" gives "abc-1:_". When nothing is left, or the screen is no
// text, "main" takes its place. A device wins over the screen and has no such fallback, so a blank
// one leaves "device:" alone.
TEST(SpeechParams, RecordingKeyAndTidySwitch) {
  struct Case {
    Json params;
    std::optional<std::string> device;
    std::string key;
  };
  const std::vector<Case> cases = {
      {nullptr, {}, "window:main"},
      {Json::array({1}), {}, "window:main"},
      {Json{{"screen", "a b/c-1:_"}}, {}, "window:abc-1:_"},
      {Json{{"screen", " /. "}}, {}, "window:main"},
      {Json{{"screen", 7}}, {}, "window:main"},
      {Json{{"screen", std::string(100, 'x')}}, {}, "window:" + std::string(80, 'x')},
      {Json{{"screen", "w"}}, "tab let/1", "device:tablet1"},
      {Json{{"screen", "w"}}, " ", "device:"},
  };
  for (const auto& c : cases) {
    Ctx ctx;
    // A blank device still counts as one here, because the test is whether the optional holds a
    // value, not whether its text is empty.
    if (c.device) ctx.caller = CallerContext{*c.device};
    EXPECT_EQ(recording_key(ctx, read_as("speech.open", c.params)), c.key) << c.params.dump();
  }
  // Tidying is on unless the parameter is the JSON boolean false. The text "false" and the number
  // 0 both leave it on.
  EXPECT_TRUE(tidy_flag(read_as("speech.finish", nullptr)));
  EXPECT_TRUE(tidy_flag(read_as("speech.finish", Json{{"tidy", "false"}})));
  EXPECT_TRUE(tidy_flag(read_as("speech.transcribe", Json{{"tidy", 0}})));
  EXPECT_FALSE(tidy_flag(read_as("speech.finish", Json{{"tidy", false}})));
}

TEST(SpeechParams, RecordingIdAndAudio) {
  set_ui_lang(Lang::en);
  // 64 characters is the longest id accepted; the refused cases below add one more to reach 65.
  const std::string ok64(64, 'a');
  for (const Json& good : {Json{{"id", "abc123"}}, Json{{"id", ok64}}})
    EXPECT_TRUE(read_recording_id(read_as("speech.cancel", good))) << good.dump();
  // Without an id the answer says so, and an id that is no text that it
  // is none; an id of the wrong form says what the form is, without
  // repeating the id.
  const std::string form = "id must be 1 to 64 ASCII letters and digits";
  // Parameters that are no object and an id that is null both count as a missing id. An empty text
  // does not: it is refused further down for its form.
  for (const Json& bad : {Json(nullptr), Json::array(), Json{{"id", nullptr}}}) {
    auto r = read_recording_id(read_as("speech.cancel", bad));
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error(), RpcError::msg(ErrorCode::bad_request, "missing id"));
  }
  auto not_text = read_recording_id(read_as("speech.tidyCancel", Json{{"id", 5}}));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error(), RpcError::msg(ErrorCode::bad_request, "id: expected a text"));
  for (const Json& bad : {Json{{"id", ""}}, Json{{"id", ok64 + "a"}}, Json{{"id", "a-b"}},
                          Json{{"id", "a_b"}}, Json{{"id", "a b"}}, Json{{"id", "é"}}}) {
    auto r = read_recording_id(read_as("speech.piece", bad));
    ASSERT_FALSE(r) << bad.dump();
    EXPECT_EQ(r.error().code, ErrorCode::bad_request) << bad.dump();
    EXPECT_EQ(r.error().message, form) << bad.dump();
  }
  struct Pcm {
    Json params;
    std::optional<std::vector<std::int16_t>> samples;
  };
  // The samples are base64 over little-endian 16-bit values: "AQD//w==" decodes to the bytes 01 00
  // FF FF, which are 1 and -1. Absent or non-text audio reads as an empty list, while text that
  // does not decode gives nullopt, so callers can tell silence from damage.
  const std::vector<Pcm> pcm = {
      {nullptr, std::vector<std::int16_t>{}},
      {Json{{"pcm", 3}}, std::vector<std::int16_t>{}},
      {Json{{"pcm", " AQD//w== "}}, std::vector<std::int16_t>{1, -1}},
      {Json{{"pcm", "AQD__w=="}}, std::vector<std::int16_t>{1, -1}},  // URL-safe, padded
      {Json{{"pcm", "AQD__w"}}, std::vector<std::int16_t>{1, -1}},
      {Json{{"pcm", "AQAC"}}, std::vector<std::int16_t>{1}},  // an odd last byte is left
      {Json{{"pcm", "AQ*"}}, std::nullopt},
  };
  for (const auto& c : pcm) {
    EXPECT_EQ(read_pcm(read_as("speech.piece", c.params)), c.samples) << c.params.dump();
  }
}

TEST(SpeechErrors, EachKindItsCodeStatusAndText) {
  struct Case {
    SpeechError error;
    int status;
    std::string code, message;
  };
  // The limit in the too-long message is whole minutes, rounded down: 180 seconds gives 3 and 119
  // gives 1.
  const std::vector<Case> cases = {
      {SpeechError::of(K::NotInstalled), 409, "not_installed",
       "This computer needs the speech model first."},
      {SpeechError::of(K::NoRecording), 404, "no_recording", "That recording is no longer open."},
      {SpeechError::of(K::Busy), 429, "busy", "One piece at a time."},
      {SpeechError::of(K::TooManyStreams), 503, "too_many_streams",
       "Other recordings are being written down: this one is written down when you stop."},
      {SpeechError::of(K::TooMany), 429, "too_many",
       "That is a lot of pauses: the rest is tidied up when you stop."},
      {SpeechError::of(K::Cancelled), 409, "cancelled", "New speech came in."},
      {SpeechError::too_long(180), 413, "too_long", "Keep a recording under 3 minutes."},
      {SpeechError::too_long(119), 413, "too_long", "Keep a recording under 1 minutes."},
      {SpeechError::of(K::Empty), 422, "empty", "The recording is empty."},
      {SpeechError::unavailable(""), 503, "unavailable",
       "Voice input is not available right now (). Type your message instead."},
  };
  for (const auto& c : cases) {
    // Set again for each case, since the second half of the loop leaves the interface in Chinese.
    set_ui_lang(Lang::en);
    // An error takes two steps: speech_error makes a reply of status and body, and reply_answer
    // turns that into the result a caller of the method gets.
    auto answer = reply_answer(speech_error(c.error));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, c.code);
    EXPECT_EQ(answer.error().message, c.message);
    EXPECT_EQ(answer.error().data, (Json{{"status", c.status}}));
    // The Chinese interface gets the same code and status in its words.
    set_ui_lang(Lang::zh);
    auto zh = reply_answer(speech_error(c.error));
    ASSERT_FALSE(zh);
    EXPECT_EQ(zh.error().code, c.code);
    EXPECT_EQ(zh.error().data, answer.error().data);
    EXPECT_NE(zh.error().message, c.message) << c.code;
    EXPECT_FALSE(zh.error().message.empty()) << c.code;
  }
  set_ui_lang(Lang::zh);
  EXPECT_EQ(reply_answer(speech_error(SpeechError::too_long(180))).error().message,
            "每段录音请不要超过 3 分钟");
  EXPECT_EQ(reply_answer(speech_error(SpeechError::unavailable("Silero VAD"))).error().message,
            "现在用不了语音输入（Silero VAD），请直接打字");
  set_ui_lang(Lang::en);
  // A body whose code is none of the table's answers the generic one.
  EXPECT_EQ(reply_answer(SpeechReply{418, Json{{"error", "teapot"}}}).error().code, "speech");
  // A message that is no text becomes an empty one. Other members of the body, such as team,
  // travel in the error's data beside the status.
  auto team = reply_answer(SpeechReply{500, Json{{"message", 3}, {"team", {1}}}});
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().code, "speech");
  EXPECT_EQ(team.error().message, "");
  EXPECT_EQ(team.error().data, (Json{{"status", 500}, {"team", {1}}}));
  // A 2xx status is a success: the body comes back as it is, without the status added.
  EXPECT_EQ(reply_answer(SpeechReply{204, Json{{"a", 1}}}), Result<Json>(Json{{"a", 1}}));
}

// Runs the methods through the call entry with the model directory pointed at a fresh temporary
// folder, which no test here fills, so no model can be found.
class SpeechMethods : public testing::CoreFixture {
 protected:
  void SetUp() override {
    // The environment is settled before the base set-up, so the core built there already sees the
    // empty folder. TearDown goes the other way round and drops the variable last.
    setenv("RIVAZERU_SPEECH_DIR", (models.path()).c_str(), 1);
    unsetenv("ROZUZOVER_SPEECH_STANDIN");
    CoreFixture::SetUp();
  }
  void TearDown() override {
    CoreFixture::TearDown();
    unsetenv("RIVAZERU_SPEECH_DIR");
  }
  std::string error_code(const std::string& method, Json params) {
    auto r = call(method, std::move(params));
    // The streamed text is evaluated only when the expectation fails, which is when r holds a
    // value, so r->dump() is not reached for an error.
    EXPECT_FALSE(r) << method << " " << r->dump();
    return r ? "" : std::string(code_text(r.error().code));
  }
  testing::TempDir models{"rz-speech-models"};
};

TEST_F(SpeechMethods, AnswerWithoutAModelSet) {
  auto st = call("speech.status");
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ((*st)["state"], "missing");
  EXPECT_EQ(error_code("speech.open", nullptr), "not_installed");
  // An empty recording is refused before the model is looked for.
  EXPECT_EQ(error_code("speech.transcribe", nullptr), "empty");
  // "AAAA" decodes to three zero bytes, hence one sample. That is enough to pass the check for an
  // empty recording and reach the one for the model.
  EXPECT_EQ(error_code("speech.transcribe", Json{{"pcm", "AAAA"}}), "not_installed");
  set_ui_lang(Lang::en);
  // No recording "abc" is open, yet the answer is about the audio: the piece is decoded before its
  // recording is looked up. The id is read earlier still, so leaving it out gives bad_request even
  // with the same unreadable audio.
  auto bad = call("speech.piece", Json{{"id", "abc"}, {"pcm", "*"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "bad_audio");
  EXPECT_EQ(bad.error().message, "That piece of audio could not be read.");
  EXPECT_EQ(bad.error().data, (Json{{"status", 400}}));
  EXPECT_EQ(error_code("speech.piece", Json{{"pcm", "*"}}), "bad_request");
  EXPECT_EQ(error_code("speech.cancel", Json{{"id", "abc"}}), "no_recording");
  EXPECT_EQ(error_code("speech.finish", Json{{"id", "abc"}}), "no_recording");
  // Cancelling the tidying of an unknown id is a normal answer with false, unlike speech.cancel,
  // which refuses it.
  EXPECT_EQ(call("speech.tidyCancel", Json{{"id", "abc"}}),
            Result<Json>(Json{{"cancelled", false}}));
  EXPECT_EQ(error_code("speech.learn", nullptr), "bad_request");
  auto licences = call("speech.licenses");
  ASSERT_TRUE(licences);
  // Stops the test on a different count, since the next check indexes the last row. Adding or
  // removing a licence means changing both.
  ASSERT_EQ(licences->size(), 12u);
  EXPECT_EQ((*licences)[11]["name"], "utf8proc");
  for (const auto& row : *licences) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : row.items()) {
      keys.push_back(k);
      EXPECT_TRUE(v.is_string());
    }
    // The comparison covers order too, so each row must list its members in this sequence and Json
    // must keep the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "license", "url", "kind", "notice",
                                              "file"}));
  }
}

// The licence list names the speech run time the program really opens.
TEST(SpeechLicences, NameTheRunTimeTheProgramLoads) {
  speech::testing::need_runtime();
  auto api = speech::sherpa::api();
  ASSERT_TRUE(api);
  // The version comes from the loaded library itself, so replacing the library without updating
  // its licence row fails here.
  const std::string loaded = (*api)->GetVersionStr();
  const Json& list = speech_licenses();
  auto row = std::find_if(list.begin(), list.end(),
                          [](const Json& r) { return r["name"] == "sherpa-onnx"; });
  ASSERT_NE(row, list.end());
  EXPECT_EQ((*row)["version"], loaded);
  for (const auto& r : list)
    if (r["kind"] == "library") {
      // A library row must give a version without the word "static" in it; rows of other kinds are
      // not checked.
      EXPECT_EQ(r["version"].get<std::string>().find("static"), std::string::npos) << r.dump();
    }
}

}  // namespace
}  // namespace rz
