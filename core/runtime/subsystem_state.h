// What the core record needs to know of the state it holds for the
// subsystems above the runtime: the records it makes in place, and the
// names and makers of those it only points to. The subsystems work on them
// through their own headers (core/access/, core/mcp/).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace rz {

// One public key as a JSON Web Key Set carries it.
struct Jwk {
  std::string kid;
  std::string kty;
  std::optional<std::string> crv, x, y, alg, use;

  // EC on P-256, meant for ES256 signatures (or not restricted).
  bool usable() const;
  // The 65-byte uncompressed point 04 || X || Y, when both coordinates
  // decode to 32 bytes.
  std::optional<std::vector<std::uint8_t>> public_key() const;
  bool operator==(const Jwk&) const = default;
};

// The OAuth service's signing keys held in memory and the last download
// attempt (core/access/jwks.h). Both locks guard only the copy in or out,
// never a network wait or a store access.
struct JwksState {
  using Clock = std::chrono::steady_clock;
  mutable std::shared_mutex cache_lock;
  std::optional<std::pair<std::vector<Jwk>, Clock::time_point>> cache;
  std::mutex attempt_lock;
  std::optional<Clock::time_point> last_attempt;
  // The monotonic clock; tests move it by hand.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The last ask for ended site grants (core/access/ended_grants.h).
struct EndedPollState {
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// The maker account's session, locks and timers (core/account/account.h).
struct AccountState;
std::shared_ptr<AccountState> make_account_state();

// The busy sets and locks of the team key operations (core/team/rekey.h).
struct TeamKeysState;
std::shared_ptr<TeamKeysState> make_team_keys_state();

// The speech service, built on the first speech call and ended with the
// core (core/speech/speech.h).
struct SpeechSlot;
std::shared_ptr<SpeechSlot> make_speech_slot();

// Writes waiting for a person and the one-time confirmations
// (core/access/approvals.h).
struct ApprovalRegistry;
std::shared_ptr<ApprovalRegistry> make_approval_registry();

// Applications waiting for the person's consent (core/access/consent.h).
struct ConsentTable;
std::shared_ptr<ConsentTable> make_consent_table();

// The share runs under way and the pending rekey notices
// (core/share/sharing.h).
struct ShareState;
std::shared_ptr<ShareState> make_share_state();

// The MCP servers and the agent-session table (core/mcp/mcp.h).
struct McpServers;
std::shared_ptr<McpServers> make_mcp_servers();

}  // namespace rz
