// The in-memory record of one workspace, as the workspace cache holds it,
// and the team records it carries.
//
// The workspace subsystem fills it from the store and team sync keeps it in
// step with the cloud. Every record here has one JSON form, read strictly
// through RecordReader (base/record_reader.h) and written compact with
// every key in the record's order; team sync and team administration read
// and write the same forms when they apply what the team service sends.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/runtime/env_rows.h"

namespace rz {

// What a person may do in an environment or with an object.
enum class Access : int { none = 0, read = 1, write = 2 };
std::string_view access_text(Access a);
// The text, or an object with exactly one key naming the access whose
// value is null; anything else is unreadable.
Result<Access> read_access(const Json& value);
inline Access lower_access(Access a, Access b) { return a < b ? a : b; }

// The team settings every workspace carries.
struct TeamSettings {
  bool audit = false;
  std::int64_t retention_days = 90;
  std::uint64_t max_rows = 10000;
  std::uint64_t max_export = 100000;
  bool operator==(const TeamSettings&) const = default;
};

// This computer's own member record in a workspace.
struct Me {
  std::string member_id = "me";
  std::string role_id = "admin";
  std::string email;
  std::string user_id;
  bool is_admin = true;

  // Every text empty and no admin right: a team document without a
  // readable membership.
  static Me empty() { return Me{"", "", "", "", false}; }
};

struct RoleRec {
  std::string id;
  std::string name;
  // Environment id to access, each environment once, in byte order.
  std::map<std::string, Access> access;
  std::int64_t version = 0;
  bool builtin = false;
  bool export_right = false;
};

struct DeviceRec {
  std::string id;
  std::string public_key;
  std::optional<std::string> label;
  std::optional<std::string> attest;
  std::optional<std::int64_t> attest_epoch;
};

struct MemberRec {
  std::string id;
  std::optional<std::string> user_id;
  std::string email;
  std::optional<std::string> name;
  std::string role_id;
  std::string status;
  std::vector<DeviceRec> devices;
  std::optional<std::string> last_seen_at;
  std::optional<Json> pairing;
};

// Owner, parent and sharing of a stored object (column `meta`).
struct ObjMeta {
  std::optional<std::string> owner{};
  std::optional<std::string> parent{};
  std::optional<std::string> share{};
  std::optional<std::string> share_all{};
  Json shares = Json::object();  // member id -> access
  std::optional<std::string> transfer_from{};
};

// One stored object: a connection, an SSH tunnel or a saved pipeline. Only
// the parts this computer could open are held, already opened.
struct WorkspaceObject {
  std::string id{};
  std::string env_id{};
  std::string type{};  // "connection", "tunnel" or "pipeline"
  std::string updated_at{};
  std::optional<ObjMeta> meta{};
  std::optional<Json> read{};
  std::optional<Json> write{};
  std::int64_t epoch = 0;
  std::int64_t version = 0;
  // Set on a team object whose parts were sealed in another place than
  // the one its row names: the environment they were sealed in (or where
  // this computer last saw parts sealed without one). Its parts are then
  // left closed, and it shows as changed.
  std::optional<std::string> sealed_in{};
};

// Everything a workspace holds but its objects: who is in it, under which
// rules, and its environments. The team steps copy this part alone, so a
// field added here reaches them without being named again.
struct WorkspaceRecord {
  std::string id = "personal";
  bool team = false;
  std::int64_t version = 0;
  std::string name = "个人";
  Me me;
  std::vector<RoleRec> roles;
  std::vector<MemberRec> members;
  TeamSettings settings;
  std::optional<std::uint64_t> member_count;
  std::optional<std::string> team_id;
  std::optional<std::string> team_name;
  std::vector<EnvRec> envs;
  // Key epoch under which the environment keys are loaded; negative for a
  // team workspace that team sync never filled.
  std::int64_t team_epoch = 0;
};

struct Workspace : WorkspaceRecord {
  std::vector<WorkspaceObject> objects;

  static Workspace default_personal();
  // What stands in for a team workspace whose record is not at hand: the
  // team flag with an empty name, an empty `me` that is no Admin and no
  // roles, so that it grants nobody anything.
  static Workspace team_stand_in(std::string id);
};

// True for "personal" and every id beginning with "personal:".
bool is_personal_id(std::string_view id);

// {"audit", "retentionDays", "maxRows", "maxExport"} in this order.
Result<Json> serialize_team_settings(const TeamSettings& s);

// Readers and writers of the records above (the environment's are in
// core/runtime/rows.h).
Result<Me> read_me(const Json& value);
Result<RoleRec> read_role(const Json& value);
Result<DeviceRec> read_device(const Json& value);
Result<MemberRec> read_member(const Json& value);
Result<TeamSettings> read_team_settings(const Json& value);
Result<ObjMeta> read_obj_meta(const Json& value);
Json me_json(const Me& me);
// The access map with its keys in ascending byte order.
Json access_json(const std::map<std::string, Access>& access);
Json role_json(const RoleRec& role);
Json device_json(const DeviceRec& device);
Json member_json(const MemberRec& member);
Json obj_meta_json(const ObjMeta& meta);

// The environments in list order: ascending order, then name byte by byte;
// equal pairs keep their given order.
void sort_envs(std::vector<EnvRec>& envs);

// Sets the document's fields of `ws` (which already holds the personal
// defaults, the row's id, team flag and version) from the stored text. A
// personal workspace takes only its name. Fails only on text that is not
// JSON. A text read a moment ago is not parsed again: the same text reads
// the same.
Result<void> read_workspace_document(std::string_view text, Workspace& ws);
// How many workspace documents this process has parsed (a probe for tests
// and benchmarks).
std::uint64_t workspace_document_parses();
// The stored document: name, me, roles, members, settings,
// memberCountHint, teamId, teamName.
std::string workspace_document(const Workspace& ws);

}  // namespace rz
