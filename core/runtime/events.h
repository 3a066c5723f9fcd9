// The event bus: every event the core pushes leaves through here.
//
// Two audiences: the front end, through the shell's EventSink, and any
// number of in-process subscribers on a broadcast channel (the event
// streams of paired tablets). An event may carry the id of the workspace it
// belongs to; the front end sees a scoped event only when that is the
// computer's default active workspace, while subscribers get every event
// with its scope and filter for their own screen.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/host.h"

namespace rz {

struct CoreEvent {
  std::string name;
  std::optional<std::string> scope;
  Json payload;
};

// The default active workspace id, shared by the workspace scoping and the bus.
class SharedWorkspaceId {
 public:
  std::string get() const {
    std::shared_lock l(lock_);
    return id_;
  }
  void set(std::string v) {
    std::unique_lock l(lock_);
    id_ = std::move(v);
  }

 private:
  mutable std::shared_mutex lock_;
  std::string id_ = "personal";
};

inline constexpr std::size_t kEventChannelCapacity = 1024;

// Names whose events belong to the current workspace.
bool is_scoped_event_name(std::string_view name);

// Something that can publish events without knowing the core.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  // Publishes with no workspace scope, whatever the name.
  virtual void emit(std::string_view name, Json payload) = 0;
};

class EventBus : public EventEmitter {
 public:
  EventBus(std::shared_ptr<EventSink> sink, std::shared_ptr<SharedWorkspaceId> default_workspace);

  void publish(std::string_view name, Json payload, std::optional<std::string> scope);
  void emit(std::string_view name, Json payload) override { publish(name, std::move(payload), {}); }
  Broadcast<CoreEvent>::Receiver subscribe() { return channel_.subscribe(); }
  std::size_t subscriber_count() const { return channel_.receiver_count(); }

 private:
  std::shared_ptr<EventSink> sink_;
  Broadcast<CoreEvent> channel_;
  std::shared_ptr<SharedWorkspaceId> default_workspace_;
};

// Publishes on the core's bus; "tree" and "workspace" are scoped to the
// call's current workspace.
void emit_event(const Core& core, const Ctx& ctx, std::string_view name, Json payload);
void publish_event(EventBus& bus, std::string_view name, Json payload,
                   std::optional<std::string> scope);

}  // namespace rz
