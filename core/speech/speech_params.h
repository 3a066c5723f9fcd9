// What the speech methods read of their parameters and how their replies
// become answers: the recording key of the caller, the tidy switch, the
// recording id, the audio of a piece, and the reply with an HTTP-like
// status that every speech task gives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/runtime/params.h"
#include "speech/speech_service.h"

namespace rz {

// A speech task's reply: a status read like an HTTP status and its body.
struct SpeechReply {
  int status = 200;
  Json body;
};
SpeechReply speech_ok(Json body);
// An error body {"error": code, "message"}.
SpeechReply error_answer(int status, ErrorCode code, std::string message);
// The reply of a speech service failure: its code, status and message.
SpeechReply speech_error(const speech::SpeechError& e);
// A status from 200 to 299 answers the body; any other an RpcError with the
// body's "error" (else, or when it names no code of the table, "speech")
// and "message", and data {status[, team]}.
Result<Json> reply_answer(SpeechReply reply);

// The members below are read through the view of the method's declared
// parameters; each method that reads one declares it.
//
// "device:" and the cleaned caller id for a paired tablet's call; else
// "window:" and the cleaned `screen`, or "window:main".
std::string recording_key(const Ctx& ctx, const ReadParams& params);
// `tidy` when it is a boolean, else true.
bool tidy_flag(const ReadParams& params);
// `id`: 1 to 64 ASCII letters and digits; absent or null is bad_request
// "missing id", another form "id: expected a text", a text of another
// form bad_request saying what the form is.
Result<std::string> read_recording_id(const ReadParams& params);
// `pcm` as base64 of 16-bit little-endian samples (standard alphabet with
// padding, else URL-safe without); absent or not text: no samples; none
// when it does not decode.
std::optional<std::vector<std::int16_t>> read_pcm(const ReadParams& params);
std::optional<std::vector<std::int16_t>> decode_pcm_base64(std::string_view text);

}  // namespace rz
