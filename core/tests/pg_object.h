// A connection object on the test PostgreSQL server, for tests that put
// connections straight into a workspace record.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/workspace/records.h"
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

}  // namespace rz::testing
