// The in-memory record of one workspace, as the workspace cache holds it.
//
// The workspace subsystem fills it from the store and team sync keeps it in
// step with the cloud; the core runtime only reads the fields its views need.
#pragma once

#include "base/json.h"
#include "core/runtime/rows.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rz {

// The team settings every workspace carries.
struct TeamSettings {
  bool audit = false;
  std::int64_t retention_days = 90;
  std::uint64_t max_rows = 10000;
  std::uint64_t max_export = 100000;
};

// This computer's own member record in a workspace.
struct Me {
  std::string member_id = "me";
  std::string role_id = "admin";
  std::string email;
  std::string user_id;
  bool is_admin = true;
};

struct RoleRec {
  std::string id;
  std::string name;
  std::map<std::string, std::string> access;  // environment id -> "none" | "read" | "write"
  std::int64_t version = 0;
  bool builtin = false;
  bool export_right = false;
};

struct MemberRec {
  std::string id;
  std::string user_id;
  std::string email;
  std::string name;
  std::string role_id;
  std::string status;
  Json devices = Json::array();
};

struct Workspace {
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
  std::vector<Json> objects;
  // Key epoch under which the environment keys are loaded; negative for a
  // team workspace that team sync never filled.
  std::int64_t team_epoch = 0;

  static Workspace default_personal();
};

// True for "personal" and every id beginning with "personal:".
bool is_personal_id(std::string_view id);

// {"audit", "retentionDays", "maxRows", "maxExport"} in this order.
Result<Json> serialize_team_settings(const TeamSettings& s);

}  // namespace rz
