// Who runs a statement or a tool, and what a statement run carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace rz {

class StopRequest;
struct AccessPermit;

// Who a caller is: the person (front end or tablet), the in-app agent, or
// an outside MCP client (a token or an application grant).
enum class CallerKind : std::uint8_t { ui = 0, agent = 1, mcp = 2 };

// The caller of a statement or tool. The front end's calls fill only the
// first four members (see request_origin); tokens, grants and agents fill
// the rest.
struct ToolCaller {
  std::string workspace;  // empty: the workspace current at the time of each call
  std::string name;
  std::optional<std::string> tab;
  std::optional<CallerContext> caller_context;
  std::optional<std::string> token_id;
  std::optional<std::string> grant_id;
  // The environments the caller may reach; absent means all, empty none.
  std::optional<std::vector<std::string>> env_ids;
  std::optional<std::string> client_name;
  std::optional<std::string> agent_session;
  // The only connection an agent session of an editor tab may use.
  std::optional<std::string> pinned_connection;
  bool agent = false;
  bool mcp = false;
  bool read_only = false;
  bool remote = false;
  // In a team workspace: no connections the member owns and shared with nobody.
  bool shared_only = false;
  bool auto_approve_writes = false;

  CallerKind kind() const {
    if (agent) return CallerKind::agent;
    if (mcp) return CallerKind::mcp;
    return CallerKind::ui;
  }
};

// The caller's kind as the history and the approval records name it.
inline const char* caller_kind_text(CallerKind kind) {
  switch (kind) {
    case CallerKind::agent:
      return "agent";
    case CallerKind::mcp:
      return "mcp";
    default:
      return "ui";
  }
}

// The confirmation a `run` call carries for a write the approval gate
// answered with needs_confirm.
struct RunConfirm {
  std::string token;
  std::optional<std::string> env_name;
};

// One statement run, as the dispatcher, the data views and the tools ask
// for it; who asks is passed beside it.
struct RunRequest {
  std::string conn_id;
  std::optional<std::string> db;
  std::string stmt;
  std::optional<std::uint64_t> limit;  // the caller's row limit
  std::optional<RunConfirm> confirm;
  // The person's editor row limit applies to the person's reads.
  bool auto_limit = true;
  // Refuse writes outright (charts): bad_request, recorded as rejected.
  bool reads_only = false;
  // The text was written by an agent (a widget's stored statement): its
  // reads are held to an agent's reading whoever runs it.
  bool agent_text = false;
  // The answer goes out as it is (the `run` call): the rows of a large
  // result ride in it as the text the engine wrote, never as a tree, and
  // nothing of the call follows the run.
  bool rows_as_text = false;
  // The history counts the rows of this many first results only (a table
  // page's count query is no rows of the page); all when none.
  std::optional<std::size_t> counted_results;
  // How the run is asked to end early (a tab's `cancel`, the program's
  // stop); the run makes its own when none is given.
  std::shared_ptr<StopRequest> stop;
  // The permit its caller was given for this connection on the call's
  // version of the workspace (a tool's); the run asks for its own when
  // none is given.
  std::shared_ptr<const AccessPermit> permit;
};

// The answer to a write approval as read from a call's params.
struct ApprovalAnswer {
  std::string decision;  // "allow" or "deny"
  std::optional<std::string> typed_env_name;
  std::optional<std::string> signature;
};

}  // namespace rz
