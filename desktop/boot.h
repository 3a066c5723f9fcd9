// The shell's side of the core: the watched boot status, the boot task, and
// the call path from a front-end `rpc` call to the core's call entry.
//
// `BootState` starts as Booting. One boot runs `BootConfig::body` on the
// blocking pool; on success the background services are started and Ready
// is published, on failure the failure is logged and Failed is published.
// A call waits (without a time limit, holding no thread) until the status
// is not Booting. A call that finds Failed switches it back to Booting
// under the write lock and starts exactly one new boot; calls that arrive
// while that boot runs wait for the same outcome. After `close` (the
// program is ending) every call is refused.
//
// Both shells use this unit, the windowless host and the desktop window;
// each supplies its own host services and event sink through the boot
// body.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/after_answer.h"
#include "base/error.h"
#include "base/exec.h"
#include "base/give_up.h"
#include "base/json.h"
#include "base/sync.h"
#include "core/runtime/core_fwd.h"
#include "core/runtime/host.h"
#include "core/runtime/method_table.h"

namespace rz {

class BootState {
 public:
  struct Booting {};
  struct Ready {
    CorePtr core;
  };
  struct Failed {
    std::string text;
  };
  using Value = std::variant<Booting, Ready, Failed>;

  BootState() : value_(Booting{}) {}

  Watched<Value>& watched() { return value_; }
  // The core when it is Ready, without waiting; null otherwise.
  CorePtr ready_core() const;
  bool closed() const { return closed_.load(); }
  // Ends the status for good: waiting calls and later calls are refused.
  void close();

 private:
  Watched<Value> value_;
  std::atomic<bool> closed_ = false;
};

// The blocking body of one boot: the core, or the failure text.
using BootBody = std::function<std::expected<CorePtr, std::string>()>;

struct BootConfig {
  Executor executor;  // where the boot task and the calls run
  Executor blocking;  // the pool the boot body runs on
  BootBody body;
  // Started once per successful boot, before Ready is published.
  std::function<void(const CorePtr&)> start_services;
  // Runs after every publish (the desktop rewrites its tray labels here).
  std::function<void()> after_publish;
};

// Resolves the data folder at each boot; the error is the failure text.
using DataDirResolver = std::function<std::expected<std::filesystem::path, std::string>()>;

// The usual boot body: resolve the folder, then open the core with the
// shell's event sink and host services, on the runtime's executors.
BootBody open_core_body(DataDirResolver data_dir, std::shared_ptr<EventSink> sink,
                        std::shared_ptr<Host> host, Executor executor, Executor blocking,
                        Executor connections);

// One queue per record of the calls that change it (the record the method
// table names for the method), in arrival order. A call's place is taken
// when it arrives, on the thread that reads the calls one after another,
// before it is spawned; the call then waits until every earlier change of
// its record has been answered. Calls of other records, and calls that
// change nothing, never wait here.
class ChangeOrder {
 public:
  class Turn {
   public:
    Turn() = default;
    Turn(std::shared_ptr<Watched<bool>> before, std::shared_ptr<Watched<bool>> mine)
        : before_(std::move(before)), mine_(std::move(mine)) {}
    Turn(Turn&&) noexcept = default;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    // Lets the next change of the record go, also when the call never ran.
    ~Turn() {
      if (mine_) mine_->set(true);
    }
    // Until every earlier change of the record has been answered.
    Task<void> wait();

   private:
    std::shared_ptr<Watched<bool>> before_;  // the previous change is done
    std::shared_ptr<Watched<bool>> mine_;
  };

  // The place of a call of `method`; an empty turn when it changes no record.
  Turn enter(std::string_view method);
  // The same for the method's row of the table (nullptr: an unknown method).
  Turn enter(const MethodEntry* entry);

 private:
  std::mutex m_;
  std::map<Record, std::shared_ptr<Watched<bool>>> last_;
};

class CoreBoot {
 public:
  explicit CoreBoot(BootConfig config) : config_(std::move(config)) {}
  CoreBoot(const CoreBoot&) = delete;
  CoreBoot& operator=(const CoreBoot&) = delete;

  BootState& state() { return state_; }
  const BootConfig& config() const { return config_; }
  ChangeOrder& changes() { return changes_; }

 private:
  BootConfig config_;
  BootState state_;
  ChangeOrder changes_;
};

// Starts one boot as a task and returns at once.
void start_core(const std::shared_ptr<CoreBoot>& boot);

// One front-end call: restart check, wait for the boot, then the core's call
// entry with a context of the desktop's own. Absent params become JSON null.
// Refusals before the core: code "boot" with the failure text, or with
// "Rozuzover is shutting down" once the status is closed. `repeated_params`
// names the members the parameters' text gave more than once; `give_up` is
// what the shell answers should it give up on the call; `after_answer`,
// where it says that the answer has gone out.
Task<Result<Json>> rpc_call(std::shared_ptr<CoreBoot> boot, std::string method,
                            std::optional<Json> params,
                            std::vector<std::string> repeated_params = {},
                            std::shared_ptr<GiveUpAnswer> give_up = {},
                            std::shared_ptr<AfterAnswer> after_answer = {});

// A call as a shell receives it: takes its place among the changes of its
// record now, then answers the task that waits for its turn and runs
// `rpc_call`. Call it in arrival order, before spawning the task.
// `give_up` is what the shell answers should it give up on the call;
// `after_answer`, where the shell says that the answer has gone out.
Task<Result<Json>> arriving_call(const std::shared_ptr<CoreBoot>& boot, std::string method,
                                 std::optional<Json> params,
                                 std::vector<std::string> repeated_params = {},
                                 std::shared_ptr<GiveUpAnswer> give_up = {},
                                 std::shared_ptr<AfterAnswer> after_answer = {});

}  // namespace rz
