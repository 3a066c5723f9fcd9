// The tools the MCP server offers: names, English descriptions for a model
// and the JSON Schema of each tool's arguments, as the table of tools
// (tools.h) lists them for MCP clients or for in-app agent sessions; what a
// caller may actually do is decided when the tool runs.
#pragma once

#include <string_view>
#include <vector>

#include "core/mcp/host.h"

namespace rz {

std::vector<ToolDef> mcp_tool_catalogue(bool for_agent_session);
// Whether mcp_tool_catalogue(for_agent_session) holds a tool of exactly
// this name, without making the list.
bool mcp_tool_in_catalogue(std::string_view name, bool for_agent_session);

// The sandboxed shell tool of agent sessions that run through Claude Code.
ToolDef bash_tool_schema();

// {name, description, inputSchema} per tool, in order.
Json mcp_tool_list_json(const std::vector<ToolDef>& tools);

}  // namespace rz
