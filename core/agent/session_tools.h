// The agent sessions' part of the MCP tools (core/mcp/tools.h): the widget
// and proposal tools and the database of the calling tab's context.
#pragma once

#include "core/mcp/tools.h"

namespace rz {

const AgentSessions& agent_session_tools();

}  // namespace rz
