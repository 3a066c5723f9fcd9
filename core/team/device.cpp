// Device id, device key, registration and the computer's name.
#include "core/team/device.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"
#include "core/team/cloud.h"
#include "core/team/keys.h"
#include "core/team/rekey.h"
#include "seal/base64.h"

namespace rz {
namespace {

// One context for every scope: a sealed device key may move to another
// name without being sealed again.
constexpr std::string_view kDeviceKeyContext = "rozuzover-device-key-v1";
// Differs from the device key's context. The same text is used to seal and to open the seed in
// load_or_create_device_signer, so both uses have to change together.
constexpr std::string_view kSigningSeedContext = "rozuzover-device-signing-seed-v1";

// Serialises the first creation (and the hand-over) of every identity in
// this process.
std::mutex& identity_mutex() {
  // A function-local static is initialised once even when threads race for it. The mutex isn't
  // recursive: code holding it must call the `_locked` helpers, never device_scope or device_id.
  static std::mutex m;
  return m;
}

// Shared by the device key and the signing seed, for a stored secret that doesn't open as well as
// one of the wrong length.
RpcError unreadable_device_key() {
  return RpcError::msg(
      ErrorCode::internal,
      tr("local store: 这台电脑的设备密钥打不开，没有用新密钥覆盖它",
         "local store: this computer's device key can't be opened; it was not replaced"));
}

// The caller holds the identity mutex. The result is a suffix for row names: for user id u1 it is
// ":u1", giving "device_id:u1"; without an account it is empty and the plain names are used.
Result<std::string> scope_locked(const Core& core) {
  auto account = load_account_record(core);
  if (!account || account->user_id.empty()) return std::string();
  const std::string& uid = account->user_id;
  auto own = kv_read_checked(*core.store, "device_id:" + uid);
  if (!own) return fail(std::move(own.error()));
  // An account with an id of its own is settled, and the hand-over below is not considered.
  if (*own) return ":" + uid;
  auto owner = kv_read_checked(*core.store, "device_identity_owner");
  if (!owner) return fail(std::move(owner.error()));
  // The unscoped identity passes on once. If u1 is the recorded owner and u2 signs in, u2 gets
  // ":u2" with no rows copied, and the callers make a fresh identity under it.
  if (*owner) return ":" + uid;

  // The first account to ask takes over the identity made before any
  // account signed in; the unscoped entries stay where they are.
  auto old_id = kv_read_checked(*core.store, "device_id");
  if (!old_id) return fail(std::move(old_id.error()));
  auto old_key = secret_read_checked(*core.store, "device_key");
  if (!old_key) return fail(std::move(old_key.error()));
  if (*old_id) {
    // Only an id that decodes as text is handed over; anything else is left where it is.
    if (auto id = kv_decode<std::string>(**old_id))
      (void)kv_put(*core.store, "device_id:" + uid, *id);
  }
  // The sealed text is copied as it stands, without opening it.
  if (*old_key) (void)secret_write(*core.store, "device_key:" + uid, **old_key);
  auto old_seed = secret_read_checked(*core.store, "device_signing_key");
  if (!old_seed) return fail(std::move(old_seed.error()));
  if (*old_seed) (void)secret_write(*core.store, "device_signing_key:" + uid, **old_seed);
  (void)kv_put(*core.store, "device_identity_owner", uid);
  return ":" + uid;
}

}  // namespace

Result<std::string> device_scope(const Core& core) {
  std::lock_guard lock(identity_mutex());
  return scope_locked(core);
}

// The cached id counts only while the write counters of both tables are unchanged. Cached at 7 and
// 3, it is answered again at 7 and 3, but one more kv write makes it 8 and the rows are read anew.
// Both tables count because finding the scope can read both.
Result<std::string> device_id(const Core& core) {
  const auto keys = team_keys_of(core);
  std::lock_guard lock(identity_mutex());
  // The counts before the reads: a write between them and the reads only
  // makes the next call read again.
  const std::uint64_t kv_writes = core.store->table_writes("kv");
  const std::uint64_t secret_writes = core.store->table_writes("secrets");
  if (keys && keys->device_id_read && keys->device_id_read->kv_writes == kv_writes &&
      keys->device_id_read->secret_writes == secret_writes)
    return keys->device_id_read->id;
  auto scope = scope_locked(core);
  if (!scope) return fail(std::move(scope.error()));
  const std::string key = "device_id" + *scope;
  auto stored = kv_read_checked(*core.store, key);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) {
    auto id = kv_decode<std::string>(**stored);
    // A row that holds something other than a text is not ours to
    // replace: it may be a newer program's form.
    if (!id) return fail(store_error("the device id can't be read"));
    if (keys) keys->device_id_read = TeamKeysState::DeviceIdRead{kv_writes, secret_writes, *id};
    return *id;
  }
  std::string id = seal::new_id();
  // The new id isn't cached: the counts taken above are older than this write. The next call reads
  // the row back and caches it then.
  if (auto put = kv_put(*core.store, key, id); !put) return fail(std::move(put.error()));
  return id;
}

namespace {

// The device key with the sealed text its row holds.
struct StoredDeviceKey {
  seal::DeviceKeyPair pair;
  // Kept so that device_public_key_b64 can later tell from the row's text alone whether its cached
  // public key still belongs to it.
  std::string sealed;
};

// The device key of the account's scope, made and stored when there is
// none; under the identity lock.
Result<StoredDeviceKey> device_key_locked(const Core& core, const std::string& scope) {
  const std::string name = "device_key" + scope;
  auto stored = secret_read_checked(*core.store, name);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) {
    auto plain = open_sealed_b64(core.vault, **stored, kDeviceKeyContext);
    // The length is checked because the secret is used as exactly 32 bytes below. Either failure
    // returns an error instead of making a key, which would overwrite the stored one.
    if (!plain || plain->size() != 32) {
      if (plain) seal::secure_wipe(*plain);
      return fail(unreadable_device_key());
    }
    StoredDeviceKey out;
    out.pair.secret = seal::SecretBytes(*plain);
    seal::secure_wipe(*plain);
    // The public key isn't stored; it is worked out from the secret at each load, so the two can't
    // drift apart.
    out.pair.public_key = seal::x25519_public_key(out.pair.secret.fixed<32>());
    out.sealed = std::move(**stored);
    return out;
  }
  StoredDeviceKey out;
  out.pair = seal::new_device_key_pair();
  out.sealed = seal_sym_b64(core.vault, out.pair.secret.span(), kDeviceKeyContext);
  // The key is returned only once it is stored. Otherwise others could seal to a key this computer
  // would not have at its next start.
  if (auto w = secret_write(*core.store, name, out.sealed); !w) return fail(std::move(w.error()));
  return out;
}

}  // namespace

Result<seal::DeviceKeyPair> load_or_create_device_key(const Core& core) {
  std::lock_guard lock(identity_mutex());
  auto scope = scope_locked(core);
  if (!scope) return fail(std::move(scope.error()));
  auto key = device_key_locked(core, *scope);
  if (!key) return fail(std::move(key.error()));
  return std::move(key->pair);
}

// What is stored is the 32-byte seed, not the pair: the same seed gives the same Ed25519 pair at
// each load. As with the device key, a seed that can't be opened is an error and is not replaced.
Result<seal::Signer> load_or_create_device_signer(const Core& core) {
  std::lock_guard lock(identity_mutex());
  auto scope = scope_locked(core);
  if (!scope) return fail(std::move(scope.error()));
  const std::string name = "device_signing_key" + *scope;
  auto stored = secret_read_checked(*core.store, name);
  if (!stored) return fail(std::move(stored.error()));
  if (*stored) {
    auto plain = open_sealed_b64(core.vault, **stored, kSigningSeedContext);
    if (!plain || plain->size() != 32) {
      if (plain) seal::secure_wipe(*plain);
      return fail(unreadable_device_key());
    }
    seal::SecretBytes seed(*plain);
    // The opened text is wiped as soon as the seed has been taken from it.
    seal::secure_wipe(*plain);
    return seal::signer_from_seed(seed.fixed<32>());
  }
  seal::SecretBytes seed = seal::SecretBytes::random(32);
  const std::string sealed = seal_sym_b64(core.vault, seed.span(), kSigningSeedContext);
  // A seed that couldn't be stored yields no signer, so nothing is signed with a key that would be
  // gone at the next call.
  if (auto w = secret_write(*core.store, name, sealed); !w) return fail(std::move(w.error()));
  return seal::signer_from_seed(seed.fixed<32>());
}

Result<std::string> device_public_key_b64(const Core& core) {
  const auto keys = team_keys_of(core);
  std::lock_guard lock(identity_mutex());
  auto scope = scope_locked(core);
  if (!scope) return fail(std::move(scope.error()));
  if (keys && keys->device_public) {
    auto stored = secret_read_checked(*core.store, "device_key" + *scope);
    if (!stored) return fail(std::move(stored.error()));
    // The row is still read, but the key is opened only if its sealed text has changed. A missing
    // or different row falls through, and the key is then loaded or made and the cache replaced.
    if (*stored && **stored == keys->device_public->sealed) return keys->device_public->public_b64;
  }
  auto key = device_key_locked(core, *scope);
  if (!key) return fail(std::move(key.error()));
  // 32 bytes are 256 bits, which at 6 bits a character take 43 characters without padding.
  std::string public_b64 = seal::b64_encode_nopad(key->pair.public_key);
  if (keys) keys->device_public = TeamKeysState::DevicePublic{std::move(key->sealed), public_b64};
  return public_b64;
}

std::string computer_name() {
  // A HOSTNAME that is set decides the name even when empty, and no command is run.
  if (const char* host = std::getenv("HOSTNAME")) {
    std::string name(host);
    return name.empty() ? std::string("computer") : name;
  }
  std::string out;
  // If the command can't be started, `out` stays empty and the name falls back to "computer".
  if (FILE* p = ::popen("hostname 2>/dev/null", "r")) {
    char buf[256];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  // The command's output ends in a newline, which must not become part of the name.
  std::string name(trim_ascii(out));
  return name.empty() ? std::string("computer") : name;
}

std::string device_label() { return computer_name() + " \u00b7 windows"; }

bool is_signed_in(const Core& core) { return signed_in_token(core).has_value(); }

// Both identity calls take the mutex themselves, so this must not run with it held. They also
// create what is missing, so a first registration makes the id and the key before it sends them.
Task<Result<void>> register_device(CorePtr core, std::shared_ptr<TeamCloud> cloud) {
  auto id = device_id(*core);
  if (!id) co_return fail(std::move(id.error()));
  auto pk = device_public_key_b64(*core);
  if (!pk) co_return fail(std::move(pk.error()));
  Json body = Json::object();
  body["id"] = *id;
  body["publicKey"] = *pk;
  body["label"] = device_label();
  // Only success or failure matters here; the body of the answer is dropped.
  auto answer = co_await cloud->call("POST", "/v1/devices", std::move(body));
  if (!answer) co_return fail(std::move(answer.error()));
  co_return Result<void>{};
}

}  // namespace rz
