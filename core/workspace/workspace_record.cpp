// The team records' JSON forms, the workspace document and the default
// personal workspace.
#include "core/workspace/workspace_record.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/record_fields.h"
#include "core/runtime/env_rows.h"

namespace rz {

// Turns a workspace's records into JSON and back through one field table per record, and lays a
// stored document over a record that already holds defaults. Reading goes from text to
// DocumentParts and from there into the Workspace; writing goes from the Workspace to text. Both
// ways pass through a small process-wide cache with its own lock, so a document met again while
// its entry is kept is neither parsed nor written anew. A personal workspace takes only its name
// from the document; a team one has all its document parts replaced, and a part that cannot be
// read falls back to its empty or default value.
Workspace Workspace::default_personal() {
  Workspace ws;
  ws.id = "personal";
  ws.name = "个人";
  // Me's defaults name the role "admin", so the role pushed below must keep exactly that id for
  // the member to have a role.
  ws.me = Me{};
  RoleRec admin;
  admin.id = "admin";
  admin.name = "Admin";
  admin.builtin = true;
  admin.export_right = true;
  ws.roles.push_back(std::move(admin));
  return ws;
}

Workspace Workspace::team_stand_in(std::string id) {
  Workspace ws = default_personal();
  ws.id = std::move(id);
  ws.team = true;
  ws.name.clear();
  // Me::empty() and not Me{}, whose defaults carry the admin right.
  ws.me = Me::empty();
  ws.roles.clear();
  return ws;
}

// The colon counts: "personal:" alone passes, "personals" does not.
bool is_personal_id(std::string_view id) { return id == "personal" || id.starts_with("personal:"); }

std::string_view access_text(Access a) {
  switch (a) {
    case Access::read:
      return "read";
    case Access::write:
      return "write";
    case Access::none:
      // Leaves the switch for the shared return, so a value outside the three named ones also
      // reads as "none", the least access.
      break;
  }
  return "none";
}

namespace {

// The match is exact, case included: "Read" gives nullopt, which read_access turns into its error.
std::optional<Access> access_named(std::string_view text) {
  if (text == "none") return Access::none;
  if (text == "read") return Access::read;
  if (text == "write") return Access::write;
  return std::nullopt;
}

// One unreadable value refuses the whole map: {"e1": "read", "e2": "all"} gives an error, not e1
// alone.
Result<std::map<std::string, Access>> read_access_map(const Json& value) {
  if (!value.is_object()) return fail(invalid_data_error("expected a map of access values"));
  std::map<std::string, Access> out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    auto a = read_access(it.value());
    if (!a) return fail(std::move(a.error()));
    out[it.key()] = *a;
  }
  return out;
}

}  // namespace

Result<Access> read_access(const Json& value) {
  // Both "read" and {"read": null} give Access::read, while {"read": 1} and an object with two
  // keys fall through to the error. The size is checked before begin() is used, because an empty
  // object has no first entry.
  if (value.is_string()) {
    if (auto a = access_named(value.get<std::string>())) return *a;
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    if (auto a = access_named(value.begin().key())) return *a;
  }
  return fail(invalid_data_error("unknown variant, expected one of `none`, `read`, `write`"));
}

namespace {

// Only the outer shape is checked. The values pass through as they came, so whoever uses them has
// to check each one.
Result<Json> read_json_map(const Json& value) {
  if (!value.is_object()) return fail(invalid_data_error("expected a map"));
  return value;
}

Result<std::vector<DeviceRec>> read_devices(const Json& value) {
  return read_list<DeviceRec>(value, read_device);
}

Json devices_json(const std::vector<DeviceRec>& devices) {
  // Starts as an array so that no devices gives [] and not null.
  Json j = Json::array();
  for (const auto& d : devices) j.push_back(device_json(d));
  return j;
}

// A row ties a member to its key for reading and writing alike. A new member of Me, RoleRec,
// DeviceRec or MemberRec needs a row in its table and also a term in the comparison under
// same_document; without that term a changed value would get the older text from the cache.
constexpr Field<Me> kMeFields[] = {
    field<&Me::member_id>("memberId"), field<&Me::role_id>("roleId"),
    field<&Me::is_admin>("isAdmin"),   field<&Me::email>("email"),
    field<&Me::user_id>("userId"),
};
constexpr RecordForm<Me> kMeForm{"struct Me", kMeFields};

constexpr Field<RoleRec> kRoleFields[] = {
    field<&RoleRec::id>("id"),
    field<&RoleRec::name>("name"),
    field<&RoleRec::builtin>("builtin", false),
    field<&RoleRec::export_right>("export", false),
    nested<&RoleRec::access, read_access_map, access_json>("access"),
    field<&RoleRec::version>("version", 0),
};
constexpr RecordForm<RoleRec> kRoleForm{"struct RoleRec", kRoleFields};

constexpr Field<DeviceRec> kDeviceFields[] = {
    field<&DeviceRec::id>("id"),
    field<&DeviceRec::public_key>("publicKey"),
    field<&DeviceRec::label>("label"),
    field<&DeviceRec::attest>("attest"),
    field<&DeviceRec::attest_epoch>("attestEpoch"),
};
constexpr RecordForm<DeviceRec> kDeviceForm{"struct DeviceRec", kDeviceFields};

constexpr Field<MemberRec> kMemberFields[] = {
    field<&MemberRec::id>("id"),
    field<&MemberRec::user_id>("userId"),
    field<&MemberRec::email>("email"),
    field<&MemberRec::name>("name"),
    field<&MemberRec::role_id>("roleId"),
    field<&MemberRec::status>("status"),
    nested<&MemberRec::devices, read_devices, devices_json>("devices"),
    field<&MemberRec::last_seen_at>("lastSeenAt"),
    field<&MemberRec::pairing>("pairing"),
};
constexpr RecordForm<MemberRec> kMemberForm{"struct MemberRec", kMemberFields};

constexpr Field<TeamSettings> kSettingsFields[] = {
    field<&TeamSettings::audit>("audit"),
    field<&TeamSettings::retention_days>("retentionDays"),
    field<&TeamSettings::max_rows>("maxRows"),
    field<&TeamSettings::max_export>("maxExport"),
};
constexpr RecordForm<TeamSettings> kSettingsForm{"struct TeamSettings", kSettingsFields};

constexpr Field<ObjMeta> kObjMetaFields[] = {
    field<&ObjMeta::owner>("owner"),
    field<&ObjMeta::parent>("parent"),
    field<&ObjMeta::share>("share"),
    field<&ObjMeta::share_all>("shareAll"),
    nested<&ObjMeta::shares, read_json_map>("shares"),
    field<&ObjMeta::transfer_from>("transferFrom"),
};
constexpr RecordForm<ObjMeta> kObjMetaForm{"struct ObjMeta", kObjMetaFields};

}  // namespace

Result<Me> read_me(const Json& value) { return kMeForm.read(value); }
Result<RoleRec> read_role(const Json& value) { return kRoleForm.read(value); }
Result<DeviceRec> read_device(const Json& value) { return kDeviceForm.read(value); }
Result<MemberRec> read_member(const Json& value) { return kMemberForm.read(value); }
Result<TeamSettings> read_team_settings(const Json& value) { return kSettingsForm.read(value); }
Result<ObjMeta> read_obj_meta(const Json& value) { return kObjMetaForm.read(value); }

Result<Json> serialize_team_settings(const TeamSettings& s) { return kSettingsForm.json(s); }

Json me_json(const Me& me) { return kMeForm.json(me); }

Json access_json(const std::map<std::string, Access>& access) {
  Json j = Json::object();
  for (const auto& [env, a] : access) j[env] = access_text(a);
  return j;
}

Json role_json(const RoleRec& role) { return kRoleForm.json(role); }
Json device_json(const DeviceRec& device) { return kDeviceForm.json(device); }
Json member_json(const MemberRec& member) { return kMemberForm.json(member); }
Json obj_meta_json(const ObjMeta& meta) { return kObjMetaForm.json(meta); }

void sort_envs(std::vector<EnvRec>& envs) {
  // Order decides first and the name only breaks ties: (2, "a"), (1, "b"), (1, "B") becomes (1,
  // "B"), (1, "b"), (2, "a"), as "B" is the lower byte.
  std::stable_sort(envs.begin(), envs.end(), [](const EnvRec& a, const EnvRec& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
}

namespace {

// What a workspace document sets in the record it is read over: the name
// when it gives one, and for a team workspace the team's parts.
struct DocumentParts {
  // Unset and empty differ: a document with "name": "" sets an empty name, one without a text name
  // leaves the record's own.
  std::optional<std::string> name;
  // Starts without rights, so a team document whose "me" is absent or unreadable never makes this
  // computer's member an Admin.
  Me me = Me::empty();
  std::vector<RoleRec> roles;
  std::vector<MemberRec> members;
  TeamSettings settings;
  std::optional<std::uint64_t> member_count;
  std::optional<std::string> team_id, team_name;
};

// Fails only when parse_json refuses the text. After that each part is read by itself, and an
// unreadable one is left at its default without costing the others: a bad "settings" still leaves
// the members in place.
Result<DocumentParts> read_document_parts(std::string_view text, bool team) {
  JsonParseFailure why;
  auto doc = parse_json(text, kMaxJsonDepth, why);
  if (!doc) return fail(invalid_data_error(why.what));
  DocumentParts ws;
  if (doc->is_object()) {
    if (auto it = doc->find("name"); it != doc->end() && it->is_string()) {
      ws.name = it->get<std::string>();
    }
  }
  // The team's parts in a personal document are not even looked at.
  if (!team) return ws;
  // Valid JSON that is no object, such as [], is read as {}. The empty object is a named local
  // because d only refers to it.
  const Json empty = Json::object();
  const Json& d = doc->is_object() ? *doc : empty;
  auto member = [&d](const char* key) { return rz::member(d, key); };
  if (const Json* v = member("me")) {
    if (auto me = read_me(*v)) ws.me = std::move(*me);
  }
  if (const Json* v = member("roles")) {
    if (auto roles = read_list<RoleRec>(*v, read_role)) ws.roles = std::move(*roles);
  }
  if (const Json* v = member("members")) {
    if (auto members = read_list<MemberRec>(*v, read_member)) ws.members = std::move(*members);
  }
  if (const Json* v = member("settings")) {
    if (auto s = read_team_settings(*v)) ws.settings = *s;
  }
  // The count is a hint, so a bad one is dropped: 12 gives 12, while -1, 3.5 and null leave it
  // unset. Unsigned is asked first so that a number beyond the signed range is not forced through
  // int64.
  if (const Json* v = member("memberCountHint"); v && v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      ws.member_count = v->get<std::uint64_t>();
    } else if (v->get<std::int64_t>() >= 0) {
      ws.member_count = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  }
  if (const Json* v = member("teamId"); v && v->is_string()) ws.team_id = v->get<std::string>();
  if (const Json* v = member("teamName"); v && v->is_string()) {
    ws.team_name = v->get<std::string>();
  }
  return ws;
}

// The documents read last, by their exact text: a workspace's row is read
// again and again between its changes (by each sync and each check of the
// policy it states), and the same text always reads the same.
class KeptDocuments {
 public:
  // The team flag is part of the key because the same text read for a personal workspace yields
  // only the name. The answer is a shared pointer, so the parts stay alive for the caller even if
  // another thread drops the entry once the lock is released.
  std::shared_ptr<const DocumentParts> find(std::string_view text, bool team) {
    std::lock_guard l(lock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->team != team || it->text != text) continue;
      // The one found goes last, so that the oldest unused one goes first.
      std::rotate(it, it + 1, kept_.end());
      // With A, B, C kept and A found, the rotation gives B, C, A: the hit is now at the back, and
      // the iterator points at B.
      return kept_.back().parts;
    }
    return nullptr;
  }
  // Does not look for the text first: two threads that both missed may each add it, which costs a
  // slot but changes no answer. At eight entries the front one goes before the new one is added,
  // so the list never grows past kKept.
  void keep(std::string_view text, bool team, std::shared_ptr<const DocumentParts> parts) {
    std::lock_guard l(lock_);
    if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    kept_.push_back(Entry{std::string(text), team, std::move(parts)});
  }

 private:
  // A few workspaces at most are worked with in turn.
  static constexpr std::size_t kKept = 8;
  struct Entry {
    std::string text;
    bool team = false;
    std::shared_ptr<const DocumentParts> parts;
  };
  std::mutex lock_;
  std::vector<Entry> kept_;
};

// Built on first use and shared by the whole process; the language makes that first construction
// thread-safe.
KeptDocuments& kept_documents() {
  static KeptDocuments kept;
  return kept;
}

// A bare count that orders no other memory, hence the relaxed operations on it.
std::atomic<std::uint64_t> document_parses{0};

}  // namespace

Result<void> read_workspace_document(std::string_view text, Workspace& ws) {
  // ws.team must be set before this call, since it chooses both the cache entry and how much of
  // the document is read.
  auto parts = kept_documents().find(text, ws.team);
  if (!parts) {
    document_parses.fetch_add(1, std::memory_order_relaxed);
    auto read = read_document_parts(text, ws.team);
    // Returns before ws is touched, so a failed read leaves the record as it was. The failure is
    // not kept, and the same text is parsed and counted again next time.
    if (!read) return fail(std::move(read.error()));
    parts = std::make_shared<const DocumentParts>(std::move(*read));
    kept_documents().keep(text, ws.team, parts);
  }
  if (parts->name) ws.name = *parts->name;
  if (!ws.team) return {};
  // Every team part is assigned, absent ones too, so nothing from the personal defaults or an
  // earlier document survives. These are copies, because the cached parts are shared and const.
  ws.me = parts->me;
  ws.roles = parts->roles;
  ws.members = parts->members;
  ws.settings = parts->settings;
  ws.member_count = parts->member_count;
  ws.team_id = parts->team_id;
  ws.team_name = parts->team_name;
  return {};
}

std::uint64_t workspace_document_parses() {
  return document_parses.load(std::memory_order_relaxed);
}

namespace {

bool same_devices(const std::vector<DeviceRec>& a, const std::vector<DeviceRec>& b) {
  // The form of std::equal with both ends also compares the lengths. The sequence counts: the same
  // devices in another order are not equal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return std::tie(x.id, x.public_key, x.label, x.attest, x.attest_epoch) ==
           std::tie(y.id, y.public_key, y.label, y.attest, y.attest_epoch);
  });
}

// Equal as their texts: JSON's equality takes 1 and 1.0 as the same.
bool same_json(const std::optional<Json>& a, const std::optional<Json>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || to_text(*a) == to_text(*b);
}

// Whether two records give the same document: every part it holds equal.
bool same_document(const Workspace& a, const Workspace& b) {
  // std::tie gathers references, so the comparisons copy none of the texts.
  auto me = [](const Me& m) {
    return std::tie(m.member_id, m.role_id, m.email, m.user_id, m.is_admin);
  };
  auto role = [](const RoleRec& r) {
    return std::tie(r.id, r.name, r.access, r.version, r.builtin, r.export_right);
  };
  auto member = [](const MemberRec& m) {
    return std::tie(m.id, m.user_id, m.email, m.name, m.role_id, m.status, m.last_seen_at);
  };
  // Has to cover everything render_workspace_document writes, or a change would be answered with
  // old text. The id, version, environments, objects and key epoch are left out because the
  // document does not hold them; two workspaces that differ only there can share an entry.
  return std::tie(a.name, a.settings, a.member_count, a.team_id, a.team_name) ==
             std::tie(b.name, b.settings, b.member_count, b.team_id, b.team_name) &&
         me(a.me) == me(b.me) &&
         std::equal(a.roles.begin(), a.roles.end(), b.roles.begin(), b.roles.end(),
                    [&](const auto& x, const auto& y) { return role(x) == role(y); }) &&
         std::equal(a.members.begin(), a.members.end(), b.members.begin(), b.members.end(),
                    [&](const auto& x, const auto& y) {
                      return member(x) == member(y) && same_devices(x.devices, y.devices) &&
                             same_json(x.pairing, y.pairing);
                    });
}

std::string render_workspace_document(const Workspace& ws) {
  Json j = Json::object();
  j["name"] = ws.name;
  j["me"] = me_json(ws.me);
  Json roles = Json::array();
  for (const auto& r : ws.roles) roles.push_back(role_json(r));
  j["roles"] = std::move(roles);
  Json members = Json::array();
  for (const auto& m : ws.members) members.push_back(member_json(m));
  j["members"] = std::move(members);
  auto settings = serialize_team_settings(ws.settings);
  // If the settings cannot be written, {} takes their place and the document is still made.
  j["settings"] = settings ? *settings : Json::object();
  // An unknown count is written as null, so the key is there either way; on reading, null is no
  // integer and gives unset again.
  j["memberCountHint"] = ws.member_count ? Json(*ws.member_count) : Json(nullptr);
  j["teamId"] = text_or_null(ws.team_id);
  j["teamName"] = text_or_null(ws.team_name);
  return to_text(j);
}

// The documents written last, with the records they were made from: a
// sync makes the same document again and again between the team's
// changes, to see whether the stored one changed.
class KeptRenderings {
 public:
  std::optional<std::string> find(const Workspace& ws) {
    std::lock_guard l(lock_);
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!same_document(it->record, ws)) continue;
      std::rotate(it, it + 1, kept_.end());
      // Copied out while the lock is held, as the entry may be dropped right after.
      return kept_.back().text;
    }
    return std::nullopt;
  }
  void keep(const Workspace& ws, const std::string& text) {
    Entry entry;
    // Assigns the WorkspaceRecord part alone, so the objects with their opened contents are not
    // copied into the cache.
    static_cast<WorkspaceRecord&>(entry.record) = ws;
    // The document has no environments and the comparison ignores them, so keeping them would only
    // take memory.
    entry.record.envs.clear();
    entry.text = text;
    // Locked only now, so the copying above holds up no other thread.
    std::lock_guard l(lock_);
    if (kept_.size() >= kKept) kept_.erase(kept_.begin());
    kept_.push_back(std::move(entry));
  }

 private:
  static constexpr std::size_t kKept = 8;
  struct Entry {
    Workspace record;
    std::string text;
  };
  std::mutex lock_;
  std::vector<Entry> kept_;
};

KeptRenderings& kept_renderings() {
  static KeptRenderings kept;
  return kept;
}

}  // namespace

std::string workspace_document(const Workspace& ws) {
  // Two calls that miss together both render; equal records give equal text, so either result
  // serves.
  if (auto kept = kept_renderings().find(ws)) return std::move(*kept);
  std::string text = render_workspace_document(ws);
  kept_renderings().keep(ws, text);
  return text;
}

}  // namespace rz
