// Who runs a statement or a tool, and what a statement run carries.
#pragma once

#include "base/context.h"
#include "base/json.h"

#include <optional>
#include <string>
#include <vector>

namespace rz {

// The caller of a statement or tool. The front end's calls fill only the
// first four members (see request_origin); tokens, grants and agents fill
// the rest.
struct ToolCaller {
  std::string workspace;
  std::string name;
  std::optional<std::string> tab;
  std::optional<CallerContext> caller_context;
  std::optional<std::string> token_id;
  std::optional<std::string> grant_id;
  std::vector<std::string> env_ids;
  std::optional<std::string> client_name;
  std::optional<std::string> agent_session;
  bool agent = false;
  bool mcp = false;
  bool read_only = false;
  bool remote = false;
};

// The confirmation a `run` call carries for a write the approval gate
// answered with needs_confirm.
struct RunConfirm {
  std::string token;
  std::optional<std::string> env_name;
};

// Reads `confirm` of a run's params: none unless it is an object whose
// `token` is a string.
std::optional<RunConfirm> read_run_confirm(const Json& params);

// One statement run as the dispatcher prepares it.
struct RunRequest {
  ToolCaller origin;
  std::string conn_id;
  std::optional<std::string> db;
  std::string stmt;
  std::optional<RunConfirm> confirm;
  bool auto_limit = true;
};

// The answer to a write approval as read from a call's params.
struct ApprovalAnswer {
  std::string decision;  // "allow" or "deny"
  std::optional<std::string> typed_env_name;
  std::optional<std::string> signature;
};

}  // namespace rz
