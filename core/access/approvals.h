// Write approvals: every write of an outside MCP client that needs a
// person's consent waits here as a pending approval until someone allows
// or denies it (on this computer or a paired tablet), it expires, or its
// waiter gives up.
//
// An approval is settled exactly once. Settling happens under the pending
// map's lock together with the hand-over to the waiting write, so a second
// answer, an answer racing the deadline, or a replayed tablet answer finds
// the record no longer pending and is refused; the entry stays in the map,
// not pending, until the waiting write's guard removes it.
//
// Front-end writes into protected environments are confirmed instead: a
// one-time token, bound to the very statement, connection and database,
// that the repeated run hands back and that is used up on first sight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/access/caller.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

class ApprovalVerifier;  // core/access/tablet_decisions.h

enum class ApprovalState : std::uint8_t { pending, allowed, denied, expired, cancelled };
std::string_view approval_state_name(ApprovalState s);

// A paired tablet as an answer names it.
struct ScreenRef {
  std::string id;
  std::string name;
  std::optional<std::string> platform;
};

// Who answered: this computer (no screen) or a tablet.
struct ApprovalSource {
  std::optional<ScreenRef> screen;
};
Json approval_source_json(const ApprovalSource& s);

struct ApprovalOutcome {
  enum class Kind : std::uint8_t { allowed, denied, expired, cancelled };
  Kind kind = Kind::cancelled;
  std::optional<ApprovalSource> source;  // allowed and denied only
  ApprovalState state() const { return static_cast<ApprovalState>(static_cast<int>(kind) + 1); }
};

struct ApprovalEnv {
  std::string id;
  std::string name;
  bool is_protected = false;
};

struct ApprovalWorkspace {
  std::string id, name;
  bool team = false;
};

struct ApprovalRecord {
  std::string id;
  std::string source = "mcp";
  std::optional<std::string> token_id;
  std::string token_name;
  ApprovalEnv environment;
  std::string conn_name;
  std::optional<std::string> db;
  std::string statement;
  std::optional<std::uint64_t> estimate;
  // Why there is no estimate, when counting was left to the person's answer.
  std::optional<std::string> estimate_note;
  std::string created_at;
  std::string expires_at;
  ApprovalState state = ApprovalState::pending;
  std::optional<ApprovalSource> answered_by;
  std::optional<ApprovalWorkspace> workspace;
};

// The label that marks a signed decision as an answer to a write approval;
// tablets sign it into their decisions.
inline constexpr std::string_view kApprovalDecisionKind = "rozuzover.approval";
static_assert(kApprovalDecisionKind.size() == 18);

// Whether two JSON values are the same: objects by member names and
// values whatever their order, arrays element by element, numbers by value.
// A tablet's signed extra is compared this way.
bool same_json_value(const Json& a, const Json& b);

// {env, sqlHash, expiresAt}: binds a tablet's signature to this write.
Json approval_extra(const ApprovalRecord& r);
// The record as the front end, tablets and the "approval" event see it.
Json approval_record(const ApprovalRecord& r);

// RFC 3339 in UTC with "+00:00" and the shortest exact fraction (none, 3,
// 6 or 9 digits).
std::string approval_time_text(std::chrono::system_clock::time_point t);

// What the waiting write receives: an outcome, or closed without one.
using ApprovalWaiter = std::shared_ptr<Watched<std::optional<ApprovalOutcome>>>;

struct PendingApproval {
  ApprovalRecord record;
  ApprovalWaiter waiter;  // taken when used
  std::chrono::steady_clock::time_point deadline;
};

// The confirmation a front-end write was given with needs_confirm.
struct PriorConfirmation {
  std::string statement;
  std::string conn_id;
  std::optional<std::string> db;
  std::chrono::steady_clock::time_point deadline;
};

// The pending approvals by id and the confirmations by token, each map
// behind a lock of its own that is held for one step of the map.
class ApprovalRegistry : public SubsystemState {
 public:
  using Clock = std::chrono::steady_clock;

  // Enters a pending approval under its record's id.
  void add_pending(PendingApproval entry);
  // A copy of the entry under `id`, pending or already settled.
  std::optional<PendingApproval> entry(const std::string& id) const;
  // Copies of the records still pending, in the order of their ids.
  std::vector<ApprovalRecord> pending_records() const;
  // Settles a pending entry and hands the outcome to its waiter: the
  // updated record, or none when the id is unknown or already settled.
  std::optional<ApprovalRecord> settle(const std::string& id, ApprovalOutcome outcome);
  // Removes the entry, answering its waiter if nobody took it.
  ApprovalWaiter remove(const std::string& id);
  // Whether no entry is held, pending or settled.
  bool empty() const;

  void add_prior(const std::string& token, PriorConfirmation c);
  // The confirmation under `token`, taken out: it is used once.
  std::optional<PriorConfirmation> take_prior(const std::string& token);

  // The monotonic clock; tests move it by hand.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  std::mutex prior_lock_;
  std::map<std::string, PriorConfirmation> prior_;
  mutable std::mutex pending_lock_;
  std::map<std::string, PendingApproval> pending_;
};
std::shared_ptr<ApprovalRegistry> make_approval_registry();
// The registry the core record holds.
std::shared_ptr<ApprovalRegistry> approval_registry_of(const Core& core);

// Resolves a pending approval exactly once: the updated copy, or none when
// the id is unknown or already settled (the outcome is then dropped).
std::optional<ApprovalRecord> settle_pending_approval(ApprovalRegistry& reg, const std::string& id,
                                                      ApprovalOutcome outcome);

// Cancels every write still waiting for approval that the token with this
// id asked for (it was revoked: the write must not run on a later yes).
// Answers how many were cancelled.
std::size_t cancel_token_approvals(ApprovalRegistry& reg, std::string_view token_id);

// Held by the waiting write. Its release removes the entry and emits
// "approval.resolved" with the outcome it holds (cancelled unless set).
class ApprovalGuard {
 public:
  ApprovalGuard(std::shared_ptr<ApprovalRegistry> reg, CorePtr core, std::string id);
  ApprovalGuard(const ApprovalGuard&) = delete;
  ApprovalGuard& operator=(const ApprovalGuard&) = delete;
  ~ApprovalGuard();
  ApprovalOutcome outcome;
  const std::string& id() const { return id_; }

 private:
  std::shared_ptr<ApprovalRegistry> reg_;
  CorePtr core_;
  std::string id_;
};

// Enters a pending approval with a new id, its deadline and its waiter;
// fills the record's id, createdAt, expiresAt and state.
struct NewApproval {
  ApprovalRecord record;
  ApprovalWaiter waiter;
  std::chrono::steady_clock::time_point deadline;
};
NewApproval create_pending_approval(ApprovalRegistry& reg, ApprovalRecord record,
                                    std::chrono::seconds ttl);

// Waits for the outcome of a pending approval; at the deadline the wait
// settles it as expired itself, so an answer after that is refused. A
// waiter closed without an outcome is cancelled.
Task<ApprovalOutcome> wait_for_approval(std::shared_ptr<ApprovalRegistry> reg, std::string id,
                                        ApprovalWaiter waiter,
                                        std::chrono::steady_clock::time_point deadline);

// The pending records, oldest first.
Json pending_approvals_json(ApprovalRegistry& reg);

// One person's answer, checked in a fixed order: still pending, not past
// the deadline (which settles it as expired), a tablet's signature that
// `verifier` vouches for and that matches the decision and this write,
// the typed name of a protected environment; then settled.
Result<ApprovalRecord> settle_approval_answer(ApprovalRegistry& reg, ApprovalVerifier& verifier,
                                              const Ctx& ctx, const std::string& id,
                                              const ApprovalAnswer& answer,
                                              const std::optional<CallerContext>& screen);

// The body of approval.respond: always this computer answers; only
// `allow` true allows.
Result<void> approval_respond_in(ApprovalRegistry& reg, ApprovalVerifier& verifier, const Ctx& ctx,
                                 const std::string& id, bool allow,
                                 std::optional<std::string> confirm_text);

// Why a confirmation the request carries did not confirm its write.
enum class ConfirmMiss : std::uint8_t {
  none,         // none was sent, or it served
  unknown,      // not held here: used already, or never given by this program
  expired,      // its 600 seconds had passed
  other_write,  // given for another statement, connection or database
};

// The confirmation the request carries fits exactly this write; it is used
// up whatever the result. An error when the typed name of a protected
// environment is missing or wrong. When it does not fit, `miss` (if given)
// says why.
Result<bool> check_prior_approval(ApprovalRegistry& reg, const RunRequest& run,
                                  const ApprovalEnv& env, ConfirmMiss* miss = nullptr);
// Stores a confirmation and answers its token: kConfirmationTokenBytes
// random bytes as lower-case hex.
inline constexpr std::size_t kConfirmationTokenBytes = 32;
std::string add_prior_confirmation(ApprovalRegistry& reg, PriorConfirmation c);

}  // namespace rz
