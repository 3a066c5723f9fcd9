// The seam between the MCP server's HTTP and JSON-RPC layer and the rest of
// the program. The layer knows nothing of workspaces, tokens or databases:
// it asks an `McpHost` to authorize each request, to list a caller's tools,
// to call one, and for the protected-resource document of an address.
// The core's implementation is `CoreMcpHost` (core_host.h); tests give the
// layer hosts of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/after_answer.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/give_up.h"
#include "base/json.h"
#include "base/tool_def.h"
#include "core/access/caller.h"

namespace rz {

// Who an accepted request comes from, as the server keeps it for the
// request. Turned into a full caller afresh at every tool call, so a revoked
// token stops working at the next call.
struct McpPrincipal {
  std::string id{};  // token id; agent-session token; "grant:" and a grant id
  std::string name{};
  std::optional<std::string> tab{};
  std::optional<std::string> scope{};
  CallerKind kind = CallerKind::mcp;
  // A token of the program's own: its stored record as this request's
  // check read it, so that the request's calls do not read it again.
  std::shared_ptr<const Json> record{};
};

// The request as the host sees it.
struct RequestAddress {
  std::string path;      // as received, without the query
  std::string base_url;  // "http://" and the host the client used, no trailing slash
  std::uint16_t port = 0;
};

// A refused request.
struct AuthRefusal {
  std::uint16_t status = 401;
  std::string message;
  std::optional<std::string> error;  // OAuth error code
  bool advertise_metadata = false;
};

class McpHost {
 public:
  virtual ~McpHost() = default;
  virtual std::vector<ToolDef> list_tools(const McpPrincipal& principal) = 0;
  // Whether list_tools for this caller holds a tool of exactly this name;
  // a host may answer it without making the list.
  virtual bool offers_tool(const McpPrincipal& principal, std::string_view name) {
    for (const auto& t : list_tools(principal))
      if (t.name == name) return true;
    return false;
  }
  // The tool's output, or its failure (code and message are what the
  // client sees). `give_up` is what the server answers should it give up
  // on the call (the program's end) before it answers: the call's work
  // holds there what may have happened by then. `after_answer` is where
  // the call leaves what may wait until its answer has gone out (none:
  // such work starts at once).
  virtual Task<Result<Json>> call_tool(McpPrincipal principal, std::string name, Json args,
                                       std::shared_ptr<GiveUpAnswer> give_up = {},
                                       std::shared_ptr<AfterAnswer> after_answer = {}) = 0;
  virtual std::optional<McpPrincipal> authenticate(const std::string& token) = 0;
  virtual Task<std::expected<McpPrincipal, AuthRefusal>> authorize(std::optional<std::string> token,
                                                                   RequestAddress request) = 0;
  virtual std::optional<Json> protected_resource(const RequestAddress& request) = 0;
};

// The kind tags of the program's own bearer tokens.
inline constexpr std::string_view kPersonalTokenPrefix = "tlm_pat_";
inline constexpr std::string_view kAgentTokenPrefix = "tlm_eph_";

// 401 "Unauthorized: missing or invalid Rozuzover token", no error code.
AuthRefusal mcp_unauthorized(bool advertise_metadata);

}  // namespace rz
