// Time to ready of the boot on a store that holds what the boot reads: the
// language, stored preferences, the active workspace's record and its
// environments (5,000 of them), against the anchor of opening and migrating
// that same store alone. The scratch folder goes when the program ends.
#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "core/runtime/kv.h"
#include "core/runtime/prefs.h"
#include "core/runtime/store.h"
#include "core/workspace/workspace.h"

namespace rz::bench {
namespace {

constexpr int kEnvs = 5000;

struct Populated {
  Populated() : dir(scratch_dir("boot")) {
    auto store = *LocalStore::open(dir);
    (void)kv_put(*store, "locale", std::string("en"));
    (void)kv_put(*store, "active_ws", std::string("personal"));
    (void)save_prefs(*store, Prefs{});
    (void)store->exec(
        "INSERT INTO workspaces (id, team, data, version) VALUES ('personal', 0, ?, 1)",
        {std::string_view(R"({"name":"Personal"})")});
    (void)store->exec_batch("BEGIN");
    for (int i = 0; i < kEnvs; ++i) {
      const std::string id = "env" + std::to_string(i);
      const std::string data = R"({"id":")" + id + R"(","name":"Environment )" + std::to_string(i) +
                               R"(","color":"#3b82f6"})";
      (void)store->exec("INSERT INTO envs (ws, id, data, version) VALUES ('personal', ?, ?, 1)",
                        {std::string_view(id), std::string_view(data)});
    }
    (void)store->exec_batch("COMMIT");
  }
  ~Populated() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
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
                   : Result<Workspace>(std::unexpected(RpcError::msg("boot", "no core")));
    if (!ws || ws->envs.size() != kEnvs || ws->name != "Personal") {
      state.SkipWithError("the boot does not read the stored workspace");
      return;
    }
  }
  for (auto _ : state) {
    auto core = open_core(dir, boot_options(rt));
    if (!core) {
      state.SkipWithError(core.error().c_str());
      break;
    }
    start_core_services(*core);
    benchmark::DoNotOptimize(core);
  }
}
BENCHMARK(BM_BootToReady)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
