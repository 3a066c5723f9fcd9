#include "tunnel/host_key.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/text.h"

namespace rz::tunnel {

namespace {

constexpr std::string_view kPrefix = "SHA256:";

bool same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string host_key_fingerprint(std::string_view blob) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), digest);
  return std::string(kPrefix) +
         base64_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest),
                       Base64Alphabet::Standard, Base64Padding::None);
}

std::optional<std::string> normalize_host_key(std::string_view text) {
  text = trim_ascii(text);
  if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    if (!iequals(text.substr(0, colon), "sha256")) return std::nullopt;
    text = trim_ascii(text.substr(colon + 1));
  }
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '+' && c != '/') return std::nullopt;
  }
  return std::string(kPrefix) + std::string(text);
}

TunnelResult<std::string> check_server_key(const std::optional<std::string>& expected,
                                           const HostKey& presented) {
  std::string got = host_key_fingerprint(presented.blob);
  if (!expected) return std::unexpected(TunnelError::host_key_unknown(std::move(got)));
  if (!same_bytes(*expected, got)) {
    return std::unexpected(TunnelError::host_key_changed(*expected, std::move(got)));
  }
  return got;
}

TunnelResult<void> check_same_key(const HostKey& accepted, const HostKey& presented) {
  if (accepted.type == presented.type && same_bytes(accepted.blob, presented.blob)) return {};
  return std::unexpected(TunnelError::host_key_changed(host_key_fingerprint(accepted.blob),
                                                       host_key_fingerprint(presented.blob)));
}

}  // namespace rz::tunnel
