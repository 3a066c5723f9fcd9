// The signed role policy of a team workspace.
//
// The roles and members of a team arrive from the cloud, so the cloud alone
// could raise someone's rights. An Admin's computer therefore signs the
// policy (a MAC under a key derived from the team's master key), publishes
// the signed copy, and checks every policy the cloud hands it against a
// signed copy or against the policy this computer confirmed earlier. When
// the team document grants more than anything signed or confirmed, the last
// trusted policy stays in force and a review alert is raised.
//
// Records in the key-value table, each keyed by a prefix and the workspace
// id: "policysrv:" the server's signed copy (`Signed`), "policy:" the
// trusted policy ({"epoch","doc"}), "policyalert:" the digest awaiting
// review. Reads of them that fail count as absent; failed writes are
// dropped.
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

namespace rz {

class TeamCloud;

struct PolicyRole {
  bool builtin = false;
  bool export_right = false;
  // Only read and write entries; none is never listed.
  std::map<std::string, Access> access;
  bool operator==(const PolicyRole&) const = default;
};

struct PolicyDoc {
  std::map<std::string, PolicyRole> roles;
  std::map<std::string, std::string> members;  // member id -> role id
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
PolicyDoc policy_doc_of(const Workspace& ws);
// The compact text the MAC covers: {"roles":{id:{"builtin","export",
// "access"}},"members":{id:role}} with every map in key order.
std::string policy_doc_text(const PolicyDoc& doc);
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

struct PolicyVerified {};
struct PolicyNoEscalation {};
using PolicyCheck = std::variant<PolicyVerified, PolicyNoEscalation, std::vector<Escalation>>;

// The member's escalations of `doc` against `reference`, ascending member id.
std::vector<Escalation> policy_escalations(const PolicyDoc& doc, const PolicyDoc& reference);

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

// The server's signed copy when it verifies under the master key, reads as
// a document and is at an epoch above zero and not below `not_below`.
std::optional<Trusted> verified_server_copy(const Core& core, std::string_view ws_id,
                                            const seal::SecretBytes& master_key,
                                            std::optional<std::int64_t> not_below);

// The role this computer's member holds under the policy this computer
// trusts, from the store alone: the trusted record, or a newer signed copy
// that the master key held here verifies. A computer holding the master key
// with neither trusts nothing yet (a role that gives nothing). A computer
// without the master key cannot verify anything and acts on the
// workspace's own policy, as the gate does for members who are not Admins;
// the member's built-in role counts there, never the cloud's bare Admin
// flag. The boot installs it as the workspaces' trusted-role reader.
TrustedRole trusted_role_of(const Core& core, const Workspace& ws);

// Checks the workspace's document against the server copy and the trusted
// record. Without either, the document is compared with an empty policy, so
// anything that grants a right is held for review rather than signed.
PolicyCheck check_signed_policy(const Core& core, std::string_view ws_id,
                                const seal::SecretBytes& master_key, const PolicyDoc& doc);

// Signs and publishes the document at one more than the highest epoch known
// here, retrying at once on the cloud's conflict (up to three attempts).
Task<Result<Json>> publish_policy(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                  PolicyDoc doc, seal::SecretBytes master_key);

// Raises (with a list) or clears (without) the review alert; emits "policy"
// {workspaceId, review} only when the alert changes.
void update_policy_alert(const Core& core, const Ctx& ctx, std::string_view ws_id,
                         const PolicyDoc& doc, const std::vector<Escalation>* escalations);

// The policy this computer may act on for the workspace, or none.
Task<std::optional<PolicyDoc>> verify_team_policy(CorePtr core, Ctx ctx,
                                                  std::shared_ptr<TeamCloud> cloud,
                                                  std::string ws_id, Workspace ws);

// The gate before every step that hands out keys or rights. Members who are
// not Admins pass with the workspace's own policy; an Admin's computer must
// verify it, else policy_unverified.
Task<Result<PolicyDoc>> require_verified_policy(CorePtr core, Ctx ctx,
                                                std::shared_ptr<TeamCloud> cloud,
                                                std::string ws_id);

// The policy_unverified refusal.
RpcError policy_unverified();

}  // namespace rz
