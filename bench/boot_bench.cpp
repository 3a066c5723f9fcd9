// Time to ready of the boot on a store that holds what the boot reads: the
// language, stored preferences, the active workspace's record and its
// environments (5,000 of them), against the anchor of opening and migrating
// that same store alone. The scratch folders go when the program ends.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "bench_support.h"
#include "core/runtime/env_rows.h"
#include "core/runtime/kv.h"
#include "core/runtime/prefs.h"
#include "core/runtime/store.h"
#include "core/workspace/store.h"
#include "core/workspace/tables.h"
#include "core/workspace/workspace.h"

namespace rz::bench {
namespace {

constexpr int kEnvs = 5000;

struct Populated {
  Populated() : dir(scratch_dir("boot")), home(scratch_dir("boot-home")) {
    // The boot's background probes start a login shell and the MCP server
    // writes its runtime file under the home folder: a home of its own keeps
    // the tester's shell set-up (which can take seconds) out of each boot's
    // release and the tester's home untouched.
    ::setenv("HOME", home.c_str(), 1);
    // A set-up that failed shows in BM_BootToReady's check of what the boot
    // reads. The rows are written by their owners' own functions, through a
    // core opened once on the folder.
    Runtime rt(2, 1);
    auto core = open_core(dir, boot_options(rt));
    if (!core) return;
    LocalStore& store = *(*core)->store;
    (void)kv_put(store, "locale", std::string("en"));
    (void)kv_put(store, "active_ws", std::string("personal"));
    (void)save_prefs(store, Prefs{});
    Workspace ws;
    ws.id = "personal";
    ws.name = "Personal";
    ws.version = 1;
    (void)save_workspace(**core, ws);
    (void)store.exec_batch("BEGIN");
    for (int i = 0; i < kEnvs; ++i) {
      EnvRec env;
      env.id = "env" + std::to_string(i);
      env.name = "Environment " + std::to_string(i);
      env.order = i;
      env.version = 1;
      (void)save_env(store, "personal", env);
    }
    (void)store.exec_batch("COMMIT");
    (void)release_core(std::move(*core), dir);
  }
  ~Populated() {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(home);
  }
  std::filesystem::path dir;
  std::filesystem::path home;
};

const std::filesystem::path& populated_dir() {
  static Populated p;
  return p.dir;
}

void BM_Anchor_OpenStore(benchmark::State& state) {
  const auto& dir = populated_dir();
  for (auto _ : state) benchmark::DoNotOptimize(LocalStore::open(dir));
}
BENCHMARK(BM_Anchor_OpenStore)->Unit(benchmark::kMillisecond);

void BM_BootToReady(benchmark::State& state) {
  const auto& dir = populated_dir();
  Runtime rt(2, 1);
  {
    // What the boot reads is what was set up: the stored active workspace
    // with its environments.
    auto core = open_core(dir, boot_options(rt));
    auto ws = core ? load_workspace(**core, "personal")
                   : Result<Workspace>(std::unexpected(RpcError::msg(ErrorCode::boot, "no core")));
    if (!ws || ws->envs.size() != kEnvs || ws->name != "Personal") {
      state.SkipWithError("the boot does not read the stored workspace");
      return;
    }
    if (!release_core(std::move(*core), dir)) {
      state.SkipWithError("the core did not let go of its data folder");
      return;
    }
  }
  for (auto _ : state) {
    auto core = open_core(dir, boot_options(rt));
    if (!core) {
      state.SkipWithError(core.error().message.c_str());
      break;
    }
    start_core_services(*core);
    benchmark::DoNotOptimize(core);
    // The next boot needs the folder: this core and the tasks it started
    // let go of it first, outside the measured time.
    state.PauseTiming();
    const bool released = release_core(std::move(*core), dir);
    state.ResumeTiming();
    if (!released) {
      state.SkipWithError("the core did not let go of its data folder");
      break;
    }
  }
}
BENCHMARK(BM_BootToReady)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
