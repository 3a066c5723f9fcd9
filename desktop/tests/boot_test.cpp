// The boot status and the call path, in process, with boot bodies that the
// tests hold back, fail or count.
#include "desktop/boot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "core/entry/boot.h"
#include "core/runtime/store.h"
#include "core/runtime/version.h"
#include "tests/support/doubles.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using rz::testing::TempDir;

// Holds boot bodies back until opened.
class Gate {
 public:
  void open() {
    {
      std::lock_guard l(m_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock l(m_);
    cv_.wait(l, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

using rz::testing::NullHost;

class BootTest : public ::testing::Test {
 protected:
  ~BootTest() override { runtime.shutdown(); }

  // A boot of the shell with `body`; start_services is counted.
  std::shared_ptr<CoreBoot> make_boot(BootBody body) {
    BootConfig c;
    c.executor = runtime.executor();
    c.blocking = runtime.blocking_executor();
    c.body = std::move(body);
    c.start_services = [this](const CorePtr& core) {
      ++services_started;
      start_core_services(core);
    };
    c.after_publish = [this] { ++publishes; };
    return std::make_shared<CoreBoot>(std::move(c));
  }

  // A real core on the test's folder, with the vault key in a file.
  std::expected<CorePtr, std::string> open_real_core() {
    BootOptions o;
    auto host = std::make_shared<NullHost>();
    o.sink = host;
    o.host = host;
    o.executor = runtime.executor();
    o.blocking = runtime.blocking_executor();
    o.vault_env = std::optional<std::string>("file");
    auto core = open_core(dir.path(), std::move(o));
    if (!core) return std::unexpected(std::move(core.error().message));
    return std::move(*core);
  }

  // Starts one call; its answer arrives in the future.
  std::future<Result<Json>> call(const std::shared_ptr<CoreBoot>& boot, std::string method) {
    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto fut = promise->get_future();
    auto task = [](std::shared_ptr<CoreBoot> boot, std::string method,
                   std::shared_ptr<std::promise<Result<Json>>> promise) -> Task<void> {
      Result<Json> r = co_await rpc_call(std::move(boot), std::move(method), std::nullopt);
      promise->set_value(std::move(r));
    };
    spawn_detached(runtime.executor(), task(boot, std::move(method), promise), "test call");
    return fut;
  }

  static bool eventually(const std::function<bool()>& done) {
    return testing::eventually(done, 10s);
  }

  static bool failed(const std::shared_ptr<CoreBoot>& boot) {
    return std::holds_alternative<BootState::Failed>(boot->state().watched().get());
  }

  Runtime runtime{2, 4};
  TempDir dir;
  std::atomic<int> services_started = 0;
  std::atomic<int> publishes = 0;
};

TEST_F(BootTest, ACallDuringTheBootIsServedOnceTheCoreIsReady) {
  // Shared: the boot body may still be leaving pass() when the test ends.
  auto gate = std::make_shared<Gate>();
  auto boot = make_boot([this, gate] {
    gate->pass();
    return open_real_core();
  });
  start_core(boot);
  auto answer = call(boot, "app.state");
  EXPECT_EQ(answer.wait_for(100ms), std::future_status::timeout) << "answered before the boot";
  gate->open();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["version"], kAppVersion);
  EXPECT_EQ(services_started, 1);
  EXPECT_TRUE(boot->state().ready_core());

  // Once ready, later calls go straight through and start nothing.
  auto again = call(boot, "history.list");
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(again.get());
  EXPECT_EQ(services_started, 1);
  // The hook runs after the state is set, so a woken caller may be answered
  // before it has run.
  EXPECT_TRUE(eventually([&] { return publishes == 1; }));
  EXPECT_EQ(publishes, 1);
}

TEST_F(BootTest, CallsAfterAFailureShareOneNewBootAndItsOutcome) {
  std::atomic<int> boots = 0;
  Gate second_boot;
  auto boot = make_boot([&]() -> std::expected<CorePtr, std::string> {
    int n = ++boots;
    if (n == 2) second_boot.pass();
    return std::unexpected("failure #" + std::to_string(n));
  });
  start_core(boot);
  ASSERT_TRUE(eventually([&] { return failed(boot); }));
  EXPECT_EQ(boots, 1);

  auto first = call(boot, "app.state");
  ASSERT_TRUE(eventually([&] { return boots == 2; }));
  auto second = call(boot, "app.state");
  // The second call finds the restarted boot still running and only waits.
  std::this_thread::sleep_for(200ms);
  second_boot.open();

  for (auto* f : {&first, &second}) {
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "boot");
    EXPECT_EQ(r.error().message, "failure #2");
    EXPECT_FALSE(r.error().data);
  }
  EXPECT_EQ(boots, 2);
  EXPECT_EQ(services_started, 0);

  // A failure again leaves the new text in place.
  ASSERT_TRUE(failed(boot));
  EXPECT_EQ(std::get<BootState::Failed>(boot->state().watched().get()).text, "failure #2");
}

TEST_F(BootTest, AThrowingBodyIsAFailedBoot) {
  auto boot = make_boot(
      []() -> std::expected<CorePtr, std::string> { throw std::runtime_error("disk on fire"); });
  start_core(boot);
  ASSERT_TRUE(eventually([&] { return failed(boot); }));
  auto text = std::get<BootState::Failed>(boot->state().watched().get()).text;
  EXPECT_NE(text.find("disk on fire"), std::string::npos) << text;
}

TEST_F(BootTest, ClosingRefusesWaitingAndLaterCalls) {
  // Shared: the boot body may still be leaving pass() when the test ends.
  auto gate = std::make_shared<Gate>();
  auto boot = make_boot([this, gate] {
    gate->pass();
    return open_real_core();
  });
  start_core(boot);
  auto waiting = call(boot, "app.state");
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  boot->state().close();

  auto later = call(boot, "app.state");
  for (auto* f : {&waiting, &later}) {
    ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "boot");
    EXPECT_EQ(r.error().message, "Rozuzover is shutting down");
  }
  gate->open();  // lets the blocking pool finish before the runtime stops
}

// The tasks a core starts hold it for a while after its opener lets go;
// once they end, the core and its folder's lock are gone, and a core opens
// on the same folder again. None of them keeps the core for good.
TEST_F(BootTest, ACoreLetsGoOfItsFolderOnceItsStartedTasksEnd) {
  for (int round = 0; round < 2; ++round) {
    auto core = open_real_core();
    ASSERT_TRUE(core) << "round " << round << ": " << core.error();
    start_core_services(*core);
    std::weak_ptr<Core> weak = *core;
    core->reset();
    EXPECT_TRUE(eventually([&] { return weak.expired(); })) << "round " << round;
    EXPECT_TRUE(eventually([&] { return LocalStore::open(dir.path()).has_value(); }))
        << "round " << round;
  }
}

// On the way out the core's own background tasks (the MCP servers, the
// pollers, the agent's sweep) end at the stop, well within the wait, and
// nothing starts after it.
TEST_F(BootTest, TheCoresBackgroundWorkEndsAtItsStop) {
  auto core = open_real_core();
  ASSERT_TRUE(core) << core.error();
  start_core_services(*core);
  ASSERT_GT((*core)->work.inside(), 0u);
  const auto at = std::chrono::steady_clock::now();
  EXPECT_TRUE(end_core_work(**core, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::seconds(2));
  EXPECT_EQ((*core)->work.inside(), 0u);
  EXPECT_FALSE(spawn_detached((*core)->work, runtime.executor(), sleep_for(std::chrono::seconds(1)),
                              "after the stop"));
  std::weak_ptr<Core> weak = *core;
  core->reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST(ChangeOrder, OnlyLaterChangesOfTheSameRecordWait) {
  Runtime runtime{2, 2};
  ChangeOrder order;
  auto first = std::make_unique<ChangeOrder::Turn>(order.enter("prefs.set"));
  ChangeOrder::Turn second = order.enter("mcp.configure");  // the same record
  ChangeOrder::Turn third = order.enter("prefs.set");
  ChangeOrder::Turn tabs = order.enter("tabs.save");
  ChangeOrder::Turn reading = order.enter("app.state");

  auto waited = [&runtime](ChangeOrder::Turn& turn) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto task = [](ChangeOrder::Turn& turn,
                   std::shared_ptr<std::promise<void>> done) -> Task<void> {
      co_await turn.wait();
      done->set_value();
    };
    spawn_detached(runtime.executor(), task(turn, done), "turn");
    return future;
  };
  auto third_done = waited(third);
  auto second_done = waited(second);
  EXPECT_EQ(waited(tabs).wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited(reading).wait_for(10s), std::future_status::ready);
  EXPECT_EQ(second_done.wait_for(50ms), std::future_status::timeout);

  first.reset();  // the first change is answered
  EXPECT_EQ(second_done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(third_done.wait_for(50ms), std::future_status::timeout);
  { ChangeOrder::Turn gone = std::move(second); }
  EXPECT_EQ(third_done.wait_for(10s), std::future_status::ready);
  runtime.shutdown();
}

}  // namespace
}  // namespace rz
