// The MySQL engine state.
#include "engines/mysql/mysql_engine.h"

namespace rz {

MySqlEngine::~MySqlEngine() {
  if (pool) pool->close();
  if (read_only_pool) read_only_pool->close();
}

}  // namespace rz
