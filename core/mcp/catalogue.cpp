/*
 * Selects entries of the tool table by the kind of caller and shapes them into definitions, then
 * into JSON. The full list and the check by name both go through listed_for, so they agree on what
 * a caller is offered.
 */
#include "core/mcp/catalogue.h"

#include <utility>

#include "base/tool_names.h"
#include "core/mcp/tools.h"

namespace rz {
namespace {

// The flag reaches the schema too, so one tool may describe its arguments differently to agent
// sessions and MCP clients.
ToolDef tool_def(const McpTool& tool, bool for_agent_session) {
  return ToolDef{std::string(tool.name), tool.description, tool.schema(for_agent_session)};
}

bool listed_for(const McpTool& tool, bool for_agent_session) {
  return tool.listed.has(for_agent_session ? CallerKind::agent : CallerKind::mcp);
}

}  // namespace

std::vector<ToolDef> mcp_tool_catalogue(bool for_agent_session) {
  std::vector<ToolDef> out;
  for (const McpTool& tool : mcp_tools()) {
    if (listed_for(tool, for_agent_session)) out.push_back(tool_def(tool, for_agent_session));
  }
  return out;
}

bool mcp_tool_in_catalogue(std::string_view name, bool for_agent_session) {
  const McpTool* tool = find_mcp_tool(name);
  return tool && listed_for(*tool, for_agent_session);
}

// The table must hold this tool, as the lookup's result is dereferenced directly. listed_for is
// not asked, so the definition does not depend on the tool being listed.
ToolDef bash_tool_schema() { return tool_def(*find_mcp_tool(tool_name::bash), true); }

Json mcp_tool_list_json(const std::vector<ToolDef>& tools) {
  Json out = Json::array();
  for (const auto& t : tools) {
    Json entry = Json::object();
    entry["name"] = t.name;
    entry["description"] = t.description;
    entry["inputSchema"] = t.input_schema;
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace rz
