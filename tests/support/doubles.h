// Stand-ins shared by tests and benchmarks: a host that does nothing, a
// keyring that is never there, and a way to run one task to its end from a
// plain thread.
#pragma once

#include "core/runtime/exec.h"
#include "core/runtime/host.h"
#include "core/runtime/vault.h"

#include <future>

namespace rz::testing {

class NullHost : public Host, public EventSink {
 public:
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::optional<std::string> save_dialog(std::string_view, const Json&) override { return {}; }
  std::optional<std::string> open_dialog(const Json&) override { return {}; }
  std::expected<void, std::string> copy_text(std::string_view) override { return {}; }
  std::expected<void, std::string> open_path(std::string_view) override { return {}; }
  std::expected<void, std::string> reveal_path(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  Task<Json> update(std::string) override { co_return Json::object(); }
  std::string platform() override { return "linux"; }
  void emit(std::string_view, Json) override {}
};

// A keyring that is never there, so the vault key lives in vault.key.
class NoKeyring : public KeyringBackend {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view,
                                                              std::string_view) override {
    return std::unexpected("no keyring here");
  }
  std::expected<void, std::string> write(std::string_view, std::string_view,
                                         std::string_view) override {
    return std::unexpected("no keyring here");
  }
};

// Runs `task` on the runtime and waits for its value.
template <typename T>
T block_on(Executor ex, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(ex, std::move(task), [&p](std::exception_ptr ep, T v) {
    if (ep) {
      p.set_exception(ep);
    } else {
      p.set_value(std::move(v));
    }
  });
  return f.get();
}

}  // namespace rz::testing
