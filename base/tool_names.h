// The names of the tools the program's MCP server offers, for the layers
// that meet a tool only by its name: the agent conversation's summaries
// and the command-line tool. Everything else about a tool (its schema, who
// may call it, its handler) is in the core's table of tools.
#pragma once

#include <string_view>

namespace rz::tool_name {

inline constexpr std::string_view list_environments = "list_environments";
inline constexpr std::string_view list_connections = "list_connections";
inline constexpr std::string_view describe = "describe";
inline constexpr std::string_view query = "query";
inline constexpr std::string_view explain = "explain";
inline constexpr std::string_view audit_query = "audit_query";
inline constexpr std::string_view execute = "execute";
inline constexpr std::string_view visualize = "visualize";
inline constexpr std::string_view propose_query = "propose_query";
inline constexpr std::string_view bash = "bash";

}  // namespace rz::tool_name
