// The keys of a new team workspace, made on the creating computer before
// the one request that creates it: fresh read and write keys for every
// connection and tunnel taken over from the personal workspace, the first
// team and master keys, their grants to this device, the first key set and
// the recovery document with its code.
//
// The creating handler calls `make_new_team_keys`, puts the parts into its
// request with `new_team_request`, checks the answer with
// `check_created_workspace_id`, and once the new record is in place runs
// `finish_new_team_keys`. Keys stored before a later step fails stay under
// the new id; a new attempt makes a new id.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/env_rows.h"
#include "core/team/key_set.h"
#include "core/workspace/workspace_record.h"
#include "seal/error.h"
#include "seal/secret_bytes.h"

namespace rz {

class TeamCloud;

std::set<std::string> readable_connection_ids(const std::vector<WorkspaceObject>& objects);
std::vector<const WorkspaceObject*> objects_in_known_envs(
    const std::vector<WorkspaceObject>& objects, const Workspace& source);
std::vector<const WorkspaceObject*> order_pipelines_last(std::vector<const WorkspaceObject*> refs);
Json env_list_json(const std::vector<EnvRec>& envs);
Result<seal::SecretBytes> seal_error_to_rpc(seal::SealResult<seal::SecretBytes> key);

struct NewTeamKeys {
  Json envs = Json::array();
  Json grants = Json::array();
  std::string recovery_blob;
  // The document's wrapping, kept here once the cloud created the team.
  std::optional<RecoveryWrap> recovery_wrap;
  Json objects = Json::array();
  // A secret: the handler answers it once.
  std::string recovery_code;
};

// Makes and stores every key of workspace `ws_id`; `source` is the personal
// workspace to take over, none for an empty team.
Result<NewTeamKeys> make_new_team_keys(const Core& core, std::string_view ws_id,
                                       const std::optional<Workspace>& source);

// The body of POST /v1/workspaces: id, name, deviceId, teamId, envs,
// grants, recoveryBlob, objects.
Json new_team_request(std::string_view ws_id, std::string_view name, std::string_view device,
                      const std::optional<std::string>& team_id, const NewTeamKeys& keys);

// internal "cloud assigned a different workspace id" when the answer's
// workspace names another id.
Result<void> check_created_workspace_id(const Json& answer, std::string_view ws_id);

// After the new record is in place: this device verified, its attestation
// under the first team key (errors dropped) and the noted epoch.
Task<void> finish_new_team_keys(CorePtr core, std::shared_ptr<TeamCloud> cloud, std::string ws_id,
                                Json answer);

}  // namespace rz
