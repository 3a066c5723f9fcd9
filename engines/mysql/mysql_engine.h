// The state a connected MySQL or MariaDB engine keeps: its two pools of
// connections and what connect learned about the server.
//
// The read-write pool opens one connection at connect (the version probe's)
// and runs nothing extra on new connections. The read-only pool opens
// nothing until a read-only session asks for it; each of its connections
// first makes every transaction read-only. Both pools hold connections made
// with the same options, so a cancel request for either pool's session can
// run on the read-write pool.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engines/mysql/mysql_conn.h"
#include "engines/sql/pool.h"

namespace rz {

enum class MySqlFlavor : std::uint8_t { MySql, MariaDb };

struct MySqlEngine {
  using ConnPool = sql::Pool<MySqlConn>;

  // The connection's default database, when it names one.
  std::optional<std::string> database;
  std::shared_ptr<ConnPool> pool;
  std::shared_ptr<ConnPool> read_only_pool;
  // From the version text: MariaDB names itself there. The two differ in
  // how a statement's time limit is set.
  MySqlFlavor flavor = MySqlFlavor::MySql;

  bool mariadb() const { return flavor == MySqlFlavor::MariaDb; }

  // Closes both pools' idle connections; leases still out close theirs
  // when they end.
  ~MySqlEngine();
};

}  // namespace rz
