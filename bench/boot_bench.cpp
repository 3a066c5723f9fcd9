// Time to ready of the boot on a store with 100,000 history rows, against
// the anchor of opening and migrating that same store alone.
#include "bench_support.h"

#include "core/runtime/store.h"

#include <benchmark/benchmark.h>

namespace rz::bench {
namespace {

const std::filesystem::path& populated_dir() {
  static std::filesystem::path dir = [] {
    auto d = scratch_dir("boot");
    auto store = *LocalStore::open(d);
    (void)store->exec_batch("BEGIN");
    for (int i = 0; i < 100000; ++i) {
      std::string id = "h" + std::to_string(i);
      std::string at = "2026-01-01T00:00:" + std::to_string(i % 60) + ".000Z";
      (void)store->exec(
          "INSERT INTO history (id, ws, at, conn_id, db, statement, source, ok, rows, elapsed_ms) "
          "VALUES (?, 'personal', ?, 'c1', 'db', 'select * from t where id = 42', 'UI', 1, 1, 3)",
          {std::string_view(id), std::string_view(at)});
    }
    (void)store->exec_batch("COMMIT");
    return d;
  }();
  return dir;
}

void BM_Anchor_OpenStore(benchmark::State& state) {
  const auto& dir = populated_dir();
  for (auto _ : state) benchmark::DoNotOptimize(LocalStore::open(dir));
}
BENCHMARK(BM_Anchor_OpenStore)->Unit(benchmark::kMillisecond);

void BM_BootToReady(benchmark::State& state) {
  const auto& dir = populated_dir();
  Runtime rt(2, 1);
  for (auto _ : state) {
    auto core = open_core(dir, boot_options(rt));
    if (!core) state.SkipWithError(core.error().c_str());
    start_core_services(*core);
    benchmark::DoNotOptimize(core);
  }
}
BENCHMARK(BM_BootToReady)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
