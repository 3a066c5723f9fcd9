// The two seams through which the core reaches the operating system and the
// front end: the host services and the event sink. The shell implements both
// (the desktop window, or the windowless host); the core holds one of each
// for its whole life and may call them from any thread, holding none of its
// own locks while it does.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "base/json.h"

namespace rz {

// A filter of a file dialog: its name and the extensions it shows, each
// without the dot ("*": every file).
struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const DialogFilter&) const = default;
};

class Host {
 public:
  virtual ~Host() = default;
  // Hands the target to the system's default handler without waiting for it.
  virtual Result<void> open_url(std::string_view url) = 0;
  // Blocks until the person closes the dialog; none means cancelled.
  virtual std::optional<std::string> save_dialog(std::string_view default_name,
                                                 std::span<const DialogFilter> filters) = 0;
  virtual std::optional<std::string> open_dialog(std::span<const DialogFilter> filters) = 0;
  virtual Result<void> copy_text(std::string_view text) = 0;
  virtual Result<void> open_path(std::string_view path) = 0;
  virtual Result<void> reveal_path(std::string_view path) = 0;
  // Never reports a failure.
  virtual void notify(std::string_view title, std::string_view body) = 0;
  // Runs the self-updater's action only when awaited; yields its status.
  virtual Task<Json> update(std::string action) = 0;
  virtual std::string platform() = 0;
};

// A host service's own failure text as the error its callers answer.
inline Result<void> host_outcome(const std::expected<void, std::string>& done) {
  if (!done) return fail(ErrorCode::internal, done.error());
  return {};
}

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers {"name", "payload"} on the front end's "core" channel; never
  // fails to the caller.
  virtual void emit(std::string_view name, Json payload) = 0;
};

// The wire form of an event as the front end receives it.
inline Json front_end_event(std::string_view name, Json payload) {
  Json out = Json::object();
  out["name"] = std::string(name);
  out["payload"] = std::move(payload);
  return out;
}

}  // namespace rz
