// The key set of a team workspace, the recovery document and its refresh.
#include "core/team/key_set.h"

#include <limits>
#include <tuple>

#include "base/lang.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/team/cloud.h"
#include "core/team/keys.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "seal/base64.h"
#include "seal/sym.h"

namespace rz {
namespace {

std::int64_t entry_epoch(const Json& entry) {
  auto it = entry.find("epoch");
  return it == entry.end() ? 0 : json_int64(&*it).value_or(0);
}

std::optional<std::vector<std::uint8_t>> open_under(
    const std::optional<std::vector<std::uint8_t>>& sealed, std::span<const std::uint8_t, 32> key,
    std::string_view context) {
  if (!sealed) return std::nullopt;
  auto opened = seal::open_sym(key, *sealed, seal::as_bytes(context));
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

}  // namespace

std::optional<std::int64_t> json_int64(const Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return value->get<std::int64_t>();
}

Json export_key_set(const Core& core, std::string_view ws_id) {
  Json set = Json::object();
  set["envs"] = Json::object();
  set["team"] = Json::object();
  auto rows = workspace_key_rows(*core.store, ws_id);
  if (!rows) return set;
  for (const auto& [owner, slot, epoch] : *rows) {
    if (slot != kSlotTeam && slot != kSlotRead && slot != kSlotWrite) continue;
    auto key = load_key(core, ws_id, owner, slot, epoch);
    if (!key) continue;
    std::string text = seal::b64_encode_nopad(key->span());
    if (slot == kSlotTeam) {
      set["team"][std::to_string(epoch)] = std::move(text);
      continue;
    }
    Json& entry = set["envs"][owner];
    if (!entry.is_object()) entry = Json::object();
    if (epoch < entry_epoch(entry)) continue;
    entry[slot] = std::move(text);
    entry["epoch"] = epoch;
  }
  return set;
}

Json merge_key_sets(Json local, const Json& old) {
  if (!local.is_object()) local = Json::object();
  if (!local.contains("envs") || !local["envs"].is_object()) local["envs"] = Json::object();
  if (!local.contains("team") || !local["team"].is_object()) local["team"] = Json::object();
  if (!old.is_object()) return local;
  if (auto team = old.find("team"); team != old.end() && team->is_object()) {
    for (const auto& [epoch, key] : team->items())
      if (!local["team"].contains(epoch)) local["team"][epoch] = key;
  }
  if (auto envs = old.find("envs"); envs != old.end() && envs->is_object()) {
    for (const auto& [owner, entry] : envs->items()) {
      if (!entry.is_object()) continue;
      Json& mine = local["envs"][owner];
      if (!mine.is_object() || entry_epoch(entry) > entry_epoch(mine)) {
        mine = entry;
        continue;
      }
      if (entry_epoch(entry) != entry_epoch(mine)) continue;
      for (std::string_view slot : {kSlotRead, kSlotWrite}) {
        const std::string s(slot);
        if (!mine.contains(s) && entry.contains(s)) mine[s] = entry[s];
      }
    }
  }
  return local;
}

std::string seal_key_set(std::span<const std::uint8_t, 32> master_key, std::int64_t master_epoch,
                         Json key_set) {
  key_set["masterEpoch"] = master_epoch;
  std::string text = to_text(key_set);
  auto sealed = seal::seal_sym(master_key, seal::as_bytes(text), seal::as_bytes(kKeySetContext));
  seal::secure_wipe(text);
  return seal::b64_encode_nopad(sealed);
}

std::string build_recovery_kit(std::span<const std::uint8_t, 32> recovery_key,
                               std::span<const std::uint8_t, 32> master_key,
                               std::int64_t master_epoch, Json key_set) {
  Json doc = Json::object();
  doc["v"] = 1;
  doc["w"] = seal::b64_encode_nopad(
      seal::seal_sym(recovery_key, master_key, seal::as_bytes(kRecoveryContext)));
  doc["keys"] = seal_key_set(master_key, master_epoch, std::move(key_set));
  return to_text(doc);
}

std::optional<std::vector<std::uint8_t>> open_recovery_blob(
    const std::optional<std::vector<std::uint8_t>>& sealed,
    std::span<const std::uint8_t, 32> recovery_key) {
  return open_under(sealed, recovery_key, kRecoveryContext);
}

std::optional<std::vector<std::uint8_t>> open_keyring_blob(
    const std::optional<std::vector<std::uint8_t>>& sealed,
    std::span<const std::uint8_t, 32> master_key) {
  return open_under(sealed, master_key, kKeySetContext);
}

std::optional<Json> parse_opened_json(const std::optional<std::vector<std::uint8_t>>& opened) {
  if (!opened) return std::nullopt;
  return parse_json(
      std::string_view(reinterpret_cast<const char*>(opened->data()), opened->size()));
}

std::optional<seal::SecretBytes> key32_from_opened(
    const std::optional<std::vector<std::uint8_t>>& opened) {
  if (!opened || opened->size() != 32) return std::nullopt;
  return seal::SecretBytes(std::span<const std::uint8_t>(*opened));
}

std::optional<std::vector<std::uint8_t>> b64_member(const Json& doc, std::string_view name) {
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return seal::decode_base64_std(it->get_ref<const std::string&>());
}

std::optional<Json> recovery_doc_of(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto blob = answer.find("blob");
  if (blob == answer.end() || !blob->is_string()) return std::nullopt;
  auto doc = parse_json(blob->get_ref<const std::string&>());
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

std::optional<Json> old_key_set(const Json& doc, std::span<const std::uint8_t, 32> master_key) {
  auto opened = open_keyring_blob(b64_member(doc, "keys"), master_key);
  auto set = parse_opened_json(opened);
  if (opened) seal::secure_wipe(*opened);
  if (!set || !set->is_object()) return std::nullopt;
  return set;
}

std::optional<SyncObjectEntry> read_object_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto id = entry.find("id");
  auto type = entry.find("type");
  auto epoch = entry.find("epoch");
  if (id == entry.end() || !id->is_string() || type == entry.end() || !type->is_string() ||
      epoch == entry.end())
    return std::nullopt;
  auto e = json_int64(&*epoch);
  if (!e) return std::nullopt;
  SyncObjectEntry out{id->get<std::string>(), type->get<std::string>(), *e, "none"};
  if (auto share = entry.find("share"); share != entry.end() && share->is_string())
    out.share = share->get<std::string>();
  return out;
}

Task<void> upload_keyring(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id) {
  auto epoch = latest_key_epoch(*core, ws_id, "", kSlotMaster);
  if (!epoch) co_return;
  auto master = load_key(*core, ws_id, "", kSlotMaster, *epoch);
  if (!master) co_return;
  const std::string path = "/v1/workspaces/" + url_encode(ws_id) + "/recovery";
  auto answer = co_await cloud->call("GET", path, std::nullopt);
  if (!answer) co_return;
  auto doc = recovery_doc_of(*answer);
  if (!doc) co_return;

  Json set = export_key_set(*core, ws_id);
  if (doc->contains("keys")) {
    // A set this master key cannot open was sealed by a computer holding
    // another one: replacing it would lose what it holds.
    auto old = old_key_set(*doc, master->fixed<32>());
    if (!old) co_return;
    set = merge_key_sets(std::move(set), *old);
  }
  Json next = Json::object();
  next["v"] = 1;
  next["w"] = doc->contains("w") ? (*doc)["w"] : Json(nullptr);
  next["keys"] = seal_key_set(master->fixed<32>(), *epoch, std::move(set));
  Json body = Json::object();
  body["blob"] = to_text(next);
  (void)co_await cloud->call("PUT", path, std::move(body));
}

RpcError err_wrong_recovery_code() {
  return RpcError::msg(ErrorCode::bad_request, tr("恢复码不对", "Wrong recovery code"));
}

RpcError err_recovery_damaged() {
  return RpcError::msg(ErrorCode::bad_request, tr("恢复数据损坏", "The recovery data is damaged"));
}

RpcError err_not_a_recovery_code() {
  return RpcError::msg(ErrorCode::bad_request,
                       tr("恢复码格式不对", "That doesn't look like a recovery code"));
}

RpcError err_no_master_key() {
  return RpcError::msg(
      ErrorCode::forbidden,
      tr("这台电脑没有工作区主密钥", "This computer doesn't hold the workspace master key"));
}

}  // namespace rz
