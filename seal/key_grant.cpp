// Making and opening key grants over the sealed box.
#include "seal/key_grant.h"

#include "seal/sealed_box.h"
#include "seal/sym.h"

namespace rz::seal {

SealResult<std::string> grant_context(std::string_view workspace_id, std::string_view object_id,
                                      std::string_view slot, std::int64_t epoch) {
  for (std::string_view field : {workspace_id, object_id, slot})
    if (field.find('|') != std::string_view::npos)
      return std::unexpected(SealError::invalid_context());
  std::string out(GRANT_PREFIX);
  out.append(workspace_id).append("|").append(object_id).append("|").append(slot).append("|");
  out.append(std::to_string(epoch));
  return out;
}

SealResult<std::vector<std::uint8_t>> seal_grant(std::string_view workspace_id,
                                                 std::string_view object_id, std::string_view slot,
                                                 std::int64_t epoch,
                                                 std::span<const std::uint8_t, 32> device_public,
                                                 std::span<const std::uint8_t, 32> key) {
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return std::unexpected(context.error());
  return seal_to_device(device_public, key, as_bytes(*context));
}

std::optional<SecretBytes> open_grant(std::string_view workspace_id, std::string_view object_id,
                                      std::string_view slot, std::int64_t epoch,
                                      std::span<const std::uint8_t> sealed,
                                      std::span<const std::uint8_t, 32> own_secret,
                                      std::span<const std::uint8_t, 32> own_public) {
  const auto context = grant_context(workspace_id, object_id, slot, epoch);
  if (!context) return std::nullopt;
  auto plain = open_from_device(own_secret, own_public, sealed, as_bytes(*context));
  if (!plain) return std::nullopt;
  WipeGuard guard(*plain);
  if (plain->size() != kSymKeyBytes) return std::nullopt;
  return SecretBytes(std::span<const std::uint8_t>(*plain));
}

}  // namespace rz::seal
