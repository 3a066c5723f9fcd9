// The page's side of the shell: messages posted by the page to the WebKit
// script-message handler "rz", and what goes back (format in ui/README.md).
//
// Every message is checked with `command_allowed` against the page address
// that the web view reports at that moment (the caller passes it; it never
// comes from the message), so a page of any other origin is refused even
// when it reaches the handler. Admitted commands: "rpc", which goes through
// the boot's call path to the core, and the event operations (listen,
// unlisten, emit, emit_to) that carry the "core" channel. Anything that
// reaches "rpc" acts as the person at this computer, which is why the
// bridge is only this in-process channel and never a network port.
//
// Each page load is a generation: a new load drops the listeners of the
// old page, and an answer that finishes after its page went away is
// dropped by the sender rather than delivered to a page that reuses ids.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/exec.h"
#include "base/json.h"
#include "desktop/boot.h"

namespace rz {

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Delivers one message to the page of `generation` (window.__rzReceive);
  // called from any thread.
  using Send = std::function<void(std::uint64_t generation, Json message)>;

  Bridge(std::shared_ptr<CoreBoot> boot, Executor executor, Send send)
      : boot_(std::move(boot)), executor_(std::move(executor)), send_(std::move(send)) {}

  // A new page load started: the old page's listeners are gone.
  void page_changed();
  std::uint64_t generation() const { return generation_.load(); }

  // One message as the page posted it (JSON text), from the page at
  // `page_uri` in the window `window_label`.
  void handle_message(std::string_view window_label, std::string_view page_uri,
                      std::string_view message_text);

  // One back-end event object {"name", "payload"} to every "core" listener.
  void deliver_core_event(const Json& event);

  // How many listeners the current page has for `event`.
  std::size_t listener_count(std::string_view event) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::int64_t handler;
  };

  void answer(std::uint64_t generation, const Json& id, bool ok, Json value);
  void deliver(std::uint64_t generation, const std::string& event, const Json& payload);

  std::shared_ptr<CoreBoot> boot_;
  Executor executor_;
  Send send_;
  std::atomic<std::uint64_t> generation_{1};

  mutable std::mutex m_;
  std::uint64_t next_listener_ = 1;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
};

}  // namespace rz
