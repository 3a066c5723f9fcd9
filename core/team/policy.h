// The signed role policy of a team workspace.
//
// The roles, the members, the team settings and the environments' protection
// all arrive from the cloud, so the cloud alone could raise someone's rights
// or switch a protection off. An Admin's computer therefore signs them
// together (the Admin signature of core/team/signer.h, which only holders of
// the master key can make), publishes the signed copy, and checks every
// document the cloud hands it against a signed copy or against the policy it
// confirmed earlier. Every other computer checks the signed copy under the
// Admin's public half it holds. What a computer acts on is the policy in
// force: the one it trusts, or a newer copy an Admin signed. The cloud's
// word on roles, settings and protection never replaces it; where the two
// differ, the difference is shown for review and the policy in force stays.
//
// Records in the key-value table, each keyed by a prefix and the workspace
// id: "policysrv:" the server's signed copy (`Signed`: its "doc" text ends
// in the Admin signature, its "mac" the master key's HMAC), "policy:" the
// trusted policy ({"epoch","doc"}; a record of the earlier form holds roles
// and members alone), "policyalert:" the digest awaiting review,
// "vouches:" the vouches this Admin's computer made. Reads of them that fail count as absent;
// failed writes are dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/workspace/object_access.h"
#include "core/workspace/workspace_record.h"
#include "seal/secret_bytes.h"
#include "seal/signer.h"

namespace rz {

class SubsystemState;

class TeamCloud;

struct PolicyRole {
  bool builtin = false;
  bool export_right = false;
  // Only read and write entries; none is never listed.
  std::map<std::string, Access> access;
  bool operator==(const PolicyRole&) const = default;
};

// The protection of one environment, as the policy holds it.
struct EnvSafety {
  bool is_protected = false;
  bool require_tls = false;
  std::string ai_policy;
  bool operator==(const EnvSafety&) const = default;
};

struct PolicyDoc {
  std::map<std::string, PolicyRole> roles;
  std::map<std::string, std::string> members;  // member id -> role id
  // False for a policy of the earlier form, which covered roles and members
  // alone: it signs no team setting and no environment's protection.
  bool signs_safety = true;
  TeamSettings settings;
  std::map<std::string, EnvSafety> envs;  // environment id -> protection
  bool operator==(const PolicyDoc&) const = default;

  const PolicyRole* role_of(std::string_view member_id) const;
  // Write for a builtin role, else the role's entry; none without a role.
  Access env_access(std::string_view member_id, std::string_view env_id) const;
};

// "read" and "write" exactly; every other text is none.
Access parse_access(std::string_view text);

// A role as the policy holds it: a builtin role with export and no access
// map, any other with its export right and its read and write entries.
PolicyRole policy_role_of(bool builtin, bool export_right,
                          const std::map<std::string, Access>& access);
EnvSafety env_safety_of(const EnvRec& env);
// What an environment the policy in force does not name is held to: the
// strictest protection, until an Admin signs its own.
EnvSafety unsigned_env_safety();
PolicyDoc policy_doc_of(const Workspace& ws);
// The compact text of the document, every map in key order:
// {"roles":{id:{"builtin","export","access"}},"members":{id:role},
//  "settings":{"audit","retentionDays","maxRows","maxExport"},
//  "envs":{id:{"protected","requireTls","aiPolicy"}}}
// (without "settings" and "envs" for a document of the earlier form).
std::string policy_doc_text(const PolicyDoc& doc);

// The text of a signed copy: the document's text, then, when there are
// any, the Admins' vouches ("vouched": {member id: {device id: {"key",
// "epoch", "sig"}}}, core/team/signer.h), then as its last member "sig",
// the Admin signature over exactly the bytes of the text without it (its
// last "}" closing the text at that point). The copy's "mac" is the HMAC
// of the whole text under the master key (seal::policy_signature), which
// every computer holding the master key checks, this version's and the
// earlier one alike; the earlier version reads "roles" and "members" and
// passes over the rest.
std::string signed_policy_text(const PolicyDoc& doc, const Json& vouched,
                               const seal::Signer& signer, std::string_view ws_id,
                               std::int64_t epoch);
// The text without its "sig" member, and the signature; none when the
// text does not end in one.
std::optional<std::pair<std::string, std::string>> split_policy_signature(std::string_view text);
// The vouches a signed copy's text lists (an empty object when none).
Json vouched_in_policy_text(std::string_view text);
// Lower-case hexadecimal SHA-256 of the document text.
std::string policy_digest(const PolicyDoc& doc);
// The document from its JSON value; none when it does not read.
std::optional<PolicyDoc> read_policy_doc(const Json& value);
Json policy_doc_json(const PolicyDoc& doc);

struct Trusted {
  std::int64_t epoch = 0;
  PolicyDoc doc;
};

struct EnvEscalation {
  std::string env_id;
  Access from = Access::none;
  Access to = Access::none;
  bool operator==(const EnvEscalation&) const = default;
};

struct Escalation {
  std::string member_id;
  std::vector<EnvEscalation> envs;
  bool becomes_admin = false;
  bool gains_export = false;
  bool operator==(const Escalation&) const = default;
};

// One safety setting where a document differs from the policy it is
// compared with: a team setting (empty `env_id`) or an environment's
// protection. `setting` is the field's name in the policy text; `held` is
// null for an environment the policy does not name, `now` for one the
// document no longer names. An object the document puts in another
// environment than its parts were sealed in is one too: `object_id` names
// it, `setting` is "envId", `held` where it was sealed and `now` where the
// document puts it.
struct SafetyChange {
  std::string env_id;
  std::string setting;
  Json held;
  Json now;
  std::string object_id{};
  bool operator==(const SafetyChange&) const = default;
};

// What a document grants beyond the policy it is compared with, and where
// its safety settings differ from it.
struct PolicyReview {
  std::vector<Escalation> escalations;
  std::vector<SafetyChange> safety;
  bool empty() const { return escalations.empty() && safety.empty(); }
};

struct PolicyVerified {};
struct PolicyNoEscalation {};
using PolicyCheck = std::variant<PolicyVerified, PolicyNoEscalation, PolicyReview>;

// The member's escalations of `doc` against `reference`, ascending member id.
std::vector<Escalation> policy_escalations(const PolicyDoc& doc, const PolicyDoc& reference);
// Every team setting and every protection of an environment that differs
// between `doc` and `reference`, team settings first, then by environment
// id. An environment `reference` names and `doc` does not differs in each
// of its protections: a document that leaves an environment out is held
// for review as one that lowers its protection.
std::vector<SafetyChange> safety_changes(const PolicyDoc& doc, const PolicyDoc& reference);
// The objects of `ws` whose parts were sealed in another environment than
// the one they are in (`WorkspaceObject::sealed_in`), by object id.
std::vector<SafetyChange> object_place_changes(const Workspace& ws);
PolicyReview policy_review(const PolicyDoc& doc, const PolicyDoc& reference);

std::optional<Trusted> load_policy_record(const Core& core, std::string_view ws_id);
void store_trusted_policy(const Core& core, std::string_view ws_id, const Trusted& trusted);
void store_policy_if_some(const Core& core, std::string_view ws_id,
                          const std::optional<Trusted>& trusted);
// Adds the member to the trusted document (its epoch unchanged) and answers
// the record as it was; nothing without a trusted record.
std::optional<Trusted> policy_add_member(const Core& core, std::string_view ws_id,
                                         std::string_view member_id, std::string_view role_id);

// The newest master key of the workspace held here.
std::optional<seal::SecretBytes> load_master_key(const Core& core, std::string_view ws_id);

// The half a signed copy must check under: the newest Admin half held here
// (a master-key rotation retires the older ones for what is signed after
// it). None on a computer that holds no half, which verifies nothing.
std::optional<seal::SignerPublic> policy_signer_half(const Core& core, std::string_view ws_id);

// The server's signed copy when it checks (its "mac" under the master key
// held here, or its "sig" under `half`), reads as a document and is at an
// epoch above zero and not below `not_below`.
std::optional<Trusted> verified_server_copy(const Core& core, std::string_view ws_id,
                                            const std::optional<seal::SignerPublic>& half,
                                            std::optional<std::int64_t> not_below);
// Whether the server holds a copy newer than the trusted record that does
// not check here: an Admin's computer publishes nothing over it.
bool newer_copy_unverified(const Core& core, std::string_view ws_id);

// The policy this computer acts on, from the store alone: the trusted
// record, or a newer copy that checks under the newest Admin half held
// here. None until one of them is held. With the state that
// make_kept_policy_state makes in the core, it is verified once and kept
// until the store's rows it rests on are written again.
std::optional<Trusted> policy_in_force(const Core& core, std::string_view ws_id);
std::shared_ptr<SubsystemState> make_kept_policy_state();
// Keeps a newer verified copy as the trusted record, so that the cloud
// cannot later hand back an older one.
void adopt_signed_policy(const Core& core, std::string_view ws_id);
// A member's computer the earlier version set up holds no trusted record:
// that version acted on the team document as the cloud gave it. Its roles
// and members (those of the server's copy it stored, else of the stored
// document) become the trusted record, of the earlier form, so that every
// environment is held to its strictest until a signed copy verifies here.
// Nothing on a computer that holds a trusted record or that this version
// set up.
void keep_earlier_policy(const Core& core, std::string_view ws_id);

// The role this computer's member holds under the policy in force; a role
// that gives nothing without one. The boot installs it as the workspaces'
// trusted-role reader.
TrustedRole trusted_role_of(const Core& core, const Workspace& ws);

// Puts the policy in force in place of the cloud's word in a team
// workspace as it enters the cache: this member's Admin flag and role, each
// role's rights, each member's role, the team settings and the protection
// of each environment (the strictest for one the policy does not name).
// Without a policy in force no role gives anything and the settings stay as
// the document gave them. The stored rows keep the document's word, which
// the policy check reads. The boot installs it.
void hold_policy_in_force(const Core& core, Workspace& ws);

// The team document's own word on what the policy covers, as the store
// holds it; none when the workspace's rows cannot be read. Kept until the
// store's workspace or environment rows are written again.
std::optional<PolicyDoc> document_policy(const Core& core, std::string_view ws_id);
// The store's counts of writes to the workspace rows and the environment
// rows (LocalStore::table_writes) at one point.
struct DocumentWrites {
  std::uint64_t rows = 0, envs = 0;
};
// After a write of a workspace's row alone (`before` and `after` the
// counts around it, no environment row written between them): the
// document's word kept under `before` goes on under `after`, with the
// roles, members and settings of `record` as the row now holds them, so
// that the write is not read back. Nothing is kept when nothing was kept
// under `before` or an environment row was written.
void carry_document_policy(const Core& core, const Workspace& record, DocumentWrites before,
                           DocumentWrites after);

// Checks the document against the server copy and the trusted record,
// verifying the copy under `half`. Without either, the document is compared
// with an empty policy, so anything that grants a right is held for review
// rather than signed.
PolicyCheck check_signed_policy(const Core& core, std::string_view ws_id,
                                const std::optional<seal::SignerPublic>& half,
                                const PolicyDoc& doc);

// Signs and publishes the document at one more than the highest epoch known
// here, retrying at once on the cloud's conflict (up to three attempts).
Task<Result<Json>> publish_policy(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                  PolicyDoc doc, seal::Signer signer);

// Signs and publishes the policy this computer trusts, as the Admin's own
// change just wrote it, inside the caller's policy turn; nothing without
// the master key or a trusted record. A failure leaves it to the next
// check.
Task<void> publish_trusted_policy(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                  std::string ws_id);

// Raises (with `review`) or clears (without) the review alert; emits
// "policy" {workspaceId, review} only when the alert changes.
void update_policy_alert(const Core& core, const Ctx& ctx, std::string_view ws_id,
                         const PolicyDoc& doc, bool review);

// The policy this computer may act on for the workspace, or none. On a
// computer holding the master key the document is checked, signed when it
// grants nothing new and differs in no safety setting, and held for review
// otherwise; on any other computer it is the policy in force, with the
// review alert raised while the document differs from it.
Task<std::optional<PolicyDoc>> verify_team_policy(CorePtr core, Ctx ctx,
                                                  std::shared_ptr<TeamCloud> cloud,
                                                  std::string ws_id, Workspace ws);

// The gate before every step that hands out keys or rights: the policy of
// verify_team_policy, else policy_unverified.
Task<Result<PolicyDoc>> require_verified_policy(CorePtr core, Ctx ctx,
                                                std::shared_ptr<TeamCloud> cloud,
                                                std::string ws_id);

// The policy_unverified refusal: an Admin's computer is told to review and
// confirm, any other that it waits for an Admin's signed policy.
RpcError policy_unverified(bool holds_admin_key = true);

// The policy a newly made team starts from, trusted here at epoch 0: this
// computer made it, so its member is the one Admin, and the roles,
// settings and environments are the ones it sent.
void trust_new_team_policy(const Core& core, const Workspace& ws);

}  // namespace rz
