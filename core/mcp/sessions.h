// The protocol-session table of one running MCP server: the live ids handed
// out in the mcp-session-id header. Only a live id is served; an id that
// was ended, was pushed out by newer ones, or was never handed out is one
// and the same to it (404, as the transport asks, so that the client opens a
// new session). An ended id leaves nothing behind, so nothing can bring it
// back. It is bounded: at most `kLimit` ids are live, and a creation beyond
// that ends the oldest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rz {

class McpSessions {
 public:
  static constexpr std::size_t kLimit = 4096;

  // A new id, live.
  std::string create();
  // Ends a live id; false when it was not live (nothing changes then).
  bool end(const std::string& id);
  bool is_live(const std::string& id) const;
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::uint64_t next_ = 0;
  // Each live id with the serial of its creation, and the ids by serial,
  // oldest first.
  std::unordered_map<std::string, std::uint64_t> live_;
  std::map<std::uint64_t, std::string> order_;
};

// 16 random bytes shaped as a version-4 UUID, written as 32 lower-case hex
// digits without hyphens.
std::string new_session_id();

}  // namespace rz
