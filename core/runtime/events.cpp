// Scoping and delivery of core events.
#include "core/runtime/events.h"

#include "core/runtime/core.h"
#include "core/runtime/spaces.h"

namespace rz {

bool is_scoped_event_name(std::string_view name) { return name == "tree" || name == "workspace"; }

EventBus::EventBus(std::shared_ptr<EventSink> sink,
                   std::shared_ptr<SharedWorkspaceId> default_workspace)
    : sink_(std::move(sink)),
      channel_(kEventChannelCapacity),
      default_workspace_(std::move(default_workspace)) {}

void EventBus::publish(std::string_view name, Json payload, std::optional<std::string> scope) {
  // Front-end test first, under the default id's read lock only.
  bool for_front_end = true;
  if (scope) for_front_end = (*scope == default_workspace_->get());
  // Subscribers get a deep copy; nothing is built when nobody listens.
  if (channel_.receiver_count() > 0) {
    channel_.send(CoreEvent{std::string(name), scope, payload});
  }
  if (for_front_end && sink_) sink_->emit(name, std::move(payload));
}

void publish_event(EventBus& bus, std::string_view name, Json payload,
                   std::optional<std::string> scope) {
  bus.publish(name, std::move(payload), std::move(scope));
}

void emit_event(const Core& core, const Ctx& ctx, std::string_view name, Json payload) {
  std::optional<std::string> scope;
  if (is_scoped_event_name(name)) scope = current_workspace_id(core.spaces, ctx);
  core.bus->publish(name, std::move(payload), std::move(scope));
}

}  // namespace rz
