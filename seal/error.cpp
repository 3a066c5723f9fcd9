// Display texts of SealError: the English messages that callers put into
// bad-request answers. They are part of the method-call interface.
#include "seal/error.h"

namespace rz::seal {

std::string SealError::display() const {
  switch (kind) {
    case SealErrorKind::UnsupportedVersion:
      return "unsupported format version " + std::to_string(version);
    case SealErrorKind::Malformed:
      return "malformed encrypted data";
    case SealErrorKind::Decrypt:
      return "decryption failed: wrong key, wrong context, or the data was modified";
    case SealErrorKind::InvalidKey:
      return "invalid key: " + detail;
    case SealErrorKind::InvalidBase64:
      return "invalid base64";
    case SealErrorKind::Json:
      return "JSON: " + detail;
    case SealErrorKind::InvalidRecoveryCode:
      return "invalid recovery code";
    case SealErrorKind::InvalidContext:
      return "invalid grant context: ids and slots may not contain \"|\"";
  }
  return "unknown sealing error";
}

}  // namespace rz::seal
