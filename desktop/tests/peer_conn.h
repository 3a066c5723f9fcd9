// The conn.save parameters of a server of scripts/peers, for the suites that
// drive a windowless host against the real servers.
#pragma once

#include <string>

#include "base/json.h"
#include "engines/tests/peers.h"

namespace rz::testing {

// `kind` is "postgres", "mysql" or "redis". Both accounts sign in as the
// server's test user, and the server's test database is the default one.
inline Json peer_conn_save(const Peers& peers, const std::string& kind, const Json& env_id,
                           const std::string& name) {
  const std::string p = kind == "postgres" ? "RZ_PG" : kind == "mysql" ? "RZ_MYSQL" : "RZ_REDIS";
  Json form{{"envId", env_id},
            {"name", name},
            {"kind", kind},
            {"host", "127.0.0.1"},
            {"port", std::stoi(peers.at(p + "_PORT"))}};
  Json secrets = Json::object();
  if (peers.contains(p + "_USER")) {
    form["readUser"] = peers.at(p + "_USER");
    form["writeUser"] = peers.at(p + "_USER");
  }
  if (peers.contains(p + "_DATABASE")) form["database"] = peers.at(p + "_DATABASE");
  if (peers.contains(p + "_PASSWORD")) {
    secrets["readPassword"] = peers.at(p + "_PASSWORD");
    secrets["writePassword"] = peers.at(p + "_PASSWORD");
  }
  return Json{{"conn", std::move(form)}, {"secrets", std::move(secrets)}};
}

}  // namespace rz::testing
