// How a folder of core's map tells the folders above it what happened
// without naming them: events it owns, to which folders above subscribe
// ("a connection was edited", "a run was recorded", "a workspace was
// synced"). What a lower folder needs done by a folder above is no event:
// it declares an interface, and the core holds the implementation from
// the moment it is opened (core/entry/boot.h, `CoreParts`).
//
// The folder below declares the event type, in its own words, in its own
// header; this record only keeps the subscribers by type and names none.
// The boot (core/entry/boot.cpp) subscribes every one before the core is
// handed out, and nothing changes after that, so reading takes no lock. An
// event nobody subscribed to simply has no subscribers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/exec.h"
#include "core/runtime/core_fwd.h"

namespace rz {

class Hooks {
 public:
  // A subscriber that the event's publisher awaits, in the order of
  // subscription; what it fails at is its own to report.
  template <typename Event>
  using Awaited = std::function<Task<void>(CorePtr, Ctx, Event)>;
  // A subscriber run within the step that publishes the event.
  template <typename Event>
  using Inline = std::function<void(const CorePtr&, const Ctx&, const Event&)>;

  template <typename Event>
  void subscribe(Awaited<Event> run) {
    slot<std::vector<Awaited<Event>>>().push_back(std::move(run));
  }
  template <typename Event>
  void subscribe_inline(Inline<Event> run) {
    slot<std::vector<Inline<Event>>>().push_back(std::move(run));
  }

  template <typename Event>
  Task<void> publish(CorePtr core, Ctx ctx, Event event) const {
    if (const auto* runs = find<std::vector<Awaited<Event>>>()) {
      for (const auto& run : *runs) co_await run(core, ctx, event);
    }
  }
  template <typename Event>
  void publish_inline(const CorePtr& core, const Ctx& ctx, const Event& event) const {
    if (const auto* runs = find<std::vector<Inline<Event>>>()) {
      for (const auto& run : *runs) run(core, ctx, event);
    }
  }

 private:
  struct Slot {
    virtual ~Slot() = default;
  };
  template <typename T>
  struct Of : Slot {
    T value{};
  };

  template <typename T>
  T& slot() {
    auto& held = slots_[std::type_index(typeid(T))];
    if (!held) held = std::make_unique<Of<T>>();
    return static_cast<Of<T>&>(*held).value;
  }
  template <typename T>
  const T* find() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    return it == slots_.end() ? nullptr : &static_cast<const Of<T>&>(*it->second).value;
  }

  std::map<std::type_index, std::unique_ptr<Slot>> slots_;
};

}  // namespace rz
