// A booted core on a fresh data folder, with a host and an event sink that
// record what reaches them, for tests that drive the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/account/account.h"
#include "core/entry/boot.h"
#include "core/entry/call.h"
#include "core/runtime/dispatcher.h"
#include "core/runtime/spaces.h"
#include "tests/support/doubles.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace rz::testing {

class RecordingHost : public Host, public EventSink {
 public:
  Result<void> open_url(std::string_view url) override {
    std::lock_guard l(m);
    opened.emplace_back(url);
    return {};
  }
  std::optional<std::string> save_dialog(std::string_view name,
                                         std::span<const DialogFilter> filters) override {
    std::lock_guard l(m);
    dialogs.push_back({std::string(name), {filters.begin(), filters.end()}});
    return save_path;
  }
  std::optional<std::string> open_dialog(std::span<const DialogFilter> filters) override {
    std::lock_guard l(m);
    dialogs.push_back({std::nullopt, {filters.begin(), filters.end()}});
    return open_path_answer;
  }
  Result<void> copy_text(std::string_view text) override {
    std::lock_guard l(m);
    copied.emplace_back(text);
    return {};
  }
  Result<void> open_path(std::string_view) override { return {}; }
  Result<void> reveal_path(std::string_view) override { return {}; }
  void notify(std::string_view title, std::string_view body) override {
    std::lock_guard l(m);
    notices.emplace_back(title, body);
  }
  Task<Json> update(std::string action) override {
    Json out = update_answer;
    out["action"] = action;
    co_return out;
  }
  std::string platform() override { return "linux"; }
  void emit(std::string_view name, Json payload) override {
    std::lock_guard l(m);
    events.push_back(front_end_event(name, std::move(payload)));
  }
  std::vector<Json> take_events() {
    std::lock_guard l(m);
    return std::exchange(events, {});
  }

  std::mutex m;
  std::vector<std::string> opened, copied;
  std::vector<std::pair<std::string, std::string>> notices;  // title, body
  std::vector<Json> events;
  std::optional<std::string> save_path, open_path_answer;
  // The dialogs shown: the save dialog's default name (none for an open
  // dialog) and the filters.
  struct Dialog {
    std::optional<std::string> name;
    std::vector<DialogFilter> filters;
  };
  std::vector<Dialog> dialogs;
  Json update_answer = Json{{"state", "idle"}};
};

class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { boot(); }
  void TearDown() override {
    core.reset();
    runtime.shutdown();
    // Tunnels still saying goodbye resume their waiters on this runtime.
    background::end_all(std::chrono::seconds(10));
  }

  void boot() {
    core.reset();
    // Speech models are looked for (and fetched) in the test's own folder,
    // never in the home folder of whoever runs the tests.
    ::setenv("RIVAZERU_SPEECH_DIR", (dir.path() / "speech").c_str(), 1);
    BootOptions options = file_vault_boot(runtime, host);
    options.parts = parts;
    auto opened = open_core(dir.path(), std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    core = *opened;
    // No browser comes back in these tests: a sign-in gives up at once.
    account_of(*core)->sign_in_wait.set(std::chrono::milliseconds(200));
  }

  // Runs one call through the call entry, as the front end would.
  Result<Json> call(const std::string& method, Json params = nullptr, Ctx ctx = {}) {
    return block(core_call(core, std::move(ctx), method, std::move(params)));
  }

  // The one pending write approval, once a write has entered it.
  Json pending_one(const Ctx& in) {
    Json found = Json::object();
    const bool seen = eventually(
        [&] {
          auto pending = call("approval.pending", nullptr, in);
          if (!pending || pending->size() != 1) return false;
          found = (*pending)[0];
          return true;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(20));
    if (!seen) ADD_FAILURE() << "no pending approval appeared";
    return found;
  }

  template <typename T>
  T block(Task<T> task) {
    return block_on(runtime.executor(), std::move(task));
  }

  // Changes the preferences through their one path, as a method does.
  void change_prefs(const std::function<void(Prefs&)>& edit) {
    auto turn = block(core->prefs.turn());
    auto changed = core->prefs.change(turn, edit);
    ASSERT_TRUE(changed.has_value()) << changed.error();
  }

  TempDir dir;
  // What the core is opened with; a test gives its doubles here and boots
  // again.
  CoreParts parts = program_parts();
  Runtime runtime{4, 2};
  std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
  CorePtr core;
};

}  // namespace rz::testing
