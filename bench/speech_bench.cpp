// The speech engine's voice detector over 60 s of spoken audio (espeak-ng
// sentences between silences, at 16 kHz mono), beside sherpa-onnx's own
// Node binding (npm sherpa-onnx-node) running the same Silero model over
// the same audio in the same run. Each round creates the detector, feeds
// every 512-sample window, takes the finished stretches and lets it go.
//
// Needs what scripts/setup installs under tests/clients/speech, espeak-ng,
// sox and node; without them the cases skip.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "speech/engine.h"
#include "speech/sherpa.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;

fs::path speech_client() { return fs::path(RZ_SOURCE_DIR) / "tests" / "clients" / "speech"; }
fs::path model() { return speech_client() / "models" / "silero_vad.onnx"; }

struct Audio {
  std::vector<float> samples;
  fs::path f32;
  std::string why_not;
};

const Audio& audio() {
  static Audio a = [] {
    Audio out;
    auto dir = fs::temp_directory_path() / ("rz-speech-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    static struct Cleanup {
      fs::path dir;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(dir, ec);
      }
    } cleanup{dir};
    const char* sentences[] = {
        "select every row from the orders table where the total is above one hundred",
        "the quick brown fox jumps over the lazy dog",
        "show me the slowest queries of the last week, grouped by database"};
    // Each sentence followed by a second of silence; the three repeated and
    // cut to 60 s.
    std::string cmd = "sox";
    for (int i = 0; i < 3; ++i) {
      auto wav = dir / ("s" + std::to_string(i) + ".wav");
      std::string say =
          "espeak-ng -s 150 -w '" + wav.string() + "' '" + sentences[i] + "' 2>/dev/null";
      if (std::system(say.c_str()) != 0) {
        out.why_not = "espeak-ng is missing";
        return out;
      }
      cmd += " '|sox " + wav.string() + " -p pad 0 1'";
    }
    auto raw = dir / "speech.raw";
    cmd += " -r 16000 -c 1 -b 32 -e floating-point -t raw '" + raw.string() +
           "' repeat 12 trim 0 60 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
      out.why_not = "sox is missing";
      return out;
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    out.samples.resize(bytes.size() / 4);
    std::memcpy(out.samples.data(), bytes.data(), out.samples.size() * 4);
    out.f32 = raw;
    return out;
  }();
  return a;
}

bool ready(benchmark::State& state) {
  speech::sherpa::set_library_folder(speech_client() / "node_modules" / "sherpa-onnx-linux-x64");
  if (!fs::exists(model())) {
    state.SkipWithError("the Silero model is not installed (scripts/setup)");
    return false;
  }
  if (!audio().why_not.empty()) {
    state.SkipWithError(audio().why_not.c_str());
    return false;
  }
  return true;
}

void BM_VadEngine(benchmark::State& state) {
  if (!ready(state)) return;
  const auto& a = audio();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto vad = speech::Vad::create(model().string(), 180);
    if (!vad) {
      state.SkipWithError(vad.error().c_str());
      return;
    }
    segments = 0;
    for (std::size_t at = 0; at < a.samples.size(); at += speech::kVadWindow) {
      (*vad)->accept(
          std::span(a.samples).subspan(at, std::min(speech::kVadWindow, a.samples.size() - at)));
      segments += (*vad)->drain().size();
    }
    (*vad)->flush();
    segments += (*vad)->drain().size();
    vad->reset();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["audio_s"] = static_cast<double>(a.samples.size()) / 16000;
}
BENCHMARK(BM_VadEngine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_VadNodeBinding(benchmark::State& state) {
  if (!ready(state)) return;
  const auto& a = audio();
  const int rounds = static_cast<int>(state.max_iterations);
  std::string cmd = "node '" + (fs::path(RZ_SOURCE_DIR) / "bench" / "speech_vad_node.js").string() +
                    "' '" + (speech_client() / "node_modules" / "sherpa-onnx-node").string() +
                    "' '" + model().string() + "' '" + a.f32.string() + "' " +
                    std::to_string(rounds);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<double> times;
  double segments = 0;
  char line[512];
  while (p && std::fgets(line, sizeof line, p)) {
    auto j = parse_json(line);
    if (!j) continue;
    times.push_back((*j)["seconds"].get<double>());
    segments = (*j)["segments"].get<double>();
  }
  if (p) ::pclose(p);
  if (times.size() != static_cast<std::size_t>(rounds)) {
    state.SkipWithError("node or sherpa-onnx-node did not run (scripts/setup)");
    return;
  }
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++]);
  state.counters["segments"] = segments;
  state.counters["audio_s"] = static_cast<double>(a.samples.size()) / 16000;
}
BENCHMARK(BM_VadNodeBinding)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
