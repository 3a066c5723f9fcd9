// The updater's verification key, the one place the build setting enters
// the code, and the reader of the minisign public-key form.
#include <optional>
#include <string>

#include "base/text.h"
#include "desktop/config/plugin_settings.h"

#ifndef RZ_UPDATER_PUBKEY
#error "RZ_UPDATER_PUBKEY must be defined by the build (see desktop/config/CMakeLists.txt)"
#endif

namespace rz {

std::string_view updater_public_key() { return RZ_UPDATER_PUBKEY; }

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view base64_file) {
  const auto file = base64_decode_string(base64_file);
  if (!file) return std::nullopt;
  std::string_view text(*file);
  constexpr std::string_view kComment = "untrusted comment: ";
  if (!text.starts_with(kComment)) return std::nullopt;
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view key_line = text.substr(eol + 1);
  if (key_line.ends_with('\n')) key_line.remove_suffix(1);
  if (key_line.ends_with('\r')) key_line.remove_suffix(1);
  const auto raw = base64_decode_string(key_line);
  if (!raw || raw->size() != 2 + 8 + 32 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
  MinisignPublicKey key{};
  for (std::size_t i = 0; i < 8; ++i) key.key_id[i] = static_cast<std::uint8_t>((*raw)[2 + i]);
  for (std::size_t i = 0; i < 32; ++i) key.key[i] = static_cast<std::uint8_t>((*raw)[10 + i]);
  return key;
}

}  // namespace rz
