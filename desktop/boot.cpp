// The boot task and the call path of the shell.
#include "desktop/boot.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "base/context.h"
#include "core/entry/boot.h"
#include "core/entry/call.h"
#include "core/runtime/spaces.h"

namespace rz {

namespace {

// Opens the core in the background and carries each call to it, with BootState as the meeting
// point: the boot task publishes Ready or Failed there, and calls wait on the same value. A call
// that finds a failure starts one new boot and waits for its outcome. Calls that come in through
// arriving_call first take a turn, so that changes to the same thing run in the order they
// arrived. After close, calls are refused with the text below.
constexpr const char* kShuttingDown = "Rozuzover is shutting down";

bool is_booting(const BootState::Value& v) { return std::holds_alternative<BootState::Booting>(v); }

// The hook runs after the value is set, so a hook that reads the state sees the new one.
void publish(CoreBoot& boot, BootState::Value value) {
  boot.state().watched().set(std::move(value));
  if (boot.config().after_publish) boot.config().after_publish();
}

Task<void> core_boot_task(std::shared_ptr<CoreBoot> boot) {
  std::expected<CorePtr, std::string> outcome = std::unexpected(std::string());
  try {
    // A copy, because the body in the config is needed again if this boot fails and a later call
    // restarts it.
    BootBody body = boot->config().body;
    // The body runs on the blocking executor, so opening the core does not hold up the one this
    // task runs on.
    outcome = co_await run_blocking(boot->config().blocking, std::move(body));
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string("the core boot ended abnormally: ") + e.what());
  } catch (...) {
    outcome = std::unexpected(std::string("the core boot ended abnormally"));
  }
  // A null core counts as a failure. Published as Ready, it would look like no core to ready_core
  // and still be handed on by a waiting call.
  if (outcome && !*outcome) outcome = std::unexpected(std::string("the core boot gave no core"));

  if (!outcome) {
    spdlog::error("core failed to start: {}", outcome.error());
    publish(*boot, BootState::Failed{std::move(outcome.error())});
    co_return;
  }
  CorePtr core = std::move(*outcome);
  // Runs before Ready is published, so calls waiting for the boot are released only after this
  // step.
  if (boot->config().start_services) {
    try {
      boot->config().start_services(core);
    } catch (const std::exception& e) {
      // The services never fail the boot; one that throws is only reported.
      spdlog::error("starting the background services: {}", e.what());
    }
  }
  publish(*boot, BootState::Ready{std::move(core)});
}

}  // namespace

CorePtr BootState::ready_core() const {
  // Works on its own copy of the value, so a change of state meanwhile cannot pull the core away.
  Value v = value_.get();
  if (auto* r = std::get_if<Ready>(&v)) return r->core;
  return nullptr;
}

void BootState::close() {
  // The flag goes first, so whoever finds the value closed finds the flag set as well.
  closed_.store(true);
  value_.close();
}

BootBody open_core_body(DataDirResolver data_dir, std::shared_ptr<EventSink> sink,
                        std::shared_ptr<Host> host, Executor executor, Executor blocking,
                        Executor connections) {
  return [data_dir = std::move(data_dir), sink = std::move(sink), host = std::move(host),
          executor = std::move(executor), blocking = std::move(blocking),
          connections = std::move(connections)]() -> std::expected<CorePtr, std::string> {
    // Resolved inside the body, so each boot asks for the directory anew. The captures are copied
    // into the options and not moved, which lets the body run more than once.
    auto dir = data_dir();
    if (!dir) return std::unexpected(dir.error());
    BootOptions options;
    options.sink = sink;
    options.host = host;
    options.executor = executor;
    options.blocking = blocking;
    options.connections = connections;
    auto core = open_core(*dir, std::move(options));
    // Only the message goes on; the error's code is dropped here.
    if (!core) return std::unexpected(std::move(core.error().message));
    return std::move(*core);
  };
}

// Returns at once when no turn came before; otherwise waits for that turn's flag to become true
// and then lets go of it.
Task<void> ChangeOrder::Turn::wait() {
  if (!before_) co_return;
  (void)co_await before_->wait_until([](bool done) { return done; });
  before_.reset();
}

ChangeOrder::Turn ChangeOrder::enter(std::string_view method) { return enter(find_method(method)); }

ChangeOrder::Turn ChangeOrder::enter(const MethodEntry* entry) {
  // An unknown method, or one that changes nothing, gets an empty turn and never waits.
  if (!entry || !entry->changes) return {};
  auto mine = std::make_shared<Watched<bool>>(false);
  // Reading the last flag and replacing it happen under one lock, so two arrivals cannot queue
  // behind the same turn. With A, B and C under one key, A waits for nothing, B for A and C for B;
  // another key has its own chain.
  std::lock_guard lock(m_);
  auto& last = last_[*entry->changes];
  // Each turn holds only the one before it, so the chain frees itself.
  Turn turn(std::move(last), mine);
  last = std::move(mine);
  return turn;
}

namespace {

// rpc_call of a method the caller looked up already (`entry`, nullptr for
// an unknown one).
Task<Result<Json>> call_of(std::shared_ptr<CoreBoot> boot, const MethodEntry* entry,
                           std::string method, std::optional<Json> params,
                           std::vector<std::string> repeated_params,
                           std::shared_ptr<GiveUpAnswer> give_up,
                           std::shared_ptr<AfterAnswer> after_answer);

Task<Result<Json>> call_in_turn(std::shared_ptr<CoreBoot> boot, ChangeOrder::Turn turn,
                                const MethodEntry* entry, std::string method,
                                std::optional<Json> params,
                                std::vector<std::string> repeated_params,
                                std::shared_ptr<GiveUpAnswer> give_up,
                                std::shared_ptr<AfterAnswer> after_answer) {
  // The turn is a parameter of this coroutine, so it stays alive until the call below has
  // finished.
  co_await turn.wait();
  co_return co_await call_of(std::move(boot), entry, std::move(method), std::move(params),
                             std::move(repeated_params), std::move(give_up),
                             std::move(after_answer));
}

}  // namespace

Task<Result<Json>> arriving_call(const std::shared_ptr<CoreBoot>& boot, std::string method,
                                 std::optional<Json> params,
                                 std::vector<std::string> repeated_params,
                                 std::shared_ptr<GiveUpAnswer> give_up,
                                 std::shared_ptr<AfterAnswer> after_answer) {
  // Looked up once: the turn and the dispatch both take this row.
  const MethodEntry* entry = find_method(method);
  // Taken here, in a plain function, and not inside the coroutine: the place in the order is fixed
  // by when arriving_call is called, whenever the returned task gets to run.
  ChangeOrder::Turn turn = boot->changes().enter(entry);
  return call_in_turn(boot, std::move(turn), entry, std::move(method), std::move(params),
                      std::move(repeated_params), std::move(give_up), std::move(after_answer));
}

// Neither checks nor sets the state, so a restart must have put Booting there first, as call_of
// does.
void start_core(const std::shared_ptr<CoreBoot>& boot) {
  spawn_detached(boot->config().executor, core_boot_task(boot), "core boot");
}

// Takes no turn, so a change made through here does not wait for earlier ones.
Task<Result<Json>> rpc_call(std::shared_ptr<CoreBoot> boot, std::string method,
                            std::optional<Json> params, std::vector<std::string> repeated_params,
                            std::shared_ptr<GiveUpAnswer> give_up,
                            std::shared_ptr<AfterAnswer> after_answer) {
  const MethodEntry* entry = find_method(method);
  co_return co_await call_of(std::move(boot), entry, std::move(method), std::move(params),
                             std::move(repeated_params), std::move(give_up),
                             std::move(after_answer));
}

namespace {

Task<Result<Json>> call_of(std::shared_ptr<CoreBoot> boot, const MethodEntry* entry,
                           std::string method, std::optional<Json> params,
                           std::vector<std::string> repeated_params,
                           std::shared_ptr<GiveUpAnswer> give_up,
                           std::shared_ptr<AfterAnswer> after_answer) {
  BootState& state = boot->state();
  if (state.closed()) co_return fail(RpcError::msg(ErrorCode::boot, kShuttingDown));

  // A core that is up takes the call at once; only a call that finds none
  // looks for a failure to restart and waits for the boot.
  CorePtr core = state.ready_core();
  if (!core) {
    // Restart check: under the write lock, so that of several calls that
    // find the same failure exactly one starts the next boot.
    bool restart = state.watched().modify([](BootState::Value& v) {
      if (!std::holds_alternative<BootState::Failed>(v)) return false;
      // Set in the same step as the check. If three calls find Failed, the first gets true and the
      // others see Booting and get false. Were Failed left in place, the wait below would end at
      // once with the old failure.
      v = BootState::Booting{};
      return true;
    });
    if (restart) start_core(boot);

    auto not_booting = [](const BootState::Value& v) { return !is_booting(v); };
    std::optional<BootState::Value> outcome = co_await state.watched().wait_until(not_booting);
    // Checked again because the shell may have closed during the wait.
    if (!outcome || state.closed()) co_return fail(RpcError::msg(ErrorCode::boot, kShuttingDown));
    // There is no second try within a call: a boot that fails while it waits is its answer, and
    // the next call starts another.
    if (auto* failed = std::get_if<BootState::Failed>(&*outcome)) {
      co_return fail(RpcError::make(ErrorCode::boot, std::move(failed->text)));
    }
    core = std::get<BootState::Ready>(*outcome).core;
  }

  // Absent parameters go on as JSON null.
  Json p = params ? std::move(*params) : Json(nullptr);
  // A named context: g++ 12 mishandles a temporary built inside a co_await
  // expression as a coroutine's argument.
  Ctx ctx;
  ctx.repeated_params = std::move(repeated_params);
  ctx.give_up = std::move(give_up);
  ctx.after_answer = std::move(after_answer);
  co_return co_await core_call(std::move(core), std::move(ctx), entry, std::move(method),
                               std::move(p));
}

}  // namespace

}  // namespace rz
