// Round trips through the windowless host: one call written as a JSON line,
// its answer read back, one at a time, on a host that has already started
// and answered a first call: `app.state`, and a method nobody serves (the
// fixed cost of every call: reading, dispatching, answering). The anchor
// is the same exchange with `cat`,
// which echoes each line: what the pipes and process switches cost before
// the host does any work. The start (from the process's launch on a fresh
// data folder to its first answer) is measured on its own.
//
// The program is the one in RZ_BINARY_DIR when that is set, else this
// build's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/child.h"

namespace {

struct Child {
  pid_t pid = -1;
  FILE* in = nullptr;   // the child's standard input
  FILE* out = nullptr;  // the child's standard output

  Child(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    rz::StartedProcess child = rz::bench::start_piped(std::move(argv));
    pid = child.pid;
    in = fdopen(child.in.release(), "w");
    out = fdopen(child.out.release(), "r");
  }
  ~Child() {
    fclose(in);
    fclose(out);
    rz::bench::wait_exit(pid);
  }
  // Writes one line and reads lines until one mentions the call's id.
  void round_trip(const std::string& line, const std::string& want) {
    fputs(line.c_str(), in);
    fflush(in);
    char buf[65536];
    while (fgets(buf, sizeof buf, out)) {
      if (std::string_view(buf).find(want) != std::string_view::npos) return;
    }
    std::abort();
  }
};

std::string binary() {
  const char* dir = std::getenv("RZ_BINARY_DIR");
  return std::string(dir ? dir : RZ_BINARY_DIR) + "/rozuzover";
}

std::filesystem::path fresh_dir() {
  static std::random_device rd;
  return std::filesystem::temp_directory_path() / ("rz-bench-host-" + std::to_string(rd()));
}

std::string call_line(long id, const char* method = "app.state") {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\"}\n";
}
std::string id_mark(long id) { return "\"id\":" + std::to_string(id) + ","; }

void BM_Anchor_CatEcho(benchmark::State& state) {
  Child child("cat", {});
  long i = 0;
  for (auto _ : state) {
    ++i;
    child.round_trip(call_line(i), id_mark(i));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Anchor_CatEcho)->UseRealTime();

// From the launch on a fresh data folder to the first call's answer; the
// way out is not timed.
void BM_HeadlessStart(benchmark::State& state) {
  setenv("ROZUZOVER_VAULT", "file", 1);
  for (auto _ : state) {
    auto dir = fresh_dir();
    {
      Child child(binary(), {"--headless", "--data-dir", dir.string()});
      child.round_trip(call_line(1), id_mark(1));
      state.PauseTiming();
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HeadlessStart)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HeadlessRoundTrip(benchmark::State& state, const char* method) {
  auto dir = fresh_dir();
  setenv("ROZUZOVER_VAULT", "file", 1);
  {
    Child child(binary(), {"--headless", "--data-dir", dir.string()});
    // The start and the first call's own work are not part of a round trip.
    child.round_trip(call_line(0, method), id_mark(0));
    long i = 0;
    for (auto _ : state) {
      ++i;
      child.round_trip(call_line(i, method), id_mark(i));
    }
    state.SetItemsProcessed(state.iterations());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_HeadlessRoundTrip, app_state, "app.state")->UseRealTime();
BENCHMARK_CAPTURE(BM_HeadlessRoundTrip, unknown_method, "no.such.method")->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
