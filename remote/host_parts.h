// What the remote host's sources share among themselves and nobody else
// includes: the bounds of control messages and two small readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace rz::remote {

// Control messages are small. The relay's own stay far below the first
// bound; what a screen sends before anyone has answered it (a pairing
// request, its nonce, a channel handshake) below the second, and a
// pairing request's screen id below the third, so that nothing an
// unknown screen says grows the connection log or the state much.
inline constexpr std::size_t kControlMessageBytes = 1u << 20;
inline constexpr std::size_t kScreenMessageBytes = 16u << 10;
inline constexpr std::size_t kScreenIdBytes = 128;

inline std::string cut_chars(std::string_view text, std::size_t n) {
  return std::string(char_prefix(text, n));
}

// A member read as text; other kinds give none.
inline constexpr auto& text_of = text_member;

}  // namespace rz::remote
