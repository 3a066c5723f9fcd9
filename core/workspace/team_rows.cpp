/*
 * Finds what is registered in the core's hooks, or falls back to an empty row.
 */
#include "core/workspace/team_rows.h"

#include "core/runtime/core.h"

namespace rz {

const TeamRecordWriters& team_record_writers_of(const Core& core) {
  // Static because a reference to it is returned; calling its empty functions throws.
  static const TeamRecordWriters none;
  const auto* writers = core.hooks.row<TeamRecordWriters>();
  return writers ? *writers : none;
}

const TeamPolicyInForce& team_policy_in_force(const Core& core) {
  // Both pointers are null here: test before calling.
  static const TeamPolicyInForce none;
  const auto* policy = core.hooks.row<TeamPolicyInForce>();
  return policy ? *policy : none;
}

}  // namespace rz
