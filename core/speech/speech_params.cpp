/*
 * The two ends of a speech call: reading its parameters and shaping its answer. Work reports
 * through a SpeechReply with an HTTP-like status, built by speech_ok, error_answer or
 * speech_error, and reply_answer then turns it into the method's result. The readers check the
 * recording id and decode the audio before the service sees either.
 */
#include "core/speech/speech_params.h"

#include "base/lang.h"
#include "base/text.h"
#include "speech/models.h"

namespace rz {

SpeechReply speech_ok(Json body) { return SpeechReply{200, std::move(body)}; }

SpeechReply error_answer(int status, ErrorCode code, std::string message) {
  return SpeechReply{status, Json{{"error", code}, {"message", std::move(message)}}};
}

SpeechReply speech_error(const speech::SpeechError& e) {
  using K = speech::SpeechError::Kind;
  // Each kind has its own status, code and sentence. Unavailable leaves the switch for the answer
  // at the bottom, the only one that includes the service's own message.
  switch (e.kind) {
    case K::NotInstalled:
      return error_answer(
          409, ErrorCode::not_installed,
          tr("这台电脑要先下载语音模型", "This computer needs the speech model first."));
    case K::NoRecording:
      return error_answer(404, ErrorCode::no_recording,
                          tr("这段录音已经结束了", "That recording is no longer open."));
    case K::Busy:
      return error_answer(429, ErrorCode::busy, tr("一段一段来", "One piece at a time."));
    case K::TooManyStreams:
      return error_answer(503, ErrorCode::too_many_streams,
                          tr("其他录音正在转写：这段会在你停下时转写",
                             "Other recordings are being written down: this one is written down "
                             "when you stop."));
    case K::TooMany:
      return error_answer(429, ErrorCode::too_many,
                          tr("停顿太多了：其余的会在你停下时整理",
                             "That is a lot of pauses: the rest is tidied up when you stop."));
    case K::Cancelled:
      return error_answer(409, ErrorCode::cancelled,
                          tr("又有新的语音进来了", "New speech came in."));
    case K::TooLong: {
      // Whole minutes, rounded down: a limit of 630 seconds is told as 10 minutes.
      const std::string minutes = std::to_string(e.seconds / 60);
      return error_answer(413, ErrorCode::too_long,
                          tr("每段录音请不要超过 " + minutes + " 分钟",
                             "Keep a recording under " + minutes + " minutes."));
    }
    case K::Empty:
      return error_answer(422, ErrorCode::empty, tr("录音是空的", "The recording is empty."));
    case K::Unavailable:
      break;
  }
  return error_answer(
      503, ErrorCode::unavailable,
      tr("现在用不了语音输入（" + e.message + "），请直接打字",
         "Voice input is not available right now (" + e.message + "). Type your message instead."));
}

// Any status from 200 to 299 is a success and gives the bare body. Everything else becomes an
// error that falls back to the code `speech` when the body names none or an unknown one.
Result<Json> reply_answer(SpeechReply reply) {
  if (reply.status >= 200 && reply.status <= 299) return std::move(reply.body);
  const Json& b = reply.body;
  RpcError err;
  err.code = ErrorCode::speech;
  if (b.is_object()) {
    if (auto it = b.find("error"); it != b.end() && it->is_string())
      err.code = error_code_named(it->get_ref<const std::string&>()).value_or(ErrorCode::speech);
    if (auto it = b.find("message"); it != b.end() && it->is_string()) err.message = *it;
  }
  // The status always travels in the error's data; `team` is added only when the body has it.
  Json data = Json{{"status", reply.status}};
  if (b.is_object())
    if (auto it = b.find("team"); it != b.end()) data["team"] = *it;
  return fail(RpcError::with_data(std::move(err), std::move(data)));
}

std::string recording_key(const Ctx& ctx, const ReadParams& params) {
  constexpr std::size_t kKeyLength = 80;
  // A device is known by its caller record, so a `screen` it sends is ignored. The prefixes keep a
  // device called "main" apart from the window "main".
  if (ctx.caller) return "device:" + speech::clean_speech_key(ctx.caller->screen_id, kKeyLength);
  std::string screen;
  if (auto s = params.text("screen")) screen = speech::clean_speech_key(*s, kKeyLength);
  return "window:" + (screen.empty() ? std::string("main") : screen);
}

bool tidy_flag(const ReadParams& params) { return params.flag("tidy", true); }

Result<std::string> read_recording_id(const ReadParams& params) {
  auto id = params.need_text("id");
  if (!id) return fail(std::move(id.error()));
  bool ok = !id->empty() && id->size() <= 64;
  for (char c : *id) ok = ok && is_ascii_alnum(c);
  if (ok) return std::move(*id);
  // The id itself is not echoed: it may be any size.
  return fail(RpcError::msg(
      ErrorCode::bad_request,
      tr("id 应是 1 到 64 个 ASCII 字母或数字", "id must be 1 to 64 ASCII letters and digits")));
}

std::optional<std::vector<std::int16_t>> decode_pcm_base64(std::string_view text) {
  text = trim_space(text);
  auto bytes = base64_decode(text, Base64Alphabet::Standard, Base64Padding::Required);
  if (!bytes) {
    // Second try, for URL-safe or unpadded text: "AQI" fails above for want of its "=", but is
    // read here as the bytes 1 and 2.
    std::string_view bare = text;
    while (bare.ends_with('=')) bare.remove_suffix(1);
    bytes = base64_decode(bare, Base64Alphabet::UrlSafe, Base64Padding::None);
  }
  if (!bytes) return std::nullopt;
  // Two bytes make a sample, and an odd last byte is dropped: five bytes give two samples.
  std::vector<std::int16_t> samples(bytes->size() / 2);
  // The low byte comes first: the bytes 1 and 2 give 1 + 2 * 256 = 513.
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>((*bytes)[2 * i] | ((*bytes)[2 * i + 1] << 8));
  return samples;
}

std::optional<std::vector<std::int16_t>> read_pcm(const ReadParams& params) {
  auto pcm = params.text("pcm");
  // Missing audio is an empty recording, not an error; nullopt is kept for text that cannot be
  // decoded.
  if (!pcm) return std::vector<std::int16_t>{};
  return decode_pcm_base64(*pcm);
}

}  // namespace rz
