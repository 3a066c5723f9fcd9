// The approval registry: records, settling, the guard, answers and the
// one-time confirmations of front-end writes.
#include "core/access/approvals.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/lang.h"
#include "base/text.h"
#include "core/access/access.h"
#include "core/access/tablet_decisions.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "seal/primitives.h"
#include "seal/random.h"

namespace rz {
namespace {

// The result is a view into the text passed in, so that text must outlive it. A text of nothing
// but whitespace gives an empty view.
std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// A missing name never fits. Whitespace around it is forgiven but case is not: " prod " fits
// "prod", "Prod" doesn't.
bool typed_name_fits(const std::optional<std::string>& typed, const std::string& name) {
  return typed && trim_ws(*typed) == name;
}

RpcError typed_name_error(const std::string& env_name) {
  return RpcError::make(ErrorCode::bad_request,
                        tr("请输入环境名 " + env_name + " 确认",
                           "Type the environment name " + env_name + " to confirm"));
}

// The same answer serves an unknown id, an approval already settled and one that another answer
// settled first.
RpcError closed_error() {
  return RpcError::msg(ErrorCode::not_found,
                       tr("这个审批已经结束了", "This approval is already closed"));
}

// The person sees one general message whatever failed; the exact reason goes to the log and into
// the error's data, where a client can read it.
RpcError bad_signature_error(const std::string& id, const std::string& screen,
                             const std::string& reason) {
  spdlog::warn("approval {}: remote answer from {} refused: {}", id, screen, reason);
  return RpcError::with_data(
      RpcError::msg(ErrorCode::bad_signature,
                    tr("这台平板的签名没有通过校验，审批没有生效",
                       "The tablet's signature didn't verify: the answer was "
                       "not accepted")),
      Json{{"reason", reason}});
}

// The id stands in when the caller's record yields no name, so a screen has a label in either
// case; the platform may stay absent.
ScreenRef screen_of(const CallerContext& c) {
  ScreenRef s;
  s.id = c.screen_id;
  s.name = text_member(c.record, "name").value_or(c.screen_id);
  s.platform = text_member(c.record, "platform");
  return s;
}

}  // namespace

std::string_view approval_state_name(ApprovalState s) {
  switch (s) {
    case ApprovalState::pending:
      return "pending";
    case ApprovalState::allowed:
      return "allowed";
    case ApprovalState::denied:
      return "denied";
    case ApprovalState::expired:
      return "expired";
    case ApprovalState::cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enum, as each state returns above.
  return "pending";
}

Json approval_source_json(const ApprovalSource& s) {
  Json j = Json::object();
  if (!s.screen) {
    j["kind"] = "local";
    return j;
  }
  j["kind"] = "remote";
  Json screen = Json::object();
  screen["id"] = s.screen->id;
  screen["name"] = s.screen->name;
  if (s.screen->platform) screen["platform"] = *s.screen->platform;
  j["screen"] = std::move(screen);
  return j;
}

// UTC text with the shortest fraction of 3, 6 or 9 digits that loses nothing: 250000000 ns gives
// ".250", 1500000 ns gives ".001500", and a whole second gets no fraction.
std::string approval_time_text(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Floor rather than truncation keeps the fraction from going negative for times before 1970.
  const auto ns = floor<nanoseconds>(t);
  const auto secs = floor<seconds>(ns);
  const auto day = floor<days>(secs);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{secs - day};
  const long long frac = (ns - secs).count();
  std::string fraction;
  if (frac % 1000000 == 0 && frac != 0) {
    fraction = fmt::format(".{:03}", frac / 1000000);
  } else if (frac % 1000 == 0 && frac != 0) {
    fraction = fmt::format(".{:06}", frac / 1000);
  } else if (frac != 0) {
    fraction = fmt::format(".{:09}", frac);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     fraction);
}

// Equality by value, for JSON that may have been written by another program: 1 equals 1.0 and the
// order of an object's keys doesn't count, while the order of an array does.
bool same_json_value(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    // One float is enough to compare both as doubles; two integers are compared exactly.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  // This has to follow the number case, because integers and floats are different JSON types and 1
  // against 1.0 would fail here.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of a in b also proves that b has no further keys.
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto other = b.find(key);
      if (other == b.end() || !same_json_value(value, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json_value(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// The details a tablet's signature is tied to. The record sent out and the check of the answer
// both build them here, so a change alters what tablets must sign. The hash covers the statement's
// exact bytes: one more space gives another hash.
Json approval_extra(const ApprovalRecord& r) {
  auto digest = seal::sha256(
      std::span(reinterpret_cast<const std::uint8_t*>(r.statement.data()), r.statement.size()));
  Json j = Json::object();
  j["env"] = r.environment.id;
  j["sqlHash"] = hex_lower(std::span<const std::uint8_t>(digest.data(), digest.size()));
  j["expiresAt"] = r.expires_at;
  return j;
}

Json approval_record(const ApprovalRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["source"] = r.source;
  j["token"] = Json{{"id", r.token_id ? Json(*r.token_id) : Json(nullptr)}, {"name", r.token_name}};
  Json env = Json::object();
  env["id"] = r.environment.id;
  env["name"] = r.environment.name;
  env["protected"] = r.environment.is_protected;
  j["environment"] = std::move(env);
  j["connName"] = r.conn_name;
  j["db"] = r.db ? Json(*r.db) : Json(nullptr);
  j["statement"] = r.statement;
  j["estimate"] = r.estimate ? Json(*r.estimate) : Json(nullptr);
  // This flag and the later tokenName, envName and at repeat nested or earlier members under a
  // second key, from the same fields, so the two can't differ.
  j["protected"] = r.environment.is_protected;
  j["createdAt"] = r.created_at;
  j["expiresAt"] = r.expires_at;
  j["state"] = approval_state_name(r.state);
  j["answeredBy"] = r.answered_by ? approval_source_json(*r.answered_by) : Json(nullptr);
  if (r.workspace) {
    Json ws = Json::object();
    ws["id"] = r.workspace->id;
    ws["name"] = r.workspace->name;
    ws["kind"] = r.workspace->team ? "team" : "personal";
    j["workspace"] = std::move(ws);
  }
  j["tokenName"] = r.token_name;
  j["envName"] = r.environment.name;
  j["at"] = r.created_at;
  // What a remote answer has to sign: settle_approval_answer verifies against this kind and id and
  // compares this extra.
  Json sign = Json::object();
  sign["kind"] = kApprovalDecisionKind;
  sign["id"] = r.id;
  sign["extra"] = approval_extra(r);
  j["sign"] = std::move(sign);
  // Only when the count was left to the person: the record is otherwise
  // the one every tablet and client already reads.
  if (r.estimate_note) j["estimateNote"] = *r.estimate_note;
  return j;
}

std::shared_ptr<ApprovalRegistry> make_approval_registry() {
  return std::make_shared<ApprovalRegistry>();
}

// The cast isn't checked at run time: the core's approval_registry must really hold an
// ApprovalRegistry.
std::shared_ptr<ApprovalRegistry> approval_registry_of(const Core& record) {
  return std::static_pointer_cast<ApprovalRegistry>(record.approval_registry);
}

void ApprovalRegistry::add_pending(PendingApproval entry) {
  std::lock_guard l(pending_lock_);
  // The key is copied out before the entry that holds it is moved into the map. An entry already
  // under that id is replaced.
  std::string id = entry.record.id;
  pending_[id] = std::move(entry);
}

// Gives a copy, usable without the lock but possibly out of date at once; whoever acts on it must
// still go through settle, which checks the state again.
std::optional<PendingApproval> ApprovalRegistry::entry(const std::string& id) const {
  std::lock_guard l(pending_lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  return it->second;
}

std::vector<ApprovalRecord> ApprovalRegistry::pending_records() const {
  std::vector<ApprovalRecord> out;
  std::lock_guard l(pending_lock_);
  for (const auto& [id, p] : pending_) {
    // Settled entries stay in the map until remove takes them out, so they are filtered here.
    if (p.record.state == ApprovalState::pending) out.push_back(p.record);
  }
  return out;
}

// Checks and changes the state under one lock, so when an answer, an expiry and a cancellation
// race, the first one wins and the others get nullopt.
std::optional<ApprovalRecord> ApprovalRegistry::settle(const std::string& id,
                                                       ApprovalOutcome outcome) {
  std::lock_guard l(pending_lock_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.record.state != ApprovalState::pending) {
    return std::nullopt;
  }
  it->second.record.state = outcome.state();
  it->second.record.answered_by = outcome.source;
  // The waiter is taken out of the entry as it is set, so a later remove returns null and the
  // guard doesn't close a waiter that already has its outcome.
  if (auto waiter = std::exchange(it->second.waiter, nullptr)) waiter->set(outcome);
  return it->second.record;
}

// Hands back the waiter only if nobody settled the approval, leaving it to the caller to close
// after the lock is released.
ApprovalWaiter ApprovalRegistry::remove(const std::string& id) {
  std::lock_guard l(pending_lock_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return nullptr;
  ApprovalWaiter waiter = std::move(it->second.waiter);
  pending_.erase(it);
  return waiter;
}

bool ApprovalRegistry::empty() const {
  std::lock_guard l(pending_lock_);
  return pending_.empty();
}

void ApprovalRegistry::add_prior(const std::string& token, PriorConfirmation c) {
  std::lock_guard l(prior_lock_);
  prior_[token] = std::move(c);
}

// Lookup and erasure share one lock, so two runs presenting the same token can't both get the
// confirmation.
std::optional<PriorConfirmation> ApprovalRegistry::take_prior(const std::string& token) {
  std::lock_guard l(prior_lock_);
  auto it = prior_.find(token);
  if (it == prior_.end()) return std::nullopt;
  std::optional<PriorConfirmation> out = std::move(it->second);
  prior_.erase(it);
  return out;
}

std::optional<ApprovalRecord> settle_pending_approval(ApprovalRegistry& reg, const std::string& id,
                                                      ApprovalOutcome outcome) {
  return reg.settle(id, std::move(outcome));
}

// Works from a snapshot. A record settled by someone else in the meantime is refused by settle and
// isn't counted.
std::size_t cancel_token_approvals(ApprovalRegistry& reg, std::string_view token_id) {
  std::size_t cancelled = 0;
  for (const auto& record : reg.pending_records()) {
    if (!record.token_id || *record.token_id != token_id) continue;
    if (reg.settle(record.id, ApprovalOutcome{ApprovalOutcome::Kind::cancelled, {}})) ++cancelled;
  }
  return cancelled;
}

ApprovalGuard::ApprovalGuard(std::shared_ptr<ApprovalRegistry> reg, CorePtr core, std::string id)
    : reg_(std::move(reg)), core_(std::move(core)), id_(std::move(id)) {}

// Ends the approval however its owner's scope is left. The entry goes before the event is sent, so
// a listener that then asks for the pending list no longer finds it. The event reports the outcome
// field as it stands now, so the owner must store the result there first.
ApprovalGuard::~ApprovalGuard() {
  ApprovalWaiter dropped = reg_->remove(id_);
  if (dropped) dropped->close();
  // Without a core there is nowhere to send the event; the cleanup above has still been done.
  if (!core_) return;
  Json payload = Json::object();
  payload["id"] = id_;
  payload["allowed"] = outcome.kind == ApprovalOutcome::Kind::allowed;
  payload["state"] = approval_state_name(outcome.state());
  payload["answeredBy"] = outcome.source ? approval_source_json(*outcome.source) : Json(nullptr);
  emit_event(*core_, Ctx::background(), "approval.resolved", std::move(payload));
}

// Fills in the id, both times and the state itself, overwriting what the caller's record had
// there.
NewApproval create_pending_approval(ApprovalRegistry& reg, ApprovalRecord record,
                                    std::chrono::seconds ttl) {
  auto created = std::chrono::system_clock::now();
  record.id = seal::new_id();
  record.created_at = approval_time_text(created);
  record.expires_at = approval_time_text(created + ttl);
  record.state = ApprovalState::pending;
  record.answered_by.reset();
  auto waiter = std::make_shared<Watched<std::optional<ApprovalOutcome>>>(std::nullopt);
  // The texts above come from the wall clock, but the deadline comes from the registry's clock, so
  // setting the computer's time doesn't move the expiry.
  auto deadline = reg.now() + ttl;
  // The record is copied here because the next line moves it into the result. From this point an
  // answer can arrive, even before anyone waits.
  reg.add_pending(PendingApproval{record, waiter, deadline});
  return NewApproval{std::move(record), std::move(waiter), deadline};
}

namespace {

// The parameters are taken by value because the coroutine sleeps on after the call; the shared
// pointer keeps the registry alive until then. If the approval is settled by the time it wakes,
// settling does nothing.
Task<void> expire_at(std::shared_ptr<ApprovalRegistry> reg, std::string id,
                     std::chrono::steady_clock::duration wait) {
  co_await sleep_for(wait);
  settle_pending_approval(*reg, id, ApprovalOutcome{ApprovalOutcome::Kind::expired, {}});
}

}  // namespace

// Waits on a single waiter for both an answer and the expiry: the timer settles the approval as
// expired, which sets the same waiter an answer would.
Task<ApprovalOutcome> wait_for_approval(std::shared_ptr<ApprovalRegistry> reg, std::string id,
                                        ApprovalWaiter waiter,
                                        std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // A deadline already 3 seconds past gives a wait of zero, not of minus three.
  auto wait = std::max(deadline - reg->now(), std::chrono::steady_clock::duration::zero());
  auto timer = spawn(ex, expire_at(reg, id, wait));
  auto got = co_await waiter->wait_until(
      [](const std::optional<ApprovalOutcome>& v) { return v.has_value(); });
  // Otherwise the timer of an answered approval would sleep on until its deadline.
  timer.abort();
  ApprovalOutcome outcome;  // cancelled
  // If the wait ends without an outcome, the default one stands.
  if (got && *got) outcome = **got;
  co_return outcome;
}

Json pending_approvals_json(ApprovalRegistry& reg) {
  std::vector<ApprovalRecord> copies = reg.pending_records();
  // Comparing the texts gives time order even with fractions of different length, since "+" sorts
  // before "." and before digits: "05+00:00" comes before "05.250+00:00", and that before
  // "05.250500+00:00".
  std::stable_sort(copies.begin(), copies.end(),
                   [](const auto& a, const auto& b) { return a.created_at < b.created_at; });
  Json out = Json::array();
  for (const auto& r : copies) out.push_back(approval_record(r));
  return out;
}

// Checks in order: still open, in time, signed if from a screen, name typed if needed; only then
// does it settle. A refused signature or name leaves the approval pending, so the person can
// answer again.
Result<ApprovalRecord> settle_approval_answer(ApprovalRegistry& reg, ApprovalVerifier& verifier,
                                              const Ctx& ctx, const std::string& id,
                                              const ApprovalAnswer& answer,
                                              const std::optional<CallerContext>& screen) {
  auto entry = reg.entry(id);
  if (!entry || entry->record.state != ApprovalState::pending) return fail(closed_error());
  const ApprovalRecord record = std::move(entry->record);
  const auto deadline = entry->deadline;
  // The timer may not have run yet, so the deadline is checked here too. An answer at the very
  // deadline is late.
  if (reg.now() >= deadline) {
    settle_pending_approval(reg, id, ApprovalOutcome{ApprovalOutcome::Kind::expired, {}});
    return fail(RpcError::msg(
        ErrorCode::approval_expired,
        tr("这次写入 10 分钟内没有人批准，已过期，什么都没有写入。如果还需要，请重新发起。",
           "Nobody approved this write within 10 minutes: the request expired and nothing was "
           "written. Ask again if it's still needed.")));
  }
  const bool allow = answer.decision == "allow";
  ApprovalSource source;
  // Only an answer from a screen needs a signature; without a screen the source stays local.
  if (screen) {
    if (!answer.signature || answer.signature->empty()) {
      return fail(RpcError::msg(ErrorCode::signature_required,
                                tr("从平板回复审批需要设备签名",
                                   "An answer from a tablet must be signed by its device key")));
    }
    auto verified =
        verifier.verify(ctx, screen->screen_id, *answer.signature, kApprovalDecisionKind, id);
    if (!verified) return fail(bad_signature_error(id, screen->screen_id, verified.error()));
    const Json& signed_record = verified->record;
    auto decision = text_member(signed_record, "decision");
    // The signed decision must match the one sent beside it, or a signed "deny" could be passed on
    // as "allow". A signed record without a decision fails as well.
    if (decision != answer.decision) {
      return fail(bad_signature_error(id, screen->screen_id, "wrong_decision"));
    }
    auto extra = signed_record.find("extra");
    // Compared with details built afresh from the stored record, so a signature made for another
    // environment, statement or expiry doesn't count.
    if (extra == signed_record.end() || !same_json_value(*extra, approval_extra(record))) {
      return fail(bad_signature_error(id, screen->screen_id, "wrong_extra"));
    }
    source.screen = screen_of(*screen);
  }
  // The name is asked for only when allowing; a protected environment's write can be denied
  // without it.
  if (allow && record.environment.is_protected &&
      !typed_name_fits(answer.typed_env_name, record.environment.name)) {
    return fail(typed_name_error(record.environment.name));
  }
  auto settled = settle_pending_approval(
      reg, id,
      ApprovalOutcome{allow ? ApprovalOutcome::Kind::allowed : ApprovalOutcome::Kind::denied,
                      source});
  // The checks above used a copy, so another answer or the timer may have settled the approval
  // since.
  if (!settled) return fail(closed_error());
  return *settled;
}

Result<void> approval_respond_in(ApprovalRegistry& reg, ApprovalVerifier& verifier, const Ctx& ctx,
                                 const std::string& id, bool allow,
                                 std::optional<std::string> confirm_text) {
  // No signature and no screen: this is the local path, on which the verifier isn't consulted.
  ApprovalAnswer answer{allow ? "allow" : "deny", std::move(confirm_text), std::nullopt};
  auto settled = settle_approval_answer(reg, verifier, ctx, id, answer, std::nullopt);
  if (!settled) return fail(std::move(settled.error()));
  return {};
}

std::string add_prior_confirmation(ApprovalRegistry& reg, PriorConfirmation c) {
  // 32 bytes from the system's random source, as 64 lower-case hex digits.
  std::string token = hex_lower(seal::random_bytes(kConfirmationTokenBytes));
  reg.add_prior(token, std::move(c));
  return token;
}

// True means the run was confirmed beforehand, false that it wasn't, with the cause in miss if the
// caller passed one. A wrong or missing name for a protected environment is an error instead.
Result<bool> check_prior_approval(ApprovalRegistry& reg, const RunRequest& run,
                                  const ApprovalEnv& env, ConfirmMiss* miss) {
  auto missed = [miss](ConfirmMiss why) {
    if (miss) *miss = why;
    return false;
  };
  // Set first, so a run without a token returns false with none and can be told from a token that
  // failed.
  if (miss) *miss = ConfirmMiss::none;
  if (!run.confirm) return false;
  // The token is spent here, before the checks, so a run that fails one of them needs a new token.
  std::optional<PriorConfirmation> entry = reg.take_prior(run.confirm->token);
  if (!entry) return missed(ConfirmMiss::unknown);
  if (reg.now() > entry->deadline) return missed(ConfirmMiss::expired);
  // The confirmation holds for this exact statement text on the same connection and database;
  // otherwise a token given for one write would let another through.
  if (entry->statement != run.stmt || entry->conn_id != run.conn_id || entry->db != run.db) {
    return missed(ConfirmMiss::other_write);
  }
  if (env.is_protected && !typed_name_fits(run.confirm->env_name, env.name)) {
    return fail(typed_name_error(env.name));
  }
  return true;
}

// The handlers the method table calls.

Result<Json> approval_pending(const CorePtr& core, const Ctx&) {
  return pending_approvals_json(*approval_registry_of(*core));
}

// The tablet that answers is the one the call came from, if any.
Result<Json> approval_answer(const CorePtr& core, const Ctx& ctx, ApprovalAnswer answer,
                             const std::string& id) {
  auto settled = settle_approval_answer(*approval_registry_of(*core), approval_verifier(*core), ctx,
                                        id, answer, ctx.caller);
  if (!settled) return fail(std::move(settled.error()));
  return approval_record(*settled);
}

// Reports only success or the error; approval_answer is the one that returns the settled record.
Result<void> approval_respond(const CorePtr& core, const Ctx& ctx, const std::string& id,
                              bool allow, std::optional<std::string> confirm_text) {
  return approval_respond_in(*approval_registry_of(*core), approval_verifier(*core), ctx, id, allow,
                             std::move(confirm_text));
}

}  // namespace rz
