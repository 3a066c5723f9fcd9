// Shared set-up of the benchmarks: a booted core on a scratch folder.
#pragma once

#include "core/runtime/core.h"
#include "core/runtime/spaces.h"

#include <filesystem>
#include <future>
#include <random>

namespace rz::bench {

inline std::filesystem::path scratch_dir(const char* name) {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() /
           (std::string("rz-bench-") + name + "-" + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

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

class NoKeyring : public KeyringBackend {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view,
                                                              std::string_view) override {
    return std::unexpected("none");
  }
  std::expected<void, std::string> write(std::string_view, std::string_view,
                                         std::string_view) override {
    return std::unexpected("none");
  }
};

inline BootOptions boot_options(Runtime& rt) {
  auto host = std::make_shared<NullHost>();
  BootOptions o;
  o.sink = host;
  o.host = host;
  o.executor = rt.executor();
  o.blocking = rt.blocking_executor();
  o.keyring = std::make_shared<NoKeyring>();
  o.vault_env = std::optional<std::string>("file");
  return o;
}

template <typename T>
T block_on(Runtime& rt, Task<T> task) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(task), [&p](std::exception_ptr ep, T v) {
    if (ep) p.set_exception(ep);
    else p.set_value(std::move(v));
  });
  return f.get();
}

}  // namespace rz::bench
