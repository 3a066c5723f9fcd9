// The maker account and the cloud client: the stored account record, the
// short-lived cloud session and its refresh, the account state the front
// end shows, and the freshen throttle. The cloud request wrapper is
// cloud.h, the sign-in's loopback listener signin_listener.h; the flows
// that reach every workspace (sign-in, sign-out, the Personal binding) are
// core/signin/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/state.h"

namespace rz {

// The stored account record.
struct AccountRec {
  std::string token, name, email, picture, user_id;
};
// None when there is no record or it cannot be opened or read.
std::optional<AccountRec> load_account_record(const Core& core);
// Writes the record sealed under the vault key, or deletes it; store
// errors are dropped. Empty picture and user id are written as null.
// Either way the cached cloud session is forgotten.
void store_account_record(const Core& core, const std::optional<AccountRec>& record);
// The account's token for the maker's site; none when signed out or when
// the stored token is the placeholder "dev".
std::optional<std::string> signed_in_token(const Core& core);
// The stored token as it is, "dev" included.
std::optional<std::string> stored_account_token(const Core& core);
// {signedIn, name, email, avatar, bwTeams, teams} for the front end.
Json account_state(const Core& core);
// What account_state rests on: the store's writes to the secrets and the
// cloud session's replacements. None where the core keeps no account state.
std::optional<SourceStamp> account_state_stamp(const Core& core);

// The cached cloud session.
struct CloudSession {
  std::string jwt;
  std::int64_t expires_at = 0;  // whole seconds since the Unix epoch
};

// The account's live state in the core. Each guarded value is read or
// replaced whole, never held across a wait.
struct AccountState : SubsystemState {
  using Clock = std::chrono::steady_clock;
  Guarded<std::optional<CloudSession>> session;
  Guarded<std::optional<Clock::time_point>> refreshed_at;
  Guarded<std::optional<Clock::time_point>> refresh_attempted_at;
  Guarded<std::optional<Json>> last_team_list;
  Guarded<std::optional<Clock::time_point>> freshen_requested_at;
  std::atomic<bool> freshen_running{false};

  // The account record as last opened, with the store's count of changes
  // when it was read: while that count stands, the record is the same.
  struct OpenedRecord {
    std::uint64_t changes = 0;
    std::optional<AccountRec> record;
  };
  Guarded<std::optional<OpenedRecord>> opened_record;

  // The clocks and timers, which tests replace: the monotonic clock, the
  // wall clock in whole seconds, the session's renewal margin (60 s), the
  // freshen throttle (15 s), the sign-in's whole wait (300 s) and its read
  // of one loopback connection (5 s).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<std::int64_t()> wall_seconds;
  Guarded<std::chrono::milliseconds> renew_margin{std::chrono::seconds(60)};
  Guarded<std::chrono::milliseconds> freshen_interval{std::chrono::seconds(15)};
  Guarded<std::chrono::milliseconds> sign_in_wait{std::chrono::seconds(300)};
  Guarded<std::chrono::milliseconds> callback_read{std::chrono::seconds(5)};

  AccountState();

 private:
  // The account lock: one refresh talks to the site at a time, and the
  // changes of the record below wait for it, so a refresh never sees a
  // record change half-way. Only this folder's functions take it.
  std::shared_ptr<AsyncMutex> turn_ = AsyncMutex::create();
  friend Task<AsyncMutex::Guard> account_turn(AccountState& state);
};
std::shared_ptr<AccountState> make_account_state();
// The account state the core record holds.
std::shared_ptr<AccountState> account_of(const Core& core);

// The changes of the stored record that must not cross a refresh of the
// cloud session, each made under the account lock. Stores `record` (none
// deletes it).
Task<void> replace_account_record(CorePtr core, std::optional<AccountRec> record);
// Gives the stored record `user_id` when there is one holding another.
Task<void> set_account_user_id(CorePtr core, std::string user_id);
// Deletes the stored record and answers the one it held (none when there
// was none). `last_use` runs first on that record within the same hold
// (the sign-out's revocation of its token at the site).
Task<std::optional<AccountRec>> end_account_record(
    CorePtr core, std::function<Task<void>(const AccountRec&)> last_use);

// Published, within the step, after a refresh of the cloud session found the
// account's team list changed; what follows (the sync of the linked team
// workspaces) must not hold the refresh up.
struct TeamsChanged {};

// The cached token while more than the renewal margin remains.
std::optional<std::string> cached_cloud_session(const Core& core);
// The cached token, else a refresh.
Task<Result<std::string>> cloud_session(CorePtr core);
// Exchanges the account token for a new session at the site, one refresh
// at a time. With `since`, a cached token is reused only when the refresh
// that made it began at or after `since`.
Task<Result<std::string>> refresh_cloud_session(
    CorePtr core, std::optional<AccountState::Clock::time_point> since);
// A refresh that reuses no token older than this call; the token dropped.
Task<Result<void>> ensure_cloud_session(CorePtr core);
// Forgets the cached session, so that the next cloud call fetches one.
void forget_cloud_session(const Core& core);

// The claims of a JWT (unverified), or null.
Json decode_jwt_payload(std::string_view token);
// The elements of the cached session token's "teams" claim.
std::vector<Json> session_teams(const Core& core);
// Objects with a non-empty string id, rebuilt as {id, name, role} and
// stably sorted by id.
Json team_list_from_json(const Json& value);

// account.freshen: a session refresh, at most one per 15 seconds.
Task<Result<Json>> account_freshen(CorePtr core, Ctx ctx);

}  // namespace rz
