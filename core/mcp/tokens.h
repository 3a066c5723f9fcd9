// The personal access tokens of outside MCP clients and the tlm command
// line, as the table mcp_tokens keeps them: only the SHA-256 of a token is
// stored, with a 12-character prefix for recognising it in lists.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/exec.h"
#include "base/json.h"
#include "core/runtime/core_fwd.h"

namespace rz {

// Lower-case hex SHA-256 of the whole token text.
std::string token_hash(std::string_view token);

// The token records a server read last, by their hash. A record is
// answered from here only while nothing has been written to the tokens'
// table since it was read (a revocation, a new token) other than the times
// of use the lookups stamp, so a request's check reads the same as the
// table would answer.
class McpTokenCache {
 public:
  // The record kept for `hash` when it was read at the table's write count
  // `writes`; none otherwise.
  std::shared_ptr<const Json> find(std::string_view hash, std::uint64_t writes) const;
  // Keeps `record`, read with the table at the write count `writes` (taken
  // before the read), in place of any other.
  void keep(const std::string& hash, std::shared_ptr<const Json> record, std::uint64_t writes);
  // The table's count went from `before` to `after` by a time of use alone
  // (one row's lastUsedAt, which no check reads back): the records kept at
  // `before` still read as the table does, and are kept at `after`.
  void stamped(std::uint64_t before, std::uint64_t after);

  // Tokens are few; a table that outgrows this starts again.
  static constexpr std::size_t kMost = 64;

  struct Kept {
    std::shared_ptr<const Json> record;
    std::uint64_t writes = 0;
  };
  struct State {
    std::mutex mutex;
    std::unordered_map<std::string, Kept> kept;
  };
  // What a stamp made after the answer reaches, if the cache is still there.
  std::weak_ptr<State> state() const { return state_; }
  static void stamped(State& state, std::uint64_t before, std::uint64_t after);

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The stored record of a presented token, its lastUsedAt stamped now;
// none when it is unknown or its expiresAt has passed. With a cache, a
// record still current there is not read again, and the stamp does not
// make it stale. The record's own lastUsedAt may be older than the stamp.
// With `stamp_on`, the stamp is written there, after the answer, off the
// request's way; without, before the lookup returns.
std::shared_ptr<const Json> lookup_mcp_token(const Core& core, std::string_view token,
                                             McpTokenCache* cache = nullptr,
                                             std::optional<Executor> stamp_on = std::nullopt);
// The stored record of a token id; none when the row is gone.
std::optional<Json> load_mcp_token(const Core& core, std::string_view id);

}  // namespace rz
