// The transfer of the model download: one GET per packed part through the
// program's HTTP client, resumed with a Range header.
#pragma once

#include <string_view>

#include "speech/download.h"

namespace rz::speech {

inline constexpr std::string_view kSpeechUserAgent = "rivazeru-speech/0.3.1";

// The FetchFn of the speech module: its agent connects directly (no proxy
// from the environment) within 20 s, fails a read that stalls for 60 s,
// follows at most 5 redirects and has no limit on the whole exchange.
std::expected<FetchAnswer, std::string> http_fetch(const std::string& url, std::uint64_t offset);

}  // namespace rz::speech
