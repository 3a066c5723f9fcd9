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
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engines/mysql/mysql_conn.h"
#include "engines/sql/agent_read.h"
#include "engines/sql/pool.h"

namespace rz {

enum class MySqlFlavor : std::uint8_t { MySql, MariaDb };

// The tables, views and sequences among the names of agents' reads, by the
// question that found them and the database it was asked on: what the
// locks of later reads of the same names hold without asking again. An
// answer that no longer stands costs such a read a question more, never
// its safety: a read reaches nothing its lock does not hold.
class MySqlHeldNames {
 public:
  std::optional<std::vector<sql::FunctionCall>> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& key, std::vector<sql::FunctionCall> held) {
    std::lock_guard lock(mutex_);
    if (by_key_.size() >= kMax) by_key_.clear();
    by_key_[key] = std::move(held);
  }
  void drop(const std::string& key) {
    std::lock_guard lock(mutex_);
    by_key_.erase(key);
  }

 private:
  static constexpr std::size_t kMax = 1024;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<sql::FunctionCall>> by_key_;
};

struct MySqlEngine {
  using ConnPool = sql::Pool<MySqlConn>;

  // The connection's default database, when it names one.
  std::optional<std::string> database;
  std::shared_ptr<ConnPool> pool;
  std::shared_ptr<ConnPool> read_only_pool;
  // From the version text: MariaDB names itself there. The two differ in
  // how a statement's time limit is set.
  MySqlFlavor flavor = MySqlFlavor::MySql;
  std::shared_ptr<MySqlHeldNames> held_names = std::make_shared<MySqlHeldNames>();

  bool mariadb() const { return flavor == MySqlFlavor::MariaDb; }

  // Closes both pools' idle connections; leases still out close theirs
  // when they end.
  ~MySqlEngine();
};

}  // namespace rz
