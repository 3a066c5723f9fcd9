// The cache of loaded workspaces, the screens' workspaces, the default
// active workspace and the workspace scope of a call.
#include "core/runtime/spaces.h"

#include <atomic>
#include <mutex>

namespace rz {

namespace {
// One count serves every `Spaces` object in the process, so a change in one cache also moves it
// for readers of another. That can cost them a needless reload but never hides a change.
std::atomic<std::uint64_t> workspace_changes{0};
}  // namespace

std::uint64_t workspace_cache_changes() {
  return workspace_changes.load(std::memory_order_acquire);
}

void count_workspace_cache_change() { workspace_changes.fetch_add(1, std::memory_order_release); }

// Two callers that miss at the same time may both load the same id; `keep` then settles which
// entry stays. Nothing is cached here.
std::shared_ptr<CachedWorkspace> Spaces::load(const std::string& id) const {
  return loader_(*core_, id);
}

std::shared_ptr<CachedWorkspace> Spaces::cached(const std::string& id) const {
  std::shared_lock l(cache_lock_);
  auto it = cache_.find(id);
  return it == cache_.end() ? nullptr : it->second;
}

std::shared_ptr<CachedWorkspace> Spaces::keep(const std::string& id,
                                              std::shared_ptr<CachedWorkspace> entry) {
  std::unique_lock l(cache_lock_);
  // `emplace` leaves an existing entry alone. If A and B both miss on "w1" and A arrives first, B
  // gets A's entry back and its own is dropped, so both work on one record.
  auto [it, inserted] = cache_.emplace(id, std::move(entry));
  if (inserted) count_workspace_cache_change();
  return it->second;
}

void Spaces::put(const std::string& id, std::shared_ptr<CachedWorkspace> entry) {
  std::unique_lock l(cache_lock_);
  cache_[id] = std::move(entry);
  // Counted after the assignment: the other way round, a reader could pair the new count with the
  // old entry and take it for current.
  count_workspace_cache_change();
}

void Spaces::forget(std::string_view id) {
  // Locals are destroyed in reverse order, so this must stay declared before the lock for the
  // entry's destructor to run unlocked.
  std::shared_ptr<CachedWorkspace> dropped;  // let go after the lock
  std::unique_lock l(cache_lock_);
  if (auto it = cache_.find(id); it != cache_.end()) {
    dropped = std::move(it->second);
    cache_.erase(it);
    count_workspace_cache_change();
  }
}

void Spaces::forget_all_but(std::string_view kept) {
  std::unique_lock l(cache_lock_);
  std::erase_if(cache_, [&](const auto& e) { return e.first != kept; });
  // Rises by one however many entries went, even none; it signals a possible change, not an
  // amount.
  count_workspace_cache_change();
}

std::optional<std::string> Spaces::screen_workspace(const std::string& screen) const {
  std::shared_lock l(screens_lock_);
  auto it = screen_workspaces_.find(screen);
  if (it == screen_workspaces_.end()) return std::nullopt;
  return it->second;
}

void Spaces::set_screen_workspace(const std::string& screen, std::string ws) {
  std::unique_lock l(screens_lock_);
  screen_workspaces_[screen] = std::move(ws);
}

std::vector<std::string> Spaces::screens_on(std::string_view ws) const {
  std::vector<std::string> out;
  std::shared_lock l(screens_lock_);
  for (const auto& [screen, on] : screen_workspaces_) {
    if (on == ws) out.push_back(screen);
  }
  return out;
}

void set_default_active_workspace(Spaces& spaces, std::string id) {
  spaces.default_workspace->set(std::move(id));
}

std::optional<std::string> request_workspace(const Ctx& ctx) { return ctx.workspace_scope; }

std::string current_workspace_id(const Spaces& spaces, const Ctx& ctx) {
  if (ctx.workspace_scope) return *ctx.workspace_scope;
  return spaces.default_workspace->get();
}

}  // namespace rz
