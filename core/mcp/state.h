// The shared state of one running MCP server, handed to every request.
// Built afresh at each start, so protocol sessions never survive a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/exec.h"
#include "core/mcp/host.h"
#include "core/mcp/sessions.h"

namespace rz {

// The tool calls in flight, by who sent them and their JSON-RPC id, so
// that the client's notifications/cancelled stops the one it names (a
// write waiting for a person then ends as cancelled).
class McpInFlight {
 public:
  // The key of a request: the principal, the POST's session and the id.
  static std::string key(const std::string& principal, const std::optional<std::string>& session,
                         const Json& id);
  // Enters a call; the number given back removes exactly this entry.
  std::uint64_t add(std::string key, AbortHandle abort);
  void remove(const std::string& key, std::uint64_t serial);
  // Stops the call under the key, if any.
  void cancel(const std::string& key);

 private:
  std::mutex m_;
  std::uint64_t next_ = 1;
  std::map<std::string, std::pair<std::uint64_t, AbortHandle>> calls_;
};

struct McpState {
  // How long a POST whose client takes an event stream waits for its
  // answers before it switches to the event-stream reply.
  std::chrono::steady_clock::duration sse_delay = std::chrono::seconds(20);
  // Period of the keep-alive comments on that stream.
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(15);
  // The deadlines of a connection (McpServerOptions).
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  // How long a client may keep a connection between requests and still be
  // sure of it, told to clients in the keep-alive header.
  std::chrono::steady_clock::duration idle_grace = std::chrono::seconds(5);
  std::uint16_t port = 0;  // as the server was asked for (0: any)
  // The program is ending: requests are answered with the ending error
  // rather than dispatched.
  std::atomic<bool> ending = false;
  std::shared_ptr<McpHost> host;
  McpSessions sessions;
  McpInFlight in_flight;
};

using McpStatePtr = std::shared_ptr<McpState>;

}  // namespace rz
