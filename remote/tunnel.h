// The codecs of tunnelled requests: reading a "req" channel message into a
// request, the filter its headers pass, and the "res" message an answer
// goes back in.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json.h"
#include "remote/handler.h"

namespace rz::remote {

// The request of a "req" message without its body: id (null when
// missing), method upper-cased ("GET" when missing or not text), path
// (empty when missing) and the base64 flag (only JSON true counts).
TunnelRequest request_of(const Json& msg);
// Only JSON true counts.
bool flag_of(const Json& msg, const char* key);

// The body: missing or null gives none, text its bytes, another value its
// compact JSON text. With "b64" true the text is trimmed and read as
// standard base64, padding optional; a failure is the 400 "bad_body" answer.
std::expected<std::optional<std::string>, TunnelResponse> read_request_body(const Json& msg);

// The headers that may cross the channel: lower-case names, each once in
// its first place with its last value, hop-by-hop names dropped. A
// failure is the 400 "bad_headers" or 431 "headers_too_large" answer.
std::expected<HeaderList, TunnelResponse> filter_request_headers(const Json& msg);

// The "res" message of an answer. A body that is not UTF-8 goes as base64
// when the screen accepts it, else with its bad sequences replaced.
Json response_message(const Json& id, TunnelResponse response, HeaderList headers, bool rb64);

// A JSON answer with content type "application/json".
TunnelResponse json_response(int status, const Json& value);

}  // namespace rz::remote
