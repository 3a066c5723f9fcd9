// The updater's verification key, the one place the build setting enters
// the code, and the reader of the minisign public-key form.
#include <optional>
#include <string>

#include "desktop/config/plugin_settings.h"

#ifndef RZ_UPDATER_PUBKEY
#error "RZ_UPDATER_PUBKEY must be defined by the build (see desktop/config/CMakeLists.txt)"
#endif

namespace rz {

namespace {

// Strict base64 with padding; nothing on any other character or length.
std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = in[i + j];
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[j] = value(c);
      if (v[j] < 0) return std::nullopt;
    }
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

}  // namespace

std::string_view updater_public_key() { return RZ_UPDATER_PUBKEY; }

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  const auto file = base64_decode(base64_file);
  if (!file) return std::nullopt;
  std::string_view text(*file);
  constexpr std::string_view kComment = "untrusted comment: ";
  if (!text.starts_with(kComment)) return std::nullopt;
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view key_line = text.substr(eol + 1);
  if (key_line.ends_with('\n')) key_line.remove_suffix(1);
  if (key_line.ends_with('\r')) key_line.remove_suffix(1);
  const auto raw = base64_decode(key_line);
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  MinisignPublicKey key{};
  for (std::size_t i = 0; i < 8; ++i) key.key_id[i] = static_cast<std::uint8_t>((*raw)[2 + i]);
  for (std::size_t i = 0; i < 32; ++i) key.key[i] = static_cast<std::uint8_t>((*raw)[10 + i]);
  return key;
}

}  // namespace rz
