// A connection object on the test PostgreSQL server, and a team workspace to
// put such objects in, for tests that fill workspace records directly.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/runtime/core.h"
#include "core/team/policy.h"
#include "core/workspace/records.h"
#include "core/workspace/workspace_record.h"
#include "engines/tests/peers.h"

namespace rz::testing {

// Both accounts log in as the server's test user; the member `owner` owns it.
inline WorkspaceObject postgres_object(const Peers& peers, std::string id, std::string env_id,
                                       std::string owner) {
  Json form{{"name", "pg"},
            {"kind", "postgres"},
            {"host", "127.0.0.1"},
            {"port", std::stoi(peers.at("RZ_PG_PORT"))},
            {"database", peers.at("RZ_PG_DATABASE")},
            {"readUser", peers.at("RZ_PG_USER")},
            {"writeUser", peers.at("RZ_PG_USER")}};
  Json secrets{{"readPassword", peers.at("RZ_PG_PASSWORD")},
               {"writePassword", peers.at("RZ_PG_PASSWORD")}};
  auto merged = merge_conn_form(form, secrets, {}, {});
  EXPECT_TRUE(merged);
  if (!merged) return WorkspaceObject{.id = std::move(id)};
  ObjMeta meta;
  meta.owner = std::move(owner);
  return WorkspaceObject{.id = std::move(id),
                         .env_id = std::move(env_id),
                         .type = "connection",
                         .meta = meta,
                         .read = conn_body_json(merged->body),
                         .write = conn_write_json(merged->write)};
}

// The team "Acme" (id "team-a") where this member ("m1", role "dev") may
// write in its one environment "Dev" ("e-dev", AI policy full); no objects.
inline Workspace acme_team() {
  Workspace team;
  team.id = "team-a";
  team.team = true;
  team.name = "Acme";
  team.me = Me{"m1", "dev", "me@x", "u1", false};
  RoleRec dev;
  dev.id = "dev";
  dev.access = {{"e-dev", Access::write}};
  team.roles = {dev};
  team.envs = {{"e-dev", "Dev", false, false, "full", 1, 0}};
  return team;
}

// The computer holds `team`'s roles, with this member in its role, as the
// policy in force: what a team computer acts on once its roles are
// verified.
inline void trust_team_policy(const CorePtr& core, const Workspace& team) {
  Workspace listed = team;
  MemberRec me;
  me.id = team.me.member_id;
  me.role_id = team.me.role_id;
  me.status = "active";
  listed.members.push_back(me);
  store_trusted_policy(*core, team.id, Trusted{0, policy_doc_of(listed)});
}

}  // namespace rz::testing
