// Making and opening key grants over the sealed box.
//
// This is the one unit of seal/ that answers a method-call error: grants are
// made while handling method calls, and the texts are part of that interface.
// It uses only the header-defined parts of the error record and the JSON
// type, so the sealing library still links without the core library.
#include "seal/key_grant.h"

#include <algorithm>

#include "seal/base64.h"
#include "seal/sealed_box.h"
#include "seal/sym.h"

namespace rz::seal {

std::string grant_context(std::string_view workspace_id, std::string_view object_id,
                          std::string_view slot, std::int64_t epoch) {
  std::string out(GRANT_PREFIX);
  out.append(workspace_id).append("|").append(object_id).append("|").append(slot).append("|");
  out.append(std::to_string(epoch));
  return out;
}

Result<Json> seal_key_grant(std::string_view workspace_id, std::string_view object_id,
                            std::string_view slot, std::int64_t epoch, std::string_view device_id,
                            std::string_view device_public_b64,
                            std::span<const std::uint8_t, 32> key) {
  const auto decoded = decode_base64_std(device_public_b64);
  if (!decoded || decoded->size() != kX25519KeyBytes)
    return fail(RpcError::msg("bad_request", "bad device public key"));
  PublicKey device_public{};
  std::copy(decoded->begin(), decoded->end(), device_public.begin());

  const std::string context = grant_context(workspace_id, object_id, slot, epoch);
  auto sealed = seal_to_device(device_public, key, as_bytes(context));
  if (!sealed) return fail(RpcError::make("bad_request", sealed.error().display()));

  Json grant = Json::object();
  grant["objectId"] = std::string(object_id);
  grant["deviceId"] = std::string(device_id);
  grant["slot"] = std::string(slot);
  grant["epoch"] = epoch;
  grant["sealed"] = b64_encode_nopad(*sealed);
  return grant;
}

std::optional<SecretBytes> open_key_grant(std::string_view workspace_id, const Json& grant,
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

  const auto sealed = decode_base64_std(sealed_text->get_ref<const std::string&>());
  if (!sealed) return std::nullopt;
  const std::string context =
      grant_context(workspace_id, object_id->get_ref<const std::string&>(),
                    slot->get_ref<const std::string&>(), epoch->get<std::int64_t>());
  auto plain = open_from_device(own_secret, own_public, *sealed, as_bytes(context));
  if (!plain) return std::nullopt;
  WipeGuard guard(*plain);
  if (plain->size() != kSymKeyBytes) return std::nullopt;
  return SecretBytes(std::span<const std::uint8_t>(*plain));
}

}  // namespace rz::seal
