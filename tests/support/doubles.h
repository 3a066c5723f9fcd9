// Stand-ins of the core's seams shared by tests and benchmarks: a host that
// does nothing, a keyring that is never there, and the boot options that
// put them together.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/exec.h"
#include "core/entry/boot.h"
#include "core/runtime/host.h"
#include "core/runtime/vault.h"
#include "tests/support/block_on.h"

namespace rz::testing {

class NullHost : public Host, public EventSink {
 public:
  Result<void> open_url(std::string_view) override { return {}; }
  std::optional<std::string> save_dialog(std::string_view, std::span<const DialogFilter>) override {
    return {};
  }
  std::optional<std::string> open_dialog(std::span<const DialogFilter>) override { return {}; }
  Result<void> copy_text(std::string_view) override { return {}; }
  Result<void> open_path(std::string_view) override { return {}; }
  Result<void> reveal_path(std::string_view) override { return {}; }
  void notify(std::string_view, std::string_view) override {}
  Task<Json> update(std::string) override { co_return Json::object(); }
  std::string platform() override { return "linux"; }
  void emit(std::string_view, Json) override {}
};

// A keyring that is never there, so the vault key lives in vault.key.
class NoKeyring : public KeyringBackend {
 public:
  std::expected<KeyringEntry, std::string> probe(std::string_view, std::string_view) override {
    return KeyringEntry::no_service;
  }
  std::expected<std::optional<std::string>, std::string> read(std::string_view,
                                                              std::string_view) override {
    return std::unexpected("no keyring here");
  }
  std::expected<void, std::string> write(std::string_view, std::string_view,
                                         std::string_view) override {
    return std::unexpected("no keyring here");
  }
};

// Boots on `rt`'s executors with `host` as both host and event sink, and the
// vault key in vault.key: a test never reaches the tester's own keyring.
template <typename H>
BootOptions file_vault_boot(Runtime& rt, std::shared_ptr<H> host) {
  BootOptions o;
  o.sink = host;
  o.host = host;
  o.executor = rt.executor();
  o.blocking = rt.blocking_executor();
  o.keyring = std::make_shared<NoKeyring>();
  o.vault_env = std::optional<std::string>("file");
  return o;
}

}  // namespace rz::testing
