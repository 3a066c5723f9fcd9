// What the core record needs to know of the state it holds for the
// subsystems above the runtime: the records it makes in place, and the
// opaque base of those it only holds, which the subsystems define, make
// and read back through their own headers.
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
class JwksState {
 public:
  using Clock = std::chrono::steady_clock;
  using Keys = std::pair<std::vector<Jwk>, Clock::time_point>;

  // The keys held and when they were had.
  std::optional<Keys> cached() const {
    std::shared_lock l(cache_lock_);
    return cache_;
  }
  void keep(Keys keys) {
    std::unique_lock l(cache_lock_);
    cache_ = std::move(keys);
  }
  // Keeps `keys` only while none are held.
  void keep_if_none(Keys keys) {
    std::unique_lock l(cache_lock_);
    if (!cache_) cache_ = std::move(keys);
  }
  // Whether a download may start at `at`, none having started within
  // `retry_after` before it; one that may is recorded as started.
  bool start_attempt(Clock::time_point at, Clock::duration retry_after) {
    std::lock_guard l(attempt_lock_);
    if (last_attempt_ && at - *last_attempt_ <= retry_after) return false;
    last_attempt_ = at;
    return true;
  }

  // The monotonic clock; tests move it by hand.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  mutable std::shared_mutex cache_lock_;
  std::optional<Keys> cache_;
  std::mutex attempt_lock_;
  std::optional<Clock::time_point> last_attempt_;
};

// The last ask for ended site grants (core/access/ended_grants.h).
class EndedPollState {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether an ask may go out now, none having gone within `every` before;
  // one that may is recorded as sent.
  bool start_ask(Clock::duration every) {
    std::lock_guard l(lock_);
    auto at = now();
    if (last_ && at - *last_ < every) return false;
    last_ = at;
    return true;
  }

  // The monotonic clock; tests move it by hand.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  std::mutex lock_;
  std::optional<Clock::time_point> last_;
};

// The state of one subsystem above the runtime, held by the core record
// without the record knowing it: the subsystem's own type derives from
// this, the boot makes it, and the subsystem's own header reads it back
// from the record.
class SubsystemState {
 public:
  virtual ~SubsystemState() = default;
};

}  // namespace rz
