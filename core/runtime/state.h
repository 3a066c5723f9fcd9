// The state objects the core record owns, one per subsystem that changes
// while the program runs.
//
// Each object keeps its members and their locks private and is changed
// only through its own methods, so no caller ever takes one of its locks.
// A lock is held for one short step and never across an await, except the
// turns handed out by name (`PrefsState::turn`, `ConnPoolState::open_turn`),
// which are asynchronous and meant to be held across awaits.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/runtime/prefs.h"
#include "core/runtime/store.h"
#include "core/runtime/subsystem_state.h"

namespace rz {

class StopRequest;

struct Engine;
namespace tunnel {
class Tunnel;
}

// What a value kept in memory was worked out from: counts of changes of
// its sources, each read before the source itself, and the few small texts
// it rests on that have no count. The same stamp, the same value.
struct SourceStamp {
  std::array<std::uint64_t, 8> counts{};
  std::string text;
  bool operator==(const SourceStamp&) const = default;
};

// A value read and replaced whole, under a lock of its own; a reader gets
// a copy.
template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T initial) : value_(std::move(initial)) {}
  T get() const {
    std::shared_lock l(lock_);
    return value_;
  }
  void set(T value) {
    std::unique_lock l(lock_);
    value_ = std::move(value);
    sets_.fetch_add(1, std::memory_order_release);
  }
  // How many times the value was replaced. Counted once the new value is
  // in place, so a reader that read the count before the value never keeps
  // an older value under a newer count.
  std::uint64_t sets() const { return sets_.load(std::memory_order_acquire); }

 private:
  mutable std::shared_mutex lock_;
  T value_{};
  std::atomic<std::uint64_t> sets_{0};
};

// The preferences: the live record and where it is stored.
//
// A change is stored first and becomes the live record only once stored,
// so a failed save leaves memory as the store has it; what follows from
// the change (the MCP server, the Claude refresh) is the caller's, after
// the change returned. Every change runs in a turn, which its caller may
// hold across awaits (mcp.configure applies the record to the server and
// may put the port back), so that no change undoes another; whoever holds
// a turn never awaits anything that waits for one.
class PrefsState {
 public:
  using Turn = AsyncMutex::Guard;
  struct Change {
    Prefs before;
    Prefs after;
  };

  // Reads the record the store holds (defaults where it holds none or one
  // that cannot be read) and keeps the store for the changes.
  void load(std::shared_ptr<LocalStore> store);

  Prefs copy() const;
  // The record's JSON form (prefs_json), worked out once for each record
  // and kept until the next change.
  Result<Json> json() const;
  // How many records were put in place (the load and every change): the
  // same count, the same record. Counted once the record is in place.
  std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // Waits for the turn to change the preferences.
  Task<Turn> turn();
  // One change within a held turn: `edit` works on a copy, the copy is
  // stored, and only the stored copy becomes the live record.
  Result<Change> change(const Turn& turn, const std::function<void(Prefs&)>& edit);

 private:
  std::shared_ptr<LocalStore> store_;
  mutable std::shared_mutex lock_;
  Prefs live_;
  // The JSON form of live_ once asked for; set under a shared hold of
  // lock_ and dropped under its exclusive hold with every change.
  mutable std::mutex json_lock_;
  mutable std::optional<Result<Json>> json_;
  std::atomic<std::uint64_t> changes_{0};
  // Keeps the store writes in the order of the changes.
  std::mutex save_lock_;
  std::shared_ptr<AsyncMutex> turns_ = AsyncMutex::create();
};

// The last status of the Claude Code program, as the front end gets it.
using ClaudeStatusState = Guarded<Json>;

// Statement runs in flight. Those that `run` started are listed per tab,
// so that `cancel` can stop them: a tab may have more than one run in
// flight (a second run before the first ended); `cancel` stops every run
// of the tab, and each run removes only its own entry when it ends. Every
// run of any caller is also listed while it lives, so that the program's
// stop can ask each one to end on its server before anything else goes.
class StatementRuns {
 public:
  // With a stop, the tab's `cancel` asks the run to end on its server and
  // leaves giving up on it to the run's own call; without one it aborts
  // the run's task.
  std::uint64_t add(const std::string& tab, AbortHandle handle,
                    std::shared_ptr<StopRequest> stop = nullptr);
  void remove(const std::string& tab, std::uint64_t run_id);
  // Stops every run of the tab; answers how many were stopped.
  std::size_t cancel(const std::string& tab);
  std::size_t running(const std::string& tab) const;

  // A run's place on the list of every run, for as long as it is held.
  class Listed {
   public:
    Listed(Listed&& o) noexcept : runs_(std::exchange(o.runs_, nullptr)), id_(o.id_) {}
    Listed& operator=(Listed&&) = delete;
    Listed(const Listed&) = delete;
    ~Listed();

   private:
    friend class StatementRuns;
    Listed(StatementRuns* runs, std::uint64_t id) : runs_(runs), id_(id) {}
    StatementRuns* runs_;
    std::uint64_t id_;
  };
  Listed list(std::shared_ptr<StopRequest> stop);
  // Asks every listed run to end on its server; answers how many it asked.
  std::size_t stop_all();
  // Runs listed now.
  std::size_t listed() const;

 private:
  struct TabRun {
    AbortHandle abort;
    std::shared_ptr<StopRequest> stop;
  };
  mutable std::mutex m_;
  std::uint64_t next_id_ = 1;
  std::map<std::string, std::map<std::uint64_t, TabRun>> runs_;
  std::map<std::uint64_t, std::shared_ptr<StopRequest>> every_;
};

// The connection pool's maps (core/workspace/pool.h works on them). Each
// map has a short lock of its own, held for one map operation and never
// across an await or together with another.
class ConnPoolState {
 public:
  struct PooledEngine {
    std::shared_ptr<const Engine> engine;
    // The pooled tunnel (its tunnel key) the engine reaches its server
    // through, so that closing the tunnel drops the engine as well.
    std::optional<std::string> tunnel_key;
  };
  struct Live {
    Json value;      // {"state", "error"}
    std::string ws;  // the workspace its events are scoped to
  };
  using EnginePick = std::function<bool(const std::string& key, const PooledEngine&)>;
  using TunnelPick = std::function<bool(const std::string& key)>;

  // Serialises the openings of one pool key or tunnel key.
  Task<AsyncMutex::Guard> open_turn(std::string key);

  std::optional<std::shared_ptr<const Engine>> engine(const std::string& key) const;
  bool any_engine(const EnginePick& pick) const;
  std::size_t engine_count() const;
  void put_engine(const std::string& key, PooledEngine engine);
  // Removes the engines `pick` chooses and hands them over with their keys,
  // so that the caller lets them go after the lock.
  std::vector<std::pair<std::string, PooledEngine>> take_engines(const EnginePick& pick);

  std::shared_ptr<tunnel::Tunnel> tunnel(const std::string& key) const;
  std::size_t tunnel_count() const;
  // Answers the tunnel the key held before.
  std::shared_ptr<tunnel::Tunnel> put_tunnel(const std::string& key,
                                             std::shared_ptr<tunnel::Tunnel> tunnel);
  std::vector<std::pair<std::string, std::shared_ptr<tunnel::Tunnel>>> take_tunnels(
      const TunnelPick& pick);

  // Records the live state under `key`, or removes it when `value` is
  // empty. Answers the workspace to publish the change under (the one the
  // entry was recorded under, for a removal), or nothing when nothing
  // changed.
  std::optional<std::string> set_live(const std::string& key, std::optional<Json> value,
                                      std::string ws);
  // The live states recorded under the workspace, by key.
  std::vector<std::pair<std::string, Json>> live_in(std::string_view ws) const;

 private:
  KeyedLocks open_locks_;
  mutable std::mutex engines_lock_;
  std::map<std::string, PooledEngine> engines_;  // by pool key
  mutable std::mutex tunnels_lock_;
  std::map<std::string, std::shared_ptr<tunnel::Tunnel>> tunnels_;  // by tunnel key
  mutable std::mutex live_lock_;
  std::map<std::string, Live> live_;  // "conn:" or "tunnel:" and the id
};

// The time limit of a pending write approval. The check of tablet-signed
// decisions is core/access/tablet_decisions.h, given when the core opens.
struct ApprovalsState {
  Guarded<std::chrono::seconds> ttl{std::chrono::seconds(600)};
};

// The running remote link, when there is one: tablet access fills it with
// its host, which the write approvals read back as theirs
// (core/access/tablet_push.h).
using RemoteHostState = Guarded<std::shared_ptr<SubsystemState>>;

// The agent's per-tab state (core/agent/runtime.h), made on first use.
class AgentRuntimeState {
 public:
  // `make` runs once, on the first call.
  SubsystemState& get(const std::function<std::shared_ptr<SubsystemState>()>& make);

 private:
  std::once_flag once_;
  std::shared_ptr<SubsystemState> runtime_;
};

}  // namespace rz
