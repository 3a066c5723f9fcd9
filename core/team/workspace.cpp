// The default personal workspace and the team settings' JSON form.
#include "core/team/workspace.h"

namespace rz {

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

bool is_personal_id(std::string_view id) {
  return id == "personal" || id.starts_with("personal:");
}

Result<Json> serialize_team_settings(const TeamSettings& s) {
  Json j = Json::object();
  j["audit"] = s.audit;
  j["retentionDays"] = s.retention_days;
  j["maxRows"] = s.max_rows;
  j["maxExport"] = s.max_export;
  return j;
}

}  // namespace rz
