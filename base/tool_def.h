// A tool offered to a model or an MCP client, as its catalogue lists it:
// the agent conversation's tool host and the MCP server's host both hand
// out the same description.
#pragma once

#include <string>

#include "base/json.h"

namespace rz {

struct ToolDef {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
};

}  // namespace rz
