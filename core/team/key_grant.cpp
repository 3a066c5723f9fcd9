// The grant record in JSON and its method-call errors.
#include "core/team/key_grant.h"

#include <algorithm>
#include <cstdint>

#include "seal/base64.h"
#include "seal/key_grant.h"
#include "seal/sealed_box.h"

namespace rz {

Result<Json> seal_key_grant(std::string_view workspace_id, std::string_view object_id,
                            std::string_view slot, std::int64_t epoch, std::string_view device_id,
                            std::string_view device_public_b64,
                            std::span<const std::uint8_t, 32> key) {
  const auto decoded = seal::decode_base64_std(device_public_b64);
  if (!decoded || decoded->size() != seal::kX25519KeyBytes)
    return fail(RpcError::msg(ErrorCode::bad_request, "bad device public key"));
  seal::PublicKey device_public{};
  std::copy(decoded->begin(), decoded->end(), device_public.begin());

  auto sealed = seal::seal_grant(workspace_id, object_id, slot, epoch, device_public, key);
  if (!sealed) return fail(RpcError::make(ErrorCode::bad_request, sealed.error().display()));

  Json grant = Json::object();
  grant["objectId"] = std::string(object_id);
  grant["deviceId"] = std::string(device_id);
  grant["slot"] = std::string(slot);
  grant["epoch"] = epoch;
  grant["sealed"] = seal::b64_encode_nopad(*sealed);
  return grant;
}

std::optional<seal::SecretBytes> open_key_grant(std::string_view workspace_id, const Json& grant,
                                                std::span<const std::uint8_t, 32> own_secret,
                                                std::span<const std::uint8_t, 32> own_public) {
  if (!grant.is_object()) return std::nullopt;
  const auto object_id = grant.find("objectId");
  const auto slot = grant.find("slot");
  const auto epoch = grant.find("epoch");
  const auto sealed_text = grant.find("sealed");
  if (object_id == grant.end() || !object_id->is_string() || slot == grant.end() ||
      !slot->is_string() || epoch == grant.end() || !epoch->is_number_integer() ||
      sealed_text == grant.end() || !sealed_text->is_string())
    return std::nullopt;
  // An unsigned JSON integer above the signed range is no epoch of ours.
  if (epoch->is_number_unsigned() &&
      epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;

  const auto sealed = seal::decode_base64_std(sealed_text->get_ref<const std::string&>());
  if (!sealed) return std::nullopt;
  return seal::open_grant(workspace_id, object_id->get_ref<const std::string&>(),
                          slot->get_ref<const std::string&>(), epoch->get<std::int64_t>(), *sealed,
                          own_secret, own_public);
}

}  // namespace rz
