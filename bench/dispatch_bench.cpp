// Calls per second of cheap methods through the call entry. Two anchors in
// the same run: a bare task round trip from outside the runtime (what every
// call from a host thread pays for the hand-off), and a bare awaited call
// inside one task (what the dispatch path adds beyond a coroutine call).
#include <benchmark/benchmark.h>

#include "bench_support.h"

namespace rz::bench {
namespace {

Task<Result<Json>> trivial() { co_return Json::object(); }

constexpr int kBatch = 1000;

// kBatch awaited calls inside one task: no thread hand-off per call, so
// this measures the dispatch path itself.
Task<int> trivial_batch() {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) ok += (co_await trivial()).has_value();
  co_return ok;
}

Task<int> dispatch_batch(CorePtr core, std::string method) {
  int ok = 0;
  for (int i = 0; i < kBatch; ++i) {
    Ctx ctx;
    auto r = co_await core_call(core, ctx, method, Json(nullptr));
    ok += r.has_value();
  }
  co_return ok;
}

struct Booted {
  Booted() : rt(4, 2), dir(scratch_dir("dispatch")) { core = *open_core(dir, boot_options(rt)); }
  ~Booted() {
    core.reset();
    rt.shutdown();
    std::filesystem::remove_all(dir);
  }
  Runtime rt;
  std::filesystem::path dir;
  CorePtr core;
};

Booted& booted() {
  static Booted b;
  return b;
}

void BM_Anchor_TaskRoundTrip(benchmark::State& state) {
  auto& b = booted();
  for (auto _ : state) benchmark::DoNotOptimize(block_on(b.rt, trivial()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_TaskRoundTrip)->UseRealTime();

void BM_Anchor_AwaitInTask(benchmark::State& state) {
  auto& b = booted();
  for (auto _ : state) benchmark::DoNotOptimize(block_on(b.rt, trivial_batch()));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_Anchor_AwaitInTask)->UseRealTime();

void BM_DispatchInTask(benchmark::State& state, const char* method) {
  auto& b = booted();
  for (auto _ : state) benchmark::DoNotOptimize(block_on(b.rt, dispatch_batch(b.core, method)));
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK_CAPTURE(BM_DispatchInTask, team_settings, "team.settings")->UseRealTime();
BENCHMARK_CAPTURE(BM_DispatchInTask, tabs_load, "tabs.load")->UseRealTime();
BENCHMARK_CAPTURE(BM_DispatchInTask, app_state, "app.state")->UseRealTime();

void BM_Dispatch(benchmark::State& state, const char* method) {
  auto& b = booted();
  for (auto _ : state) {
    auto r = block_on(b.rt, core_call(b.core, Ctx{}, method, Json(nullptr)));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Dispatch, team_settings, "team.settings")->UseRealTime();
BENCHMARK_CAPTURE(BM_Dispatch, unknown_method, "no.such.method")->UseRealTime();

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
