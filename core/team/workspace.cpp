// The team records' JSON forms, the workspace document and the default
// personal workspace.
#include "core/team/workspace.h"

#include <algorithm>

#include "core/team/record_reader.h"

namespace rz {

// Reads the records of a workspace from JSON and writes them back, and joins them into the one
// text that stands for the workspace. Each reader names its keys to a RecordReader, fills a record
// field by field and leaves the outcome to finish; the matching writer puts out the same keys.
// read_workspace_document and workspace_document sit on top: the first fails only on text that
// does not parse and otherwise takes the parts it can read, the second writes them all.
// Environments and object metadata have readers here but are no part of that document.
Workspace Workspace::default_personal() {
  Workspace ws;
  ws.id = "personal";
  ws.name = "个人";
  ws.me = Me{};
  RoleRec admin;
  admin.id = "admin";
  admin.name = "Admin";
  admin.builtin = true;
  admin.export_right = true;
  ws.roles.push_back(std::move(admin));
  return ws;
}

// The colon is what keeps an id such as "personal2" out, while "personal:u1" is in.
bool is_personal_id(std::string_view id) { return id == "personal" || id.starts_with("personal:"); }

Result<Json> serialize_team_settings(const TeamSettings& s) {
  Json j = Json::object();
  j["audit"] = s.audit;
  j["retentionDays"] = s.retention_days;
  j["maxRows"] = s.max_rows;
  j["maxExport"] = s.max_export;
  return j;
}

std::string_view access_text(Access a) {
  switch (a) {
    case Access::read:
      return "read";
    case Access::write:
      return "write";
    // none leaves the switch for the shared return, so a value outside the enumerators is also
    // written as "none", the least access.
    case Access::none:
      break;
  }
  return "none";
}

namespace {

// The match is exact: "Read" or an empty text gives nullopt, which read_access turns into an
// error.
std::optional<Access> access_named(std::string_view text) {
  if (text == "none") return Access::none;
  if (text == "read") return Access::read;
  if (text == "write") return Access::write;
  return std::nullopt;
}

// One unreadable value fails the whole map, so no caller gets a role's access with an environment
// silently left out. An empty object is a valid, empty map.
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

// Takes two spellings of a value: the text "read", or an object with that one key and null,
// {"read": null}. {"read": 1} and an object of two keys are refused. The size test must precede
// begin().value(), since an empty object has no first member to look at.
Result<Access> read_access(const Json& value) {
  if (value.is_string()) {
    if (auto a = access_named(value.get<std::string>())) return *a;
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    if (auto a = access_named(value.begin().key())) return *a;
  }
  return fail(invalid_data_error("unknown variant, expected one of `none`, `read`, `write`"));
}

// Only id and name are read without a fallback. An environment that leaves the rest out is
// unprotected, does not require TLS, has the "full" AI policy and sorts with order 0.
Result<EnvRec> read_env(const Json& value) {
  RecordReader r(value, "struct EnvRec",
                 {"id", "name", "protected", "requireTls", "aiPolicy", "order", "version"});
  EnvRec env;
  env.id = r.text("id");
  env.name = r.text("name");
  env.protected_ = r.flag_or("protected", false);
  env.require_tls = r.flag_or("requireTls", false);
  env.ai_policy = r.text_or("aiPolicy", "full");
  env.order = r.i64_or("order", 0);
  env.version = r.i64_or("version", 0);
  return r.finish(std::move(env));
}

// No key has a fallback here. The defaults of Me describe an admin, so filling a gap from them
// would give rights the document does not state.
Result<Me> read_me(const Json& value) {
  RecordReader r(value, "struct Me", {"memberId", "roleId", "isAdmin", "email", "userId"});
  Me me;
  me.member_id = r.text("memberId");
  me.role_id = r.text("roleId");
  me.is_admin = r.flag("isAdmin");
  me.email = r.text("email");
  me.user_id = r.text("userId");
  return r.finish(std::move(me));
}

Result<RoleRec> read_role(const Json& value) {
  RecordReader r(value, "struct RoleRec", {"id", "name", "builtin", "export", "access", "version"});
  RoleRec role;
  role.id = r.text("id");
  role.name = r.text("name");
  role.builtin = r.flag_or("builtin", false);
  role.export_right = r.flag_or("export", false);
  role.access = r.nested<std::map<std::string, Access>>("access", read_access_map,
                                                        std::map<std::string, Access>{});
  role.version = r.i64_or("version", 0);
  return r.finish(std::move(role));
}

Result<DeviceRec> read_device(const Json& value) {
  RecordReader r(value, "struct DeviceRec", {"id", "publicKey", "label", "attest", "attestEpoch"});
  DeviceRec d;
  d.id = r.text("id");
  d.public_key = r.text("publicKey");
  d.label = r.opt_text("label");
  d.attest = r.opt_text("attest");
  d.attest_epoch = r.opt_i64("attestEpoch");
  return r.finish(std::move(d));
}

Result<MemberRec> read_member(const Json& value) {
  RecordReader r(
      value, "struct MemberRec",
      {"id", "userId", "email", "name", "roleId", "status", "devices", "lastSeenAt", "pairing"});
  MemberRec m;
  m.id = r.text("id");
  m.user_id = r.opt_text("userId");
  m.email = r.text("email");
  m.name = r.opt_text("name");
  m.role_id = r.text("roleId");
  m.status = r.text("status");
  m.devices = r.nested<std::vector<DeviceRec>>(
      "devices", [](const Json& v) { return read_list<DeviceRec>(v, read_device); },
      std::vector<DeviceRec>{});
  m.last_seen_at = r.opt_text("lastSeenAt");
  // Kept as raw JSON: its shape is not checked here, and member_json writes it back as it is.
  m.pairing = r.opt_any("pairing");
  return r.finish(std::move(m));
}

Result<TeamSettings> read_team_settings(const Json& value) {
  RecordReader r(value, "struct TeamSettings", {"audit", "retentionDays", "maxRows", "maxExport"});
  TeamSettings s;
  s.audit = r.flag("audit");
  s.retention_days = r.i64("retentionDays");
  s.max_rows = r.u64("maxRows");
  s.max_export = r.u64("maxExport");
  return r.finish(s);
}

Result<ObjMeta> read_obj_meta(const Json& value) {
  RecordReader r(value, "struct ObjMeta",
                 {"owner", "parent", "share", "shareAll", "shares", "transferFrom"});
  ObjMeta m;
  m.owner = r.opt_text("owner");
  m.parent = r.opt_text("parent");
  m.share = r.opt_text("share");
  m.share_all = r.opt_text("shareAll");
  // Only the outer shape is checked; the values inside stay raw JSON. Without the key the field
  // becomes an empty object, so obj_meta_json still writes a map.
  m.shares = r.nested<Json>(
      "shares",
      [](const Json& v) -> Result<Json> {
        if (!v.is_object()) return fail(invalid_data_error("expected a map"));
        return v;
      },
      Json::object());
  m.transfer_from = r.opt_text("transferFrom");
  return r.finish(std::move(m));
}

Json me_json(const Me& me) {
  Json j = Json::object();
  j["memberId"] = me.member_id;
  j["roleId"] = me.role_id;
  j["isAdmin"] = me.is_admin;
  j["email"] = me.email;
  j["userId"] = me.user_id;
  return j;
}

Json access_json(const std::map<std::string, Access>& access) {
  Json j = Json::object();
  for (const auto& [env, a] : access) j[env] = access_text(a);
  return j;
}

Json role_json(const RoleRec& role) {
  Json j = Json::object();
  j["id"] = role.id;
  j["name"] = role.name;
  j["builtin"] = role.builtin;
  j["export"] = role.export_right;
  j["access"] = access_json(role.access);
  j["version"] = role.version;
  return j;
}

// An absent optional is written as null and not left out, so each device has the same keys.
Json device_json(const DeviceRec& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["publicKey"] = d.public_key;
  j["label"] = text_or_null(d.label);
  j["attest"] = text_or_null(d.attest);
  j["attestEpoch"] = d.attest_epoch ? Json(*d.attest_epoch) : Json(nullptr);
  return j;
}

Json member_json(const MemberRec& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["userId"] = text_or_null(m.user_id);
  j["email"] = m.email;
  j["name"] = text_or_null(m.name);
  j["roleId"] = m.role_id;
  j["status"] = m.status;
  Json devices = Json::array();
  for (const auto& d : m.devices) devices.push_back(device_json(d));
  j["devices"] = std::move(devices);
  j["lastSeenAt"] = text_or_null(m.last_seen_at);
  j["pairing"] = m.pairing ? *m.pairing : Json(nullptr);
  return j;
}

Json obj_meta_json(const ObjMeta& m) {
  Json j = Json::object();
  j["owner"] = text_or_null(m.owner);
  j["parent"] = text_or_null(m.parent);
  j["share"] = text_or_null(m.share);
  j["shareAll"] = text_or_null(m.share_all);
  j["shares"] = m.shares;
  j["transferFrom"] = text_or_null(m.transfer_from);
  return j;
}

// Sorts by order, then by name; equal pairs keep the sequence they came in. For example (1, "b"),
// (0, "z"), (1, "a") becomes "z", "a", "b".
void sort_envs(std::vector<EnvRec>& envs) {
  std::stable_sort(envs.begin(), envs.end(), [](const EnvRec& a, const EnvRec& b) {
    if (a.order != b.order) return a.order < b.order;
    return a.name < b.name;  // std::string compares bytes as unsigned char
  });
}

// The caller must have set ws.team, which decides how much is read. Text that does not parse
// leaves ws untouched.
Result<void> read_workspace_document(std::string_view text, Workspace& ws) {
  JsonParseFailure why;
  auto doc = parse_json(text, kMaxJsonDepth, why);
  if (!doc) return fail(invalid_data_error(why.what));
  if (doc->is_object()) {
    if (auto it = doc->find("name"); it != doc->end() && it->is_string()) {
      ws.name = it->get<std::string>();
    }
  }
  // A personal workspace takes nothing but its name from the document; its member, roles and
  // settings stay as the caller set them.
  if (!ws.team) return {};
  // Stands in for a document that is valid JSON but no object, so the lookups below find nothing
  // and each part is still reset.
  const Json empty = Json::object();
  const Json& d = doc->is_object() ? *doc : empty;
  auto member = [&d](const char* key) -> const Json* {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &*it;
  };
  // Each part is reset before it is read, so nothing of an earlier document survives a missing or
  // unreadable one. Me{} would not do here, because its is_admin starts as true.
  ws.me = Me::empty();
  if (const Json* v = member("me")) {
    if (auto me = read_me(*v)) ws.me = std::move(*me);
  }
  ws.roles.clear();
  if (const Json* v = member("roles")) {
    if (auto roles = read_list<RoleRec>(*v, read_role)) ws.roles = std::move(*roles);
  }
  ws.members.clear();
  if (const Json* v = member("members")) {
    if (auto members = read_list<MemberRec>(*v, read_member)) ws.members = std::move(*members);
  }
  // Settings that cannot be read leave the defaults: no audit, 90 days, 10000 rows and 100000
  // exported.
  ws.settings = TeamSettings{};
  if (const Json* v = member("settings")) {
    if (auto s = read_team_settings(*v)) ws.settings = *s;
  }
  ws.member_count.reset();
  if (const Json* v = member("memberCountHint"); v && v->is_number_integer()) {
    // is_number_integer also holds for unsigned numbers, so these are taken first, at their full
    // range. A hint of 5 is kept; -1 and 2.5 leave the count unset.
    if (v->is_number_unsigned()) {
      ws.member_count = v->get<std::uint64_t>();
    } else if (v->get<std::int64_t>() >= 0) {
      ws.member_count = static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
  }
  ws.team_id.reset();
  if (const Json* v = member("teamId"); v && v->is_string()) ws.team_id = v->get<std::string>();
  ws.team_name.reset();
  if (const Json* v = member("teamName"); v && v->is_string()) {
    ws.team_name = v->get<std::string>();
  }
  return {};
}

// The id, version, environments and objects are not written, so whoever stores the text must keep
// them elsewhere. A personal workspace is written in full too, though reading takes only its name
// back.
std::string workspace_document(const Workspace& ws) {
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
  j["settings"] = settings ? *settings : Json::object();
  j["memberCountHint"] = ws.member_count ? Json(*ws.member_count) : Json(nullptr);
  j["teamId"] = text_or_null(ws.team_id);
  j["teamName"] = text_or_null(ws.team_name);
  return to_text(j);
}

}  // namespace rz
