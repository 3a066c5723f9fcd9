// The state objects of the core record.
#include "core/runtime/state.h"

#include "base/stop_request.h"
#include "base/text.h"
#include "core/runtime/kv.h"

namespace rz {

namespace {

// A coordinate of a P-256 point: 32 bytes in unpadded base64url.
std::optional<std::vector<std::uint8_t>> coordinate(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = *text;
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // 32 bytes are 256 bits, which take 43 characters at 6 bits each. A padded text of 44 has
  // already lost its "=" above, because this decoding expects none.
  auto bytes = base64_decode(t, Base64Alphabet::UrlSafe, Base64Padding::None);
  // The length must be exact, since `public_key` joins the two coordinates with nothing between
  // them to mark where one ends.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return bytes;
}

}  // namespace

bool Jwk::usable() const {
  // `alg` and `use` may be missing, but when present they must match: a key without `alg` passes
  // that test, while one whose `use` is "enc" is refused.
  return kty == "EC" && crv == "P-256" && (!alg || *alg == "ES256") && (!use || *use == "sig");
}

std::optional<std::vector<std::uint8_t>> Jwk::public_key() const {
  auto px = coordinate(x);
  auto py = coordinate(y);
  if (!px || !py) return std::nullopt;
  // 0x04 marks an uncompressed point, so the result is 1 + 32 + 32 = 65 bytes, with x before y.
  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), px->begin(), px->end());
  point.insert(point.end(), py->begin(), py->end());
  return point;
}

void PrefsState::load(std::shared_ptr<LocalStore> store) {
  // Starts as the defaults, which stay if the store has no readable record or the record does not
  // parse. The reading is done before any lock is taken.
  Prefs read;
  if (auto stored = kv_get<Json>(*store, "prefs")) {
    if (auto parsed = prefs_from_json(*stored)) read = std::move(*parsed);
  }
  std::unique_lock l(lock_);
  store_ = std::move(store);
  live_ = std::move(read);
  // `json_lock_` is taken inside `lock_` here, in `json` and in `change`; taking them in the
  // opposite order anywhere could deadlock.
  std::lock_guard kept(json_lock_);
  json_.reset();
  changes_.fetch_add(1, std::memory_order_release);
}

Prefs PrefsState::copy() const {
  std::shared_lock l(lock_);
  return live_;
}

Result<Json> PrefsState::json() const {
  // The shared hold keeps live_ as it is while its form is worked out.
  std::shared_lock l(lock_);
  {
    std::lock_guard kept(json_lock_);
    if (json_) return *json_;
  }
  // Worked out without `json_lock_`, so two readers may both do it; `live_` cannot change under
  // their shared holds, so either result fits. A failure is kept as well and answered again until
  // the next change.
  Result<Json> made = prefs_json(live_);
  std::lock_guard kept(json_lock_);
  json_ = made;
  return made;
}

Task<PrefsState::Turn> PrefsState::turn() {
  // The coroutine holds its own reference, so the mutex outlives this object if it goes away while
  // the caller waits.
  auto turns = turns_;
  co_return co_await turns->lock();
}

Result<PrefsState::Change> PrefsState::change(const Turn& /*turn*/,
                                              const std::function<void(Prefs&)>& edit) {
  // Held from the copy to the swap, so store and memory take changes in the same order. `edit`
  // runs under it and must not call `change` again.
  std::lock_guard order(save_lock_);
  // `copy` takes `lock_` shared and lets it go, so it has to come before the exclusive hold below.
  // Readers are not blocked while the record is saved.
  Change change{copy(), {}};
  change.after = change.before;
  edit(change.after);
  // Returning here leaves the live record, its JSON form and the count untouched.
  if (auto saved = save_prefs(*store_, change.after); !saved) return fail(saved.error());
  std::unique_lock l(lock_);
  live_ = change.after;
  std::lock_guard kept(json_lock_);
  json_.reset();
  changes_.fetch_add(1, std::memory_order_release);
  return change;
}

std::uint64_t StatementRuns::add(const std::string& tab, AbortHandle handle,
                                 std::shared_ptr<StopRequest> stop) {
  std::lock_guard l(m_);
  // `list` draws from the same counter, and ids are not reused.
  std::uint64_t id = next_id_++;
  runs_[tab].emplace(id, TabRun{std::move(handle), std::move(stop)});
  return id;
}

void StatementRuns::remove(const std::string& tab, std::uint64_t run_id) {
  std::lock_guard l(m_);
  auto it = runs_.find(tab);
  // A run that ends after `cancel` finds its tab gone. If a newer run has listed the tab again,
  // the old id matches nothing there and the newer run stays.
  if (it == runs_.end()) return;
  it->second.erase(run_id);
  if (it->second.empty()) runs_.erase(it);
}

std::size_t StatementRuns::cancel(const std::string& tab) {
  std::map<std::uint64_t, TabRun> stopped;
  {
    std::lock_guard l(m_);
    auto it = runs_.find(tab);
    if (it == runs_.end()) return 0;
    // The runs are taken out under the lock and stopped after it, so a stop that leads to `remove`
    // does not meet a held `m_`.
    stopped.swap(it->second);
    runs_.erase(it);
  }
  for (auto& [id, run] : stopped) {
    if (run.stop)
      run.stop->request();
    else
      run.abort.abort();
  }
  return stopped.size();
}

std::size_t StatementRuns::running(const std::string& tab) const {
  std::lock_guard l(m_);
  auto it = runs_.find(tab);
  return it == runs_.end() ? 0 : it->second.size();
}

StatementRuns::Listed::~Listed() {
  // A moved-from `Listed` holds no pointer, so the entry is erased just once, by its last holder.
  // The pointer is plain: the `StatementRuns` must outlive it.
  if (!runs_) return;
  std::lock_guard l(runs_->m_);
  runs_->every_.erase(id_);
}

StatementRuns::Listed StatementRuns::list(std::shared_ptr<StopRequest> stop) {
  std::lock_guard l(m_);
  std::uint64_t id = next_id_++;
  // `stop` must not be null, because `stop_all` calls it without a check.
  every_.emplace(id, std::move(stop));
  return Listed(this, id);
}

std::size_t StatementRuns::stop_all() {
  std::vector<std::shared_ptr<StopRequest>> all;
  {
    std::lock_guard l(m_);
    // Entries are copied, not removed: each stays until its `Listed` is destroyed, so `listed`
    // falls as runs end and a second `stop_all` asks the remaining ones again.
    for (auto& [id, stop] : every_) all.push_back(stop);
  }
  // Outside the lock: a request starts the cancel on the server.
  for (auto& stop : all) stop->request();
  return all.size();
}

std::size_t StatementRuns::listed() const {
  std::lock_guard l(m_);
  return every_.size();
}

Task<AsyncMutex::Guard> ConnPoolState::open_turn(std::string key) {
  co_return co_await open_locks_.lock(std::move(key));
}

std::optional<std::shared_ptr<const Engine>> ConnPoolState::engine(const std::string& key) const {
  std::lock_guard l(engines_lock_);
  auto it = engines_.find(key);
  if (it == engines_.end()) return std::nullopt;
  return it->second.engine;
}

bool ConnPoolState::any_engine(const EnginePick& pick) const {
  std::lock_guard l(engines_lock_);
  for (const auto& [key, entry] : engines_) {
    // `pick` runs under `engines_lock_`, here and in `take_engines`, so it must not call this
    // object's engine methods.
    if (pick(key, entry)) return true;
  }
  return false;
}

std::size_t ConnPoolState::engine_count() const {
  std::lock_guard l(engines_lock_);
  return engines_.size();
}

void ConnPoolState::put_engine(const std::string& key, PooledEngine engine) {
  std::lock_guard l(engines_lock_);
  engines_[key] = std::move(engine);
}

std::vector<std::pair<std::string, ConnPoolState::PooledEngine>> ConnPoolState::take_engines(
    const EnginePick& pick) {
  std::vector<std::pair<std::string, PooledEngine>> taken;
  std::lock_guard l(engines_lock_);
  for (auto it = engines_.begin(); it != engines_.end();) {
    if (pick(it->first, it->second)) {
      taken.emplace_back(it->first, std::move(it->second));
      // `erase` answers the next entry; advancing the erased iterator would be undefined.
      it = engines_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::shared_ptr<tunnel::Tunnel> ConnPoolState::tunnel(const std::string& key) const {
  std::lock_guard l(tunnels_lock_);
  auto it = tunnels_.find(key);
  return it == tunnels_.end() ? nullptr : it->second;
}

std::size_t ConnPoolState::tunnel_count() const {
  std::lock_guard l(tunnels_lock_);
  return tunnels_.size();
}

std::shared_ptr<tunnel::Tunnel> ConnPoolState::put_tunnel(const std::string& key,
                                                          std::shared_ptr<tunnel::Tunnel> tunnel) {
  std::lock_guard l(tunnels_lock_);
  auto& slot = tunnels_[key];
  // The swap leaves the old tunnel in the parameter, so the caller decides when it goes, after the
  // lock. For a new key the slot starts empty and the answer is null.
  std::swap(slot, tunnel);
  return tunnel;
}

std::vector<std::pair<std::string, std::shared_ptr<tunnel::Tunnel>>> ConnPoolState::take_tunnels(
    const TunnelPick& pick) {
  std::vector<std::pair<std::string, std::shared_ptr<tunnel::Tunnel>>> taken;
  std::lock_guard l(tunnels_lock_);
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (pick(it->first)) {
      taken.emplace_back(it->first, std::move(it->second));
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::optional<std::string> ConnPoolState::set_live(const std::string& key,
                                                   std::optional<Json> value, std::string ws) {
  std::lock_guard l(live_lock_);
  auto it = live_.find(key);
  if (!value) {
    if (it == live_.end()) return std::nullopt;
    // Saved before the erase destroys it. A removal ignores the `ws` passed in.
    std::string scope = std::move(it->second.ws);
    live_.erase(it);
    return scope;
  }
  // Both parts must match to count as unchanged: the same value under another workspace is
  // recorded and answers the new workspace.
  if (it != live_.end() && it->second.value == *value && it->second.ws == ws) return std::nullopt;
  // `ws` is copied, not moved, because the next line returns it.
  live_[key] = Live{std::move(*value), ws};
  return ws;
}

std::vector<std::pair<std::string, Json>> ConnPoolState::live_in(std::string_view ws) const {
  std::vector<std::pair<std::string, Json>> out;
  std::lock_guard l(live_lock_);
  for (const auto& [key, live] : live_) {
    if (live.ws == ws) out.emplace_back(key, live.value);
  }
  return out;
}

SubsystemState& AgentRuntimeState::get(
    const std::function<std::shared_ptr<SubsystemState>()>& make) {
  // Concurrent first callers wait until `make` has finished, and later callers' `make` is ignored.
  // If it throws, the next call tries again. It must not answer null, since the result is
  // dereferenced.
  std::call_once(once_, [&] { runtime_ = make(); });
  return *runtime_;
}

}  // namespace rz
