// Building, checking, signing and publishing the role policy, and the
// policy in force that a team workspace is held to.
#include "core/team/policy.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "base/lang.h"
#include "base/text.h"
#include "core/account/cloud.h"
#include "core/runtime/core.h"
#include "core/runtime/events.h"
#include "core/runtime/kv.h"
#include "core/team/cloud.h"
#include "core/team/keys.h"
#include "core/team/signer.h"
#include "core/workspace/scope.h"
#include "core/workspace/store.h"
#include "seal/attest.h"
#include "seal/primitives.h"
#include "seal/signer.h"

namespace rz {
namespace {

std::string srv_key(std::string_view ws) { return "policysrv:" + std::string(ws); }
std::string trusted_key(std::string_view ws) { return "policy:" + std::string(ws); }
std::string alert_key(std::string_view ws) { return "policyalert:" + std::string(ws); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::optional<PolicyRole> read_policy_role(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto builtin = value.find("builtin");
  auto exp = value.find("export");
  auto access = value.find("access");
  if (builtin == value.end() || !builtin->is_boolean() || exp == value.end() ||
      !exp->is_boolean() || access == value.end() || !access->is_object())
    return std::nullopt;
  PolicyRole role;
  role.builtin = builtin->get<bool>();
  role.export_right = exp->get<bool>();
  for (const auto& [env, level] : access->items()) {
    if (!level.is_string()) return std::nullopt;
    const Access a = parse_access(level.get_ref<const std::string&>());
    if (a != Access::none) role.access.insert_or_assign(env, a);
  }
  return role;
}

std::optional<EnvSafety> read_env_safety(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto prot = value.find("protected");
  auto tls = value.find("requireTls");
  auto ai = value.find("aiPolicy");
  if (prot == value.end() || !prot->is_boolean() || tls == value.end() || !tls->is_boolean() ||
      ai == value.end() || !ai->is_string())
    return std::nullopt;
  return EnvSafety{prot->get<bool>(), tls->get<bool>(), ai->get<std::string>()};
}

Json trusted_json(const Trusted& t) {
  Json j = Json::object();
  j["epoch"] = t.epoch;
  j["doc"] = policy_doc_json(t.doc);
  return j;
}

std::optional<std::int64_t> signed_epoch(const Signed& s) {
  if (s.epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return static_cast<std::int64_t>(s.epoch);
}

}  // namespace

Access parse_access(std::string_view text) {
  if (text == "read") return Access::read;
  if (text == "write") return Access::write;
  return Access::none;
}

const PolicyRole* PolicyDoc::role_of(std::string_view member_id) const {
  auto m = members.find(std::string(member_id));
  if (m == members.end()) return nullptr;
  auto r = roles.find(m->second);
  return r == roles.end() ? nullptr : &r->second;
}

Access PolicyDoc::env_access(std::string_view member_id, std::string_view env_id) const {
  const PolicyRole* role = role_of(member_id);
  if (!role) return Access::none;
  if (role->builtin) return Access::write;
  auto it = role->access.find(std::string(env_id));
  return it == role->access.end() ? Access::none : it->second;
}

PolicyRole policy_role_of(bool builtin, bool export_right,
                          const std::map<std::string, Access>& access) {
  PolicyRole r;
  r.builtin = builtin;
  r.export_right = builtin || export_right;
  if (!builtin) {
    for (const auto& [env, level] : access)
      if (level != Access::none) r.access.emplace(env, level);
  }
  return r;
}

EnvSafety env_safety_of(const EnvRec& env) {
  return EnvSafety{env.is_protected, env.require_tls, env.ai_policy};
}

EnvSafety unsigned_env_safety() { return EnvSafety{true, true, "off"}; }

PolicyDoc policy_doc_of(const Workspace& ws) {
  PolicyDoc doc;
  for (const auto& role : ws.roles)
    doc.roles.insert_or_assign(role.id,
                               policy_role_of(role.builtin, role.export_right, role.access));
  for (const auto& member : ws.members) doc.members.insert_or_assign(member.id, member.role_id);
  doc.settings = ws.settings;
  for (const auto& env : ws.envs) doc.envs.insert_or_assign(env.id, env_safety_of(env));
  return doc;
}

Json policy_doc_json(const PolicyDoc& doc) {
  Json roles = Json::object();
  for (const auto& [id, role] : doc.roles) {
    Json r = Json::object();
    r["builtin"] = role.builtin;
    r["export"] = role.export_right;
    Json access = Json::object();
    for (const auto& [env, level] : role.access) access[env] = std::string(access_text(level));
    r["access"] = std::move(access);
    roles[id] = std::move(r);
  }
  Json members = Json::object();
  for (const auto& [id, role] : doc.members) members[id] = role;
  Json settings = Json::object();
  settings["audit"] = doc.settings.audit;
  settings["retentionDays"] = doc.settings.retention_days;
  settings["maxRows"] = doc.settings.max_rows;
  settings["maxExport"] = doc.settings.max_export;
  Json envs = Json::object();
  for (const auto& [id, env] : doc.envs) {
    Json e = Json::object();
    e["protected"] = env.is_protected;
    e["requireTls"] = env.require_tls;
    e["aiPolicy"] = env.ai_policy;
    envs[id] = std::move(e);
  }
  Json out = Json::object();
  out["roles"] = std::move(roles);
  out["members"] = std::move(members);
  if (doc.signs_safety) {
    out["settings"] = std::move(settings);
    out["envs"] = std::move(envs);
  }
  return out;
}

std::string policy_doc_text(const PolicyDoc& doc) { return to_text(policy_doc_json(doc)); }

namespace {

constexpr std::string_view kSigMember = ",\"sig\":\"";

}  // namespace

std::string signed_policy_text(const PolicyDoc& doc, const Json& vouched,
                               const seal::Signer& signer, std::string_view ws_id,
                               std::int64_t epoch) {
  Json j = policy_doc_json(doc);
  if (vouched.is_object() && !vouched.empty()) j["vouched"] = vouched;
  std::string text = to_text(j);
  const std::string sig = seal::sign_message(
      signer, seal::policy_message(ws_id, static_cast<std::uint64_t>(epoch), bytes_of(text)));
  text.pop_back();
  text.append(kSigMember).append(sig).append("\"}");
  return text;
}

std::optional<std::pair<std::string, std::string>> split_policy_signature(std::string_view text) {
  if (!text.ends_with("\"}")) return std::nullopt;
  const auto at = text.rfind(kSigMember);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t from = at + kSigMember.size();
  if (from > text.size() - 2) return std::nullopt;
  std::string sig(text.substr(from, text.size() - 2 - from));
  if (sig.find('"') != std::string::npos || sig.find('\\') != std::string::npos)
    return std::nullopt;
  std::string rest(text.substr(0, at));
  rest.push_back('}');
  return std::make_pair(std::move(rest), std::move(sig));
}

Json vouched_in_policy_text(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return Json::object();
  auto it = parsed->find("vouched");
  if (it == parsed->end() || !it->is_object()) return Json::object();
  return *it;
}

std::string policy_digest(const PolicyDoc& doc) {
  const std::string text = policy_doc_text(doc);
  return hex_lower(seal::sha256(bytes_of(text)));
}

std::optional<PolicyDoc> read_policy_doc(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  // A document of the earlier form covers roles and members alone; one
  // that holds only one of the settings and the environments reads as
  // none.
  auto roles = value.find("roles");
  auto members = value.find("members");
  auto settings = value.find("settings");
  auto envs = value.find("envs");
  if (roles == value.end() || !roles->is_object() || members == value.end() ||
      !members->is_object())
    return std::nullopt;
  PolicyDoc doc;
  if (settings == value.end() && envs == value.end()) {
    doc.signs_safety = false;
  } else if (settings == value.end() || !settings->is_object() || envs == value.end() ||
             !envs->is_object()) {
    return std::nullopt;
  }
  for (const auto& [id, role] : roles->items()) {
    auto r = read_policy_role(role);
    if (!r) return std::nullopt;
    doc.roles.insert_or_assign(id, std::move(*r));
  }
  for (const auto& [id, role] : members->items()) {
    if (!role.is_string()) return std::nullopt;
    doc.members.insert_or_assign(id, role.get<std::string>());
  }
  if (!doc.signs_safety) return doc;
  auto team_settings = read_team_settings(*settings);
  if (!team_settings) return std::nullopt;
  doc.settings = *team_settings;
  for (const auto& [id, env] : envs->items()) {
    auto safety = read_env_safety(env);
    if (!safety) return std::nullopt;
    doc.envs.insert_or_assign(id, std::move(*safety));
  }
  return doc;
}

std::vector<Escalation> policy_escalations(const PolicyDoc& doc, const PolicyDoc& reference) {
  std::vector<Escalation> out;
  for (const auto& [member, role_id] : doc.members) {
    auto role_it = doc.roles.find(role_id);
    if (role_it == doc.roles.end()) continue;
    const PolicyRole& role = role_it->second;
    const PolicyRole* ref = reference.role_of(member);
    Escalation e;
    e.member_id = member;
    e.becomes_admin = role.builtin && (!ref || !ref->builtin);
    e.gains_export = role.export_right && !e.becomes_admin && (!ref || !ref->export_right);
    if (!role.builtin) {
      for (const auto& [env, level] : role.access) {
        const Access from = reference.env_access(member, env);
        if (from < level) e.envs.push_back(EnvEscalation{env, from, level});
      }
    }
    if (e.becomes_admin || e.gains_export || !e.envs.empty()) out.push_back(std::move(e));
  }
  return out;
}

std::vector<SafetyChange> safety_changes(const PolicyDoc& doc, const PolicyDoc& reference) {
  std::vector<SafetyChange> out;
  auto differs = [&out](std::string_view env, const char* setting, const Json& held,
                        const Json& now) {
    if (held != now) out.push_back(SafetyChange{std::string(env), setting, held, now});
  };
  const TeamSettings& a = reference.settings;
  const TeamSettings& b = doc.settings;
  differs("", "audit", a.audit, b.audit);
  differs("", "retentionDays", a.retention_days, b.retention_days);
  differs("", "maxRows", a.max_rows, b.max_rows);
  differs("", "maxExport", a.max_export, b.max_export);
  for (const auto& [id, env] : doc.envs) {
    auto ref = reference.envs.find(id);
    const bool held = ref != reference.envs.end();
    auto value = [held](auto v) { return held ? Json(v) : Json(nullptr); };
    differs(id, "protected", value(held && ref->second.is_protected), env.is_protected);
    differs(id, "requireTls", value(held && ref->second.require_tls), env.require_tls);
    differs(id, "aiPolicy", held ? Json(ref->second.ai_policy) : Json(nullptr), env.ai_policy);
  }
  for (const auto& [id, ref] : reference.envs) {
    if (doc.envs.contains(id)) continue;
    out.push_back(SafetyChange{id, "protected", ref.is_protected, nullptr});
    out.push_back(SafetyChange{id, "requireTls", ref.require_tls, nullptr});
    out.push_back(SafetyChange{id, "aiPolicy", ref.ai_policy, nullptr});
  }
  std::stable_sort(out.begin(), out.end(), [](const SafetyChange& a, const SafetyChange& b) {
    return a.env_id < b.env_id;
  });
  return out;
}

std::vector<SafetyChange> object_place_changes(const Workspace& ws) {
  std::vector<SafetyChange> out;
  for (const auto& obj : ws.objects) {
    if (!obj.sealed_in) continue;
    out.push_back(SafetyChange{obj.env_id, "envId", *obj.sealed_in, obj.env_id, obj.id});
  }
  std::sort(out.begin(), out.end(),
            [](const SafetyChange& a, const SafetyChange& b) { return a.object_id < b.object_id; });
  return out;
}

PolicyReview policy_review(const PolicyDoc& doc, const PolicyDoc& reference) {
  return PolicyReview{policy_escalations(doc, reference), safety_changes(doc, reference)};
}

std::optional<Trusted> load_policy_record(const Core& core, std::string_view ws_id) {
  auto j = kv_get<Json>(*core.store, trusted_key(ws_id));
  if (!j || !j->is_object()) return std::nullopt;
  auto epoch = j->find("epoch");
  auto doc = j->find("doc");
  if (epoch == j->end() || !epoch->is_number_integer() || doc == j->end()) return std::nullopt;
  if (epoch->is_number_unsigned() &&
      epoch->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  auto parsed = read_policy_doc(*doc);
  if (!parsed) return std::nullopt;
  return Trusted{epoch->get<std::int64_t>(), std::move(*parsed)};
}

void store_trusted_policy(const Core& core, std::string_view ws_id, const Trusted& trusted) {
  (void)kv_put_json(*core.store, trusted_key(ws_id), trusted_json(trusted));
}

void store_policy_if_some(const Core& core, std::string_view ws_id,
                          const std::optional<Trusted>& trusted) {
  if (trusted) store_trusted_policy(core, ws_id, *trusted);
}

std::optional<Trusted> policy_add_member(const Core& core, std::string_view ws_id,
                                         std::string_view member_id, std::string_view role_id) {
  auto before = load_policy_record(core, ws_id);
  if (!before) return std::nullopt;
  Trusted after = *before;
  after.doc.members.insert_or_assign(std::string(member_id), std::string(role_id));
  store_trusted_policy(core, ws_id, after);
  return before;
}

std::optional<seal::SecretBytes> load_master_key(const Core& core, std::string_view ws_id) {
  auto epoch = latest_key_epoch(core, ws_id, "", kSlotMaster);
  if (!epoch) return std::nullopt;
  return load_key(core, ws_id, "", kSlotMaster, *epoch);
}

std::optional<seal::SignerPublic> policy_signer_half(const Core& core, std::string_view ws_id) {
  auto current = current_signer(held_signers(core, ws_id));
  if (!current) return std::nullopt;
  return current->key;
}

namespace {

// Whether the copy checks here: its HMAC under the master key held here,
// or its Admin signature under `half`.
bool copy_checks(const Core& core, std::string_view ws_id, const Signed& copy, std::int64_t epoch,
                 const std::optional<seal::SignerPublic>& half) {
  if (auto master = load_master_key(core, ws_id)) {
    if (seal::verify_mac_tag(
            seal::derive_policy_mac(master->fixed<32>()),
            seal::policy_message(ws_id, static_cast<std::uint64_t>(epoch), bytes_of(copy.doc)),
            copy.mac))
      return true;
  }
  if (!half) return false;
  auto parts = split_policy_signature(copy.doc);
  return parts &&
         seal::verify_message(
             *half,
             seal::policy_message(ws_id, static_cast<std::uint64_t>(epoch), bytes_of(parts->first)),
             parts->second);
}

}  // namespace

std::optional<Trusted> verified_server_copy(const Core& core, std::string_view ws_id,
                                            const std::optional<seal::SignerPublic>& half,
                                            std::optional<std::int64_t> not_below) {
  const std::optional<Signed> copy = kv_get<Signed>(*core.store, srv_key(ws_id));
  if (!copy) return std::nullopt;
  const auto epoch = signed_epoch(*copy);
  if (!epoch || *epoch <= 0 || (not_below && *epoch < *not_below)) return std::nullopt;
  if (!copy_checks(core, ws_id, *copy, *epoch, half)) return std::nullopt;
  auto parsed_json = parse_json(copy->doc);
  auto parsed = parsed_json ? read_policy_doc(*parsed_json) : std::nullopt;
  if (!parsed) return std::nullopt;
  // A copy of the earlier form (an Admin's computer of the earlier version
  // signed it) speaks for roles and members alone: the team settings and
  // the protection stay what the trusted record signed.
  if (!parsed->signs_safety) {
    if (auto trusted = load_policy_record(core, ws_id); trusted && trusted->doc.signs_safety) {
      parsed->signs_safety = true;
      parsed->settings = trusted->doc.settings;
      parsed->envs = trusted->doc.envs;
    }
  }
  return Trusted{*epoch, std::move(*parsed)};
}

namespace {

// The policy in force and whether it came from a copy newer than the
// trusted record.
std::pair<std::optional<Trusted>, bool> in_force(const Core& core, std::string_view ws_id) {
  std::optional<Trusted> trusted = load_policy_record(core, ws_id);
  const auto half = policy_signer_half(core, ws_id);
  if (half || load_master_key(core, ws_id)) {
    const std::optional<std::int64_t> held =
        trusted ? std::optional<std::int64_t>(trusted->epoch) : std::nullopt;
    if (auto copy = verified_server_copy(core, ws_id, half, held);
        copy && (!trusted || copy->epoch > trusted->epoch))
      return {std::move(copy), true};
  }
  return {std::move(trusted), false};
}

}  // namespace

bool newer_copy_unverified(const Core& core, std::string_view ws_id) {
  const std::optional<Signed> copy = kv_get<Signed>(*core.store, srv_key(ws_id));
  if (!copy) return false;
  const auto epoch = signed_epoch(*copy);
  if (!epoch || *epoch <= 0) return false;
  const auto trusted = load_policy_record(core, ws_id);
  if (trusted && *epoch <= trusted->epoch) return false;
  return !verified_server_copy(core, ws_id, policy_signer_half(core, ws_id), std::nullopt);
}

namespace {

// The policy in force as last worked out for a workspace, and the store's
// counts of writes to the tables it rests on (the key-value rows that hold
// the trusted record and the server's copy, the keys that hold the master
// key and the Admin halves) when it was. The vault key that opens the keys
// stays the same while the program runs.
struct PolicyBasis {
  std::string ws_id;
  std::uint64_t kv_writes = 0;
  std::uint64_t key_writes = 0;
  bool operator==(const PolicyBasis&) const = default;
};

// The policy a workspace's stored rows state, and the store's counts of
// writes to the tables it is read from (the workspace's row and its
// environments) when it was read.
struct DocumentBasis {
  std::string ws_id;
  std::uint64_t row_writes = 0;
  std::uint64_t env_writes = 0;
  bool operator==(const DocumentBasis&) const = default;
};

struct KeptPolicy : SubsystemState {
  std::mutex lock;
  // A few workspaces at most are asked for in turn.
  std::vector<std::pair<PolicyBasis, std::shared_ptr<const std::optional<Trusted>>>> kept;
  std::vector<std::pair<DocumentBasis, std::shared_ptr<const PolicyDoc>>> documents;
  // The bases under which no copy newer than the trusted record checked:
  // nothing to adopt while one of them holds.
  std::vector<PolicyBasis> settled;
};

constexpr std::size_t kKeptPolicies = 8;

// The policy in force, verified again only when what it rests on was
// written since it last was.
std::shared_ptr<const std::optional<Trusted>> held_policy(const Core& core,
                                                          std::string_view ws_id) {
  auto* kept = dynamic_cast<KeptPolicy*>(core.policy_in_force.get());
  if (!kept) return std::make_shared<const std::optional<Trusted>>(in_force(core, ws_id).first);
  // The counts are read before the policy, so that a write made while it
  // is worked out leaves it kept under counts that no longer hold.
  PolicyBasis basis{std::string(ws_id), core.store->table_writes("kv"),
                    core.store->table_writes("keys")};
  {
    std::lock_guard l(kept->lock);
    for (const auto& [b, held] : kept->kept)
      if (b == basis) return held;
  }
  auto held = std::make_shared<const std::optional<Trusted>>(in_force(core, ws_id).first);
  std::lock_guard l(kept->lock);
  std::erase_if(kept->kept, [&](const auto& e) { return e.first.ws_id == basis.ws_id; });
  if (kept->kept.size() >= kKeptPolicies) kept->kept.erase(kept->kept.begin());
  kept->kept.emplace_back(std::move(basis), held);
  return held;
}

}  // namespace

std::shared_ptr<SubsystemState> make_kept_policy_state() { return std::make_shared<KeptPolicy>(); }

std::optional<Trusted> policy_in_force(const Core& core, std::string_view ws_id) {
  return *held_policy(core, ws_id);
}

void keep_earlier_policy(const Core& core, std::string_view ws_id) {
  // Only the earlier version wrote the senders it remembered; this one
  // drops them once it takes keys, after this step.
  if (!kv_get<Json>(*core.store, "keysenders:" + std::string(ws_id))) return;
  if (load_policy_record(core, ws_id)) return;
  std::optional<Trusted> kept;
  if (auto copy = kv_get<Signed>(*core.store, srv_key(ws_id))) {
    auto parsed = parse_json(copy->doc);
    auto doc = parsed ? read_policy_doc(*parsed) : std::nullopt;
    auto epoch = signed_epoch(*copy);
    if (doc && epoch) kept = Trusted{*epoch, std::move(*doc)};
  }
  if (!kept) {
    auto doc = document_policy(core, ws_id);
    if (!doc) return;
    kept = Trusted{0, std::move(*doc)};
  }
  // Roles and members only: no protection is taken on the cloud's word.
  kept->doc.signs_safety = false;
  kept->doc.settings = TeamSettings{};
  kept->doc.envs.clear();
  store_trusted_policy(core, ws_id, *kept);
}

void adopt_signed_policy(const Core& core, std::string_view ws_id) {
  auto* kept = dynamic_cast<KeptPolicy*>(core.policy_in_force.get());
  // The counts before the check: a write while it runs leaves its outcome
  // kept under counts that no longer hold.
  PolicyBasis basis{std::string(ws_id), core.store->table_writes("kv"),
                    core.store->table_writes("keys")};
  if (kept) {
    std::lock_guard l(kept->lock);
    if (std::find(kept->settled.begin(), kept->settled.end(), basis) != kept->settled.end()) return;
  }
  auto [held, newer] = in_force(core, ws_id);
  if (held && newer) {
    // Storing it writes the trusted record, which moves the basis.
    store_trusted_policy(core, ws_id, *held);
    return;
  }
  if (!kept) return;
  auto in_force_now = std::make_shared<const std::optional<Trusted>>(std::move(held));
  std::lock_guard l(kept->lock);
  std::erase_if(kept->settled, [&](const PolicyBasis& b) { return b.ws_id == basis.ws_id; });
  if (kept->settled.size() >= kKeptPolicies) kept->settled.erase(kept->settled.begin());
  kept->settled.push_back(basis);
  // What is in force under the same counts is what was just worked out.
  std::erase_if(kept->kept, [&](const auto& e) { return e.first.ws_id == basis.ws_id; });
  if (kept->kept.size() >= kKeptPolicies) kept->kept.erase(kept->kept.begin());
  kept->kept.emplace_back(std::move(basis), std::move(in_force_now));
}

TrustedRole trusted_role_of(const Core& core, const Workspace& ws) {
  TrustedRole out;
  const auto kept = held_policy(core, ws.id);
  const std::optional<Trusted>& held = *kept;
  if (!held) return out;
  if (const PolicyRole* role = held->doc.role_of(ws.me.member_id)) {
    out.builtin = role->builtin;
    out.access = role->access;
  }
  return out;
}

void hold_policy_in_force(const Core& core, Workspace& ws) {
  if (!ws.team) return;
  const auto kept = held_policy(core, ws.id);
  const std::optional<Trusted>& held = *kept;
  const PolicyDoc nothing;
  const PolicyDoc& policy = held ? held->doc : nothing;
  auto role_id_of = [&policy](const std::string& member_id) {
    auto it = policy.members.find(member_id);
    return it == policy.members.end() ? std::string() : it->second;
  };
  const PolicyRole* mine = policy.role_of(ws.me.member_id);
  ws.me.is_admin = mine && mine->builtin;
  ws.me.role_id = role_id_of(ws.me.member_id);
  for (auto& role : ws.roles) {
    auto it = policy.roles.find(role.id);
    const PolicyRole signed_role = it == policy.roles.end() ? PolicyRole{} : it->second;
    role.builtin = signed_role.builtin;
    role.export_right = signed_role.export_right;
    role.access = signed_role.access;
  }
  for (auto& member : ws.members) member.role_id = role_id_of(member.id);
  // With nothing in force the member reaches no environment, so the
  // document's settings and protection stand only as what it says. A
  // policy of the earlier form signs no protection: every environment is
  // held to the strictest, and the team settings stay the document's.
  if (!held) return;
  if (policy.signs_safety) ws.settings = policy.settings;
  for (auto& env : ws.envs) {
    auto it = policy.envs.find(env.id);
    const EnvSafety safety = it == policy.envs.end() ? unsigned_env_safety() : it->second;
    env.is_protected = safety.is_protected;
    env.require_tls = safety.require_tls;
    env.ai_policy = safety.ai_policy;
  }
}

namespace {

std::optional<PolicyDoc> read_document_policy(const Core& core, std::string_view ws_id) {
  auto ws = load_workspace_record(core, ws_id);
  if (!ws || !ws->team) return std::nullopt;
  if (!load_workspace_envs(core, *ws)) return std::nullopt;
  return policy_doc_of(*ws);
}

}  // namespace

std::optional<PolicyDoc> document_policy(const Core& core, std::string_view ws_id) {
  auto* kept = dynamic_cast<KeptPolicy*>(core.policy_in_force.get());
  if (!kept) return read_document_policy(core, ws_id);
  // Read again only when the rows it is read from were written since; the
  // counts are taken first, so that a write while it is read leaves it kept
  // under counts that no longer hold.
  DocumentBasis basis{std::string(ws_id), core.store->table_writes("workspaces"),
                      core.store->table_writes("envs")};
  {
    std::lock_guard l(kept->lock);
    for (const auto& [b, doc] : kept->documents)
      if (b == basis) return *doc;
  }
  auto doc = read_document_policy(core, ws_id);
  // A read that found nothing (or failed) is made again next time.
  if (!doc) return doc;
  auto held = std::make_shared<const PolicyDoc>(*doc);
  std::lock_guard l(kept->lock);
  std::erase_if(kept->documents, [&](const auto& e) { return e.first.ws_id == basis.ws_id; });
  if (kept->documents.size() >= kKeptPolicies) kept->documents.erase(kept->documents.begin());
  kept->documents.emplace_back(std::move(basis), std::move(held));
  return doc;
}

void carry_document_policy(const Core& core, const Workspace& record, DocumentWrites before,
                           DocumentWrites after) {
  auto* kept = dynamic_cast<KeptPolicy*>(core.policy_in_force.get());
  if (!kept || !record.team || before.envs != after.envs) return;
  const DocumentBasis from{record.id, before.rows, before.envs};
  std::lock_guard l(kept->lock);
  auto at = std::find_if(kept->documents.begin(), kept->documents.end(),
                         [&](const auto& e) { return e.first == from; });
  if (at == kept->documents.end()) return;
  // The environments' rows are as they were: only their protection is
  // taken from what was kept.
  PolicyDoc doc = policy_doc_of(record);
  doc.envs = at->second->envs;
  *at = {DocumentBasis{record.id, after.rows, after.envs},
         std::make_shared<const PolicyDoc>(std::move(doc))};
}

PolicyCheck check_signed_policy(const Core& core, std::string_view ws_id,
                                const std::optional<seal::SignerPublic>& half,
                                const PolicyDoc& doc) {
  std::optional<Trusted> trusted = load_policy_record(core, ws_id);

  // With neither a signed copy nor a trusted record nothing vouches for the
  // document, so it is measured against an empty policy: any right it grants
  // waits for an Admin's review instead of being signed unseen.
  PolicyDoc reference = trusted ? trusted->doc : PolicyDoc{};

  const std::optional<std::int64_t> held =
      trusted ? std::optional<std::int64_t>(trusted->epoch) : std::nullopt;
  if (auto copy = verified_server_copy(core, ws_id, half, held)) {
    const bool same = copy->doc == doc;
    if (trusted && trusted->epoch >= copy->epoch) {
      if (same) return PolicyVerified{};
    } else {
      trusted = std::move(copy);
      store_trusted_policy(core, ws_id, *trusted);
      if (same) return PolicyVerified{};
      reference = trusted->doc;
    }
  }

  PolicyReview review = policy_review(doc, reference);
  if (review.empty()) return PolicyNoEscalation{};
  return review;
}

namespace {

// The vouches a signed copy carries: every one known here, of the members
// the document names.
Json vouches_to_publish(const Core& core, std::string_view ws_id, const PolicyDoc& doc) {
  return vouches_json(known_vouches(core, ws_id), [&doc](std::string_view member) {
    return doc.members.contains(std::string(member));
  });
}

}  // namespace

Task<Result<Json>> publish_policy(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                  PolicyDoc doc, seal::Signer signer) {
  std::int64_t base = 0;
  if (auto copy = kv_get<Signed>(*core->store, srv_key(ws_id))) {
    if (auto e = signed_epoch(*copy)) base = std::max(base, *e);
  }
  if (auto trusted = load_policy_record(*core, ws_id)) base = std::max(base, trusted->epoch);
  store_trusted_policy(*core, ws_id, Trusted{base, doc});

  auto master = load_master_key(*core, ws_id);
  if (!master) co_return fail(policy_unverified(false));
  const Json vouched = vouches_to_publish(*core, ws_id, doc);
  std::int64_t epoch = base + 1;
  const std::string path = "/v1/workspaces/" + url_encode(ws_id) + "/policy";
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string text = signed_policy_text(doc, vouched, signer, ws_id, epoch);
    const std::string mac = seal::policy_signature(
        master->fixed<32>(), ws_id, static_cast<std::uint64_t>(epoch), bytes_of(text));
    Json body = Json::object();
    body["epoch"] = epoch;
    body["doc"] = text;
    body["mac"] = mac;
    auto answer = co_await cloud->call("PUT", path, std::move(body));
    if (answer) {
      (void)kv_put(*core->store, srv_key(ws_id),
                   Signed{static_cast<std::uint64_t>(epoch), text, mac});
      store_trusted_policy(*core, ws_id, Trusted{epoch, doc});
      co_return std::move(*answer);
    }
    if (!answer.error().is(ErrorCode::conflict)) co_return fail(std::move(answer.error()));
    std::int64_t next = epoch;
    const auto& data = answer.error().data;
    if (data && data->is_object()) {
      auto pe = data->find("policyEpoch");
      if (pe != data->end() && pe->is_number_integer() &&
          !(pe->is_number_unsigned() &&
            pe->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        next = std::max(next, pe->get<std::int64_t>());
    }
    epoch = next + 1;
  }
  co_return fail(
      RpcError::make(ErrorCode::conflict, tr("团队的角色一直在变，请稍后再试",
                                             "The team's roles keep changing; try again in a "
                                             "moment")));
}

Task<void> publish_trusted_policy(CorePtr core, std::shared_ptr<TeamCloud> cloud,
                                  std::string ws_id) {
  std::optional<seal::Signer> signer = own_signer(*core, ws_id);
  std::optional<Trusted> trusted = load_policy_record(*core, ws_id);
  if (!signer || !trusted) co_return;
  auto published =
      co_await publish_policy(core, cloud, ws_id, std::move(trusted->doc), std::move(*signer));
  log_if_failed(published, "publishing the Admin's own change of the team's policy");
}

void update_policy_alert(const Core& core, const Ctx& ctx, std::string_view ws_id,
                         const PolicyDoc& doc, bool review) {
  const auto stored = kv_get<std::string>(*core.store, alert_key(ws_id));
  if (review) {
    const std::string digest = policy_digest(doc);
    if (stored == digest) return;
    (void)kv_put(*core.store, alert_key(ws_id), digest);
  } else {
    if (!stored) return;
    (void)kv_delete(*core.store, alert_key(ws_id));
  }
  Json payload = Json::object();
  payload["workspaceId"] = std::string(ws_id);
  payload["review"] = review;
  emit_event(core, ctx, "policy", std::move(payload));
}

Task<std::optional<PolicyDoc>> verify_team_policy(CorePtr core, Ctx ctx,
                                                  std::shared_ptr<TeamCloud> cloud,
                                                  std::string ws_id, Workspace ws) {
  if (!ws.team || ws.id != ws_id) co_return std::nullopt;
  // What the cloud's document says, as stored; the workspace held in the
  // cache already shows the policy in force.
  const std::optional<PolicyDoc> document = document_policy(*core, ws_id);
  if (!document) co_return std::nullopt;
  const PolicyDoc& doc = *document;
  // An object the document put elsewhere than its parts were sealed in
  // keeps the review open whatever the policy says. Looked for only where
  // the review is set, as it walks every object.
  auto moved = [&] {
    auto handle = workspace_handle(core->spaces, ws_id);
    if (!handle) return false;
    WorkspaceRead cached(std::move(handle));
    return std::any_of(cached->objects.begin(), cached->objects.end(),
                       [](const WorkspaceObject& o) { return o.sealed_in.has_value(); });
  };

  std::optional<seal::Signer> signer = own_signer(*core, ws_id);
  if (!signer) {
    adopt_signed_policy(*core, ws_id);
    auto held = policy_in_force(*core, ws_id);
    if (!held) co_return std::nullopt;
    update_policy_alert(*core, ctx, ws_id, doc, !policy_review(doc, held->doc).empty() || moved());
    co_return std::move(held->doc);
  }

  auto half = policy_signer_half(*core, ws_id);
  PolicyCheck check = check_signed_policy(*core, ws_id, half, doc);
  if (std::holds_alternative<PolicyVerified>(check)) {
    // Vouches made here since the copy was signed go out with a new one.
    if (!own_vouches_published(*core, ws_id)) {
      auto turn = co_await core->trusted_policy_turn(ws_id);
      (void)co_await publish_policy(core, cloud, ws_id, doc, std::move(*signer));
    }
    update_policy_alert(*core, ctx, ws_id, doc, moved());
    co_return doc;
  }
  if (std::holds_alternative<PolicyNoEscalation>(check)) {
    // A failed publication leaves the document in force all the same: it
    // grants nothing beyond what was already trusted and changes no safety
    // setting. It writes the trusted record, so it waits for any role
    // change of the workspace in flight. A newer copy on the server that
    // merely does not check here is not written over: another Admin's
    // computer may hold what this one cannot check yet.
    if (!newer_copy_unverified(*core, ws_id)) {
      auto turn = co_await core->trusted_policy_turn(ws_id);
      (void)co_await publish_policy(core, cloud, ws_id, doc, std::move(*signer));
    }
    update_policy_alert(*core, ctx, ws_id, doc, moved());
    co_return doc;
  }
  update_policy_alert(*core, ctx, ws_id, doc, true);
  auto trusted = load_policy_record(*core, ws_id);
  if (!trusted) co_return std::nullopt;
  co_return std::move(trusted->doc);
}

RpcError policy_unverified(bool holds_admin_key) {
  if (!holds_admin_key) {
    return RpcError::make(ErrorCode::policy_unverified,
                          tr("这台电脑还不能确认团队的角色和权限：它在等一位 Admin 签过的策略",
                             "This computer can't verify the team's roles yet: it waits for a "
                             "policy an Admin signed"));
  }
  return RpcError::make(ErrorCode::policy_unverified,
                        tr("这台电脑还不能确认团队的角色和权限：请先在「成员」里核对并确认",
                           "This computer can't verify the team's roles yet: review and confirm "
                           "them in Members first"));
}

Task<Result<PolicyDoc>> require_verified_policy(CorePtr core, Ctx ctx,
                                                std::shared_ptr<TeamCloud> cloud,
                                                std::string ws_id) {
  Workspace ws = workspace_record_copy(core->spaces, ws_id);
  auto doc = co_await verify_team_policy(core, ctx, cloud, ws_id, std::move(ws));
  if (!doc) co_return fail(policy_unverified(load_master_key(*core, ws_id).has_value()));
  co_return std::move(*doc);
}

void trust_new_team_policy(const Core& core, const Workspace& ws) {
  PolicyDoc doc;
  doc.roles.insert_or_assign(ws.me.role_id, policy_role_of(true, true, {}));
  doc.members.insert_or_assign(ws.me.member_id, ws.me.role_id);
  doc.settings = ws.settings;
  for (const auto& env : ws.envs) doc.envs.insert_or_assign(env.id, env_safety_of(env));
  store_trusted_policy(core, ws.id, Trusted{0, std::move(doc)});
}

}  // namespace rz
