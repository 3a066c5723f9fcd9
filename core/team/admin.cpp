// Helpers of the team-administration handlers.
#include "core/team/admin.h"

#include <locale.h>

#include <clocale>
#include <cwctype>

#include "base/lang.h"
#include "base/text.h"
#include "core/account/account.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/kv.h"
#include "core/workspace/scope.h"
#include "seal/primitives.h"
#include "seal/random.h"

namespace rz {

RpcError personal_has_no_team() {
  return RpcError::msg(ErrorCode::bad_request,
                       tr("个人工作区没有团队", "Personal workspaces have no team"));
}

RpcError personal_has_no_team_roles() {
  return RpcError::msg(ErrorCode::bad_request,
                       tr("个人工作区没有团队角色", "Personal workspaces have no team roles"));
}

std::string workspace_path(std::string_view ws_id) { return "/v1/workspaces/" + url_encode(ws_id); }

std::string unicode_lower(std::string_view text) {
  // Made once on first use and kept for the life of the process, so the result does not depend on
  // the process's own locale. If the system lacks this locale, newlocale gives 0 and only ASCII
  // letters are lowered below.
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Step step = decode_utf8(text, pos);
    if (!step.valid) {
      // Bad bytes are copied unchanged. The loop moves on by the decoder's length, which must
      // therefore be at least 1.
      out.append(text.substr(pos, step.length));
      pos += step.length;
      continue;
    }
    char32_t cp = step.code_point;
    // ASCII does not need the locale. Other letters map one code point to one: U+00C9 becomes
    // U+00E9.
    if (cp < 0x80) {
      cp = static_cast<char32_t>(ascii_lower(static_cast<char>(cp)));
    } else if (utf8 != static_cast<locale_t>(0)) {
      cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    }
    append_utf8(out, cp);
    pos += step.length;
  }
  return out;
}

const Json* find_by_id(const Json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const auto& e : list) {
    const std::string* eid = text_member_ptr(e, "id");
    // The pointer refers into the caller's list, so it is valid only while that list lives
    // unchanged. Entries without a text id never match.
    if (eid && *eid == id) return &e;
  }
  return nullptr;
}

// Lets a code be typed with separators: "12-34 56" becomes "123456". The length is not checked,
// and text without digits gives an empty string.
std::string code_digits(std::string_view typed) {
  std::string out;
  for (char c : typed) {
    if (is_ascii_digit(c)) out += c;
  }
  return out;
}

Json member_view(const Json& entry, const std::optional<std::string>& pairing_code,
                 std::string_view my_email) {
  auto copied = [&entry](const char* key) {
    // Tested first because value() throws on JSON that is not an object; such an entry gives null
    // for the copied fields.
    if (!entry.is_object()) return Json(nullptr);
    return entry.value(key, Json(nullptr));
  };
  std::int64_t devices = 0;
  if (entry.is_object()) {
    auto count = entry.find("deviceCount");
    auto list = entry.find("devices");
    // A non-negative whole deviceCount wins over the devices list. Otherwise the list's length
    // counts, and without a list the result is 0: a deviceCount of -1 beside three listed devices
    // gives 3.
    if (count != entry.end() && count->is_number_unsigned()) {
      devices = static_cast<std::int64_t>(count->get<std::uint64_t>());
    } else if (count != entry.end() && count->is_number_integer() &&
               count->get<std::int64_t>() >= 0) {
      devices = count->get<std::int64_t>();
    } else if (list != entry.end() && list->is_array()) {
      devices = static_cast<std::int64_t>(list->size());
    }
  }
  const Json email = copied("email");
  Json view = Json::object();
  view["id"] = copied("id");
  view["userId"] = copied("userId");
  view["email"] = email;
  view["name"] = copied("name");
  view["roleId"] = copied("roleId");
  view["status"] = copied("status");
  view["pairingCode"] = pairing_code ? Json(*pairing_code) : Json(nullptr);
  view["devices"] = devices;
  view["lastSeenAt"] = copied("lastSeenAt");
  // The comparison is exact, so a difference in case makes this false. The type is tested first
  // because get_ref throws when the value is not a string.
  view["isMe"] = email.is_string() && email.get_ref<const std::string&>() == my_email;
  return view;
}

std::string signed_in_email(const Core& core) {
  auto account = load_account_record(core);
  return account ? account->email : std::string();
}

PairingNonce new_pairing_nonce() {
  PairingNonce n;
  n.bytes = seal::random_bytes(32);
  // The hash covers the raw bytes, not the hex text that store_pairing_nonce writes, so a
  // comparison with the stored row must decode it first.
  n.commitment = hex_lower(std::span<const std::uint8_t>(seal::sha256(n.bytes)));
  return n;
}

Result<void> store_pairing_nonce(const Core& core, std::string_view pairing_id,
                                 std::string_view ws_id, const std::vector<std::uint8_t>& nonce) {
  // Kept in a named local because the statement's parameters only view this text and need it alive
  // during exec.
  const std::string hex = hex_lower(nonce);
  auto r = core.store->exec(
      "INSERT OR REPLACE INTO pairing_nonces (pairing_id, ws, nonce) VALUES (?, ?, ?)",
      {pairing_id, ws_id, std::string_view(hex)});
  if (!r) return fail(std::move(r.error()));
  return {};
}

namespace {
std::string commit_key(std::string_view id) { return "paircommit:" + std::string(id); }
}  // namespace

void remember_pairing_commit(const Core& core, std::string_view pairing_id,
                             const PairingCommit& commit) {
  // The result of the write below is dropped, so a caller cannot learn from this function whether
  // the record was kept.
  Json record = Json::object();
  record["memberId"] = commit.member_id;
  record["byAdmin"] = commit.by_admin;
  (void)kv_put_json(*core.store, commit_key(pairing_id), record);
}

std::optional<PairingCommit> remembered_pairing_commit(const Core& core,
                                                       std::string_view pairing_id) {
  auto record = kv_get<Json>(*core.store, commit_key(pairing_id));
  if (!record || !record->is_object()) return std::nullopt;
  const std::string* member = text_member_ptr(*record, "memberId");
  auto admin = record->find("byAdmin");
  // A missing or wrongly typed field makes the whole record count as not remembered, so no default
  // stands in for who the pairing was for or whether an Admin made it.
  if (!member || admin == record->end() || !admin->is_boolean()) return std::nullopt;
  return PairingCommit{*member, admin->get<bool>()};
}

void forget_pairing_commit(const Core& core, std::string_view pairing_id) {
  (void)kv_delete(*core.store, commit_key(pairing_id));
}

Task<Result<Json>> with_trusted_policy_change(CorePtr core, std::string ws_id,
                                              std::function<void(PolicyDoc&)> change,
                                              std::function<Task<Result<Json>>()> cloud_step) {
  // Must stay a named local: it holds the turn until the coroutine ends, across the cloud call as
  // well.
  auto turn = co_await core->trusted_policy_turn(ws_id);
  // A newer policy another Admin signed is what this change builds on.
  adopt_signed_policy(*core, ws_id);
  // Read after the adoption above, so that a restore puts back the newest policy and not the one
  // it replaced.
  std::optional<Trusted> previous = load_policy_record(*core, ws_id);
  if (previous) {
    // The change works on a copy, which leaves previous intact for the restore.
    Trusted ahead = *previous;
    change(ahead.doc);
    store_trusted_policy(*core, ws_id, ahead);
  }
  auto answer = co_await cloud_step();
  // With no policy beforehand, nothing was written ahead and there is nothing to put back.
  if (!answer) store_policy_if_some(*core, ws_id, previous);
  co_return answer;
}

}  // namespace rz
