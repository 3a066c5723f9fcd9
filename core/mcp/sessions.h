// The protocol-session table of one running MCP server: the ids handed out
// in the mcp-session-id header and whether each was ended. It decides only
// one thing, that a request naming an ended id is refused; an id it does
// not hold is served like a request without a session. It is bounded: after
// every creation at most `kLimit` ids are remembered, oldest forgotten first.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rz {

class McpSessions {
 public:
  static constexpr std::size_t kLimit = 4096;

  // A new id, entered open.
  std::string create();
  // Marks the id ended; an id never seen is entered as ended.
  void end(const std::string& id);
  bool is_ended(const std::string& id) const;
  std::size_t size() const;

 private:
  // Forgets the oldest ids beyond the limit.
  void trim_locked();

  mutable std::mutex m_;
  std::unordered_map<std::string, bool> open_;
  std::deque<std::string> order_;
};

// 16 random bytes shaped as a version-4 UUID, written as 32 lower-case hex
// digits without hyphens.
std::string new_session_id();

}  // namespace rz
