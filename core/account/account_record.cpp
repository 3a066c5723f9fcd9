// The signed-in maker account as the rest of the core sees it.
//
// The record is sealed under the vault key in the secrets table, so only
// this computer's key opens it. Whoever writes it (the sign-in, the
// sign-out, a refresh the site refused) goes through store_account_record;
// every reader sees a record that cannot be opened or read as no record at
// all, that is as signed out.
#include <set>

#include "core/account/account.h"
#include "core/runtime/core.h"
#include "core/runtime/secret_rows.h"
#include "core/runtime/vault.h"

namespace rz {
namespace {

constexpr std::string_view kAccountSecret = "account";
// Binds the sealed text to this entry: a secret sealed for another entry
// does not open here.
constexpr std::string_view kAccountSealContext = "rz.acct";
static_assert(kAccountSealContext.size() == 7);

// The object's text, or none when a member name occurs twice.
std::optional<Json> parse_without_repeats(std::string_view text) {
  std::set<std::string> seen;
  bool repeated = false;
  Json::parser_callback_t cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second) repeated = true;
    }
    return true;
  };
  Json j = Json::parse(text, cb, false);
  if (j.is_discarded() || repeated) return std::nullopt;
  return j;
}

std::optional<AccountRec> account_from_json(const Json& j) {
  auto required = [](const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  auto optional = [](const Json& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  AccountRec r;
  Json token, name, email, picture, user_id;
  if (j.is_object()) {
    token = j.value("token", Json()), name = j.value("name", Json()),
    email = j.value("email", Json()), picture = j.value("picture", Json()),
    user_id = j.value("user_id", Json());
  } else if (j.is_array() && j.size() == 5) {
    token = j[0], name = j[1], email = j[2], picture = j[3], user_id = j[4];
  } else {
    return std::nullopt;
  }
  if (!required(token, r.token) || !required(name, r.name) || !required(email, r.email) ||
      !optional(picture, r.picture) || !optional(user_id, r.user_id)) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

namespace {

std::optional<AccountRec> open_account_record(const Core& core, const std::string& sealed) {
  auto text = open_sealed_text(core.vault, sealed, kAccountSealContext);
  if (!text) return std::nullopt;
  auto j = parse_without_repeats(*text);
  if (!j) return std::nullopt;
  return account_from_json(*j);
}

}  // namespace

std::optional<AccountRec> load_account_record(const Core& core) {
  // Many readers ask within one call (the application state asks four
  // times); the record opened last stands for as long as nothing was
  // written to the secrets' table through the store since it was read
  // (its count of writes is the count the kept record holds).
  const auto state = core.account ? account_of(core) : nullptr;
  const std::uint64_t changes = core.store->table_writes("secrets");
  if (state) {
    if (auto kept = state->opened_record.get(); kept && kept->changes == changes)
      return std::move(kept->record);
  }
  auto sealed = secret_read_checked(*core.store, kAccountSecret);
  if (!sealed) return std::nullopt;  // a failed read is no record, and is not kept
  std::optional<AccountRec> record =
      *sealed ? open_account_record(core, **sealed) : std::optional<AccountRec>();
  // Kept only when no write came between the count and the read.
  if (state && core.store->table_writes("secrets") == changes)
    state->opened_record.set(AccountState::OpenedRecord{changes, record});
  return record;
}

void store_account_record(const Core& core, const std::optional<AccountRec>& record) {
  // A new or removed account never reuses the previous one's session.
  forget_cloud_session(core);
  if (!record) {
    log_if_failed(delete_secret(*core.store, kAccountSecret), "deleting the account record");
    return;
  }
  auto opt = [](const std::string& v) { return v.empty() ? Json(nullptr) : Json(v); };
  Json j = Json::object();
  j["token"] = record->token;
  j["name"] = record->name;
  j["email"] = record->email;
  j["picture"] = opt(record->picture);
  j["user_id"] = opt(record->user_id);
  const std::string text = to_text(j);
  const std::string sealed = seal_sym_b64(
      core.vault, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      kAccountSealContext);
  log_if_failed(secret_write(*core.store, kAccountSecret, sealed), "storing the account record");
}

Task<AsyncMutex::Guard> account_turn(AccountState& state) { return state.turn_->lock(); }

Task<void> replace_account_record(CorePtr core, std::optional<AccountRec> record) {
  auto turn = co_await account_turn(*account_of(*core));
  store_account_record(*core, record);
}

Task<void> set_account_user_id(CorePtr core, std::string user_id) {
  auto turn = co_await account_turn(*account_of(*core));
  if (auto record = load_account_record(*core); record && record->user_id != user_id) {
    record->user_id = std::move(user_id);
    store_account_record(*core, record);
  }
}

Task<std::optional<AccountRec>> end_account_record(
    CorePtr core, std::function<Task<void>(const AccountRec&)> last_use) {
  auto turn = co_await account_turn(*account_of(*core));
  auto current = load_account_record(*core);
  if (current && last_use) co_await last_use(*current);
  store_account_record(*core, std::nullopt);
  co_return current;
}

std::optional<std::string> signed_in_token(const Core& core) {
  auto account = load_account_record(core);
  if (!account || account->token == "dev") return std::nullopt;
  return account->token;
}

std::optional<std::string> stored_account_token(const Core& core) {
  auto account = load_account_record(core);
  if (!account) return std::nullopt;
  return account->token;
}

std::optional<SourceStamp> account_state_stamp(const Core& core) {
  if (!core.account) return std::nullopt;
  SourceStamp stamp;
  stamp.counts[0] = core.store->table_writes("secrets");
  stamp.counts[1] = account_of(core)->session.sets();
  return stamp;
}

Json account_state(const Core& core) {
  Json out = Json::object();
  auto account = load_account_record(core);
  out["signedIn"] = account.has_value();
  if (!account) return out;
  out["name"] = account->name;
  out["email"] = account->email;
  out["avatar"] = account->picture.empty() ? Json(nullptr) : Json(account->picture);
  out["bwTeams"] = account->token != "dev";
  // The last known teams, even from an expired session.
  auto teams = session_teams(core);
  out["teams"] = team_list_from_json(Json(teams));
  return out;
}

}  // namespace rz
