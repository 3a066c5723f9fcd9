// The speech engine's voice detector over 60 s of spoken audio (espeak-ng
// sentences between silences, at 16 kHz mono), beside sherpa-onnx's own
// Node binding (npm sherpa-onnx-node) running the same Silero model over
// the same audio in the same run. Each round creates the detector, feeds
// every 512-sample window, takes the finished stretches and lets it go.
//
// And the download of a 200 MB test model set from the loopback models peer
// (tests/peers/models/peer.py): fetch, check, unpack, check again and
// install, beside one curl process fetching the same packed parts plus
// sha256sum over them, in the same run.
//
// And 60 s of that audio fed as 100 ms pieces through the windowless host's
// speech.piece (base64 in JSON lines, the dispatcher, the recording's own
// thread and the recording), beside the same pieces fed straight to the engine worker
// of the same stand-in engine in this process, in the same run, and through
// the speech service in this process between the two. The host's case
// reports its time over the worker's as "x_worker".
//
// Needs what scripts/setup installs under tests/clients/speech, espeak-ng,
// sox and node; without them the cases skip.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "bench/child.h"
#include "bench/host_pipe.h"
#include "speech/download.h"
#include "speech/engine.h"
#include "speech/http_fetch.h"
#include "speech/service.h"
#include "speech/sherpa.h"
#include "speech/speech_service.h"
#include "speech/standin.h"
#include "speech/tests/models_peer.h"
#include "speech/tests/standin_set.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;

// RZ_SPEECH_CLIENT names the install of another work tree.
fs::path speech_client() {
  // An unset variable and one set to an empty string both fall back to the folder in this source
  // tree.
  if (const char* d = std::getenv("RZ_SPEECH_CLIENT"); d && *d) return d;
  return fs::path(RZ_SOURCE_DIR) / "tests" / "clients" / "speech";
}
fs::path model() { return speech_client() / "models" / "silero_vad.onnx"; }

// The same 60 s in two forms: `samples` for the cases that run in this process, and `f32`, the raw
// file on disk, for the node process, which is handed a path. An empty `why_not` means both can be
// used.
struct Audio {
  std::vector<float> samples;
  fs::path f32;
  std::string why_not;
};

// Made once, on the first call, and shared by the cases, so espeak-ng and sox run outside their
// clocks. On a failure `samples` stays empty and `why_not` holds the reason, which ready() turns
// into a skip.
const Audio& audio() {
  static Audio a = [] {
    Audio out;
    auto dir = fs::temp_directory_path() / ("rz-speech-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Static, so the folder outlives this lambda: the node case opens the raw file long after
    // audio() has returned. The error_code form of remove_all keeps a failed removal from throwing
    // out of a destructor at exit.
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
    std::vector<std::string> join{"sox"};
    for (int i = 0; i < 3; ++i) {
      auto wav = dir / ("s" + std::to_string(i) + ".wav");
      auto padded = dir / ("p" + std::to_string(i) + ".wav");
      if (run_program({"espeak-ng", "-s", "150", "-w", wav.string(), sentences[i]},
                      ChildStream::null)
              .status != 0) {
        out.why_not = "espeak-ng is missing";
        return out;
      }
      // "pad 0 1" adds nothing before the sentence and one second after it, which gives the
      // detector a gap to end each stretch on.
      if (run_program({"sox", wav.string(), padded.string(), "pad", "0", "1"}, ChildStream::null)
              .status != 0) {
        out.why_not = "sox is missing";
        return out;
      }
      join.push_back(padded.string());
    }
    auto raw = dir / "speech.raw";
    // sox applies format options to the file name that follows them, so these must come after the
    // padded inputs and right before the raw output. The effects then follow the output name.
    for (const char* arg :
         {"-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw"}) {
      join.push_back(arg);
    }
    join.push_back(raw.string());
    // "repeat 12" plays the joined sentences thirteen times in all, and "trim 0 60" keeps the
    // first 60 s of that, or 960000 samples at 16 kHz.
    for (const char* arg : {"repeat", "12", "trim", "0", "60"}) join.push_back(arg);
    if (run_program(std::move(join), ChildStream::null).status != 0) {
      out.why_not = "sox is missing";
      return out;
    }
    std::ifstream in(raw, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    // The raw file has no header, only 4-byte floats, so 3840000 bytes become 960000 samples. The
    // division drops a tail shorter than one float, and the copy below uses the rounded size so it
    // can't overrun.
    out.samples.resize(bytes.size() / 4);
    std::memcpy(out.samples.data(), bytes.data(), out.samples.size() * 4);
    out.f32 = raw;
    return out;
  }();
  return a;
}

// Does more than check: it also points the sherpa loader at the installed library, so it has to
// run before a detector or an engine is created. When it returns false the skip is already
// recorded on `state`, and the caller must return without entering its loop. The model is looked
// for first, so a missing install costs no speech synthesis.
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
    // Cleared each round, so the counter shows what one pass found and not the sum of ten. It
    // should be compared with the node case's count: a different number means the two did not do
    // the same work.
    segments = 0;
    // 60 s is exactly 1875 windows of 512 samples; for another length the min() makes the last
    // window shorter. Finished stretches are drained after every window, so the cost of taking
    // them out is part of the time.
    for (std::size_t at = 0; at < a.samples.size(); at += speech::kVadWindow) {
      (*vad)->accept(
          std::span(a.samples).subspan(at, std::min(speech::kVadWindow, a.samples.size() - at)));
      segments += (*vad)->drain().size();
    }
    (*vad)->flush();
    // A stretch still open when the audio ends is closed only by the flush, so a second drain is
    // needed to count it.
    segments += (*vad)->drain().size();
    // This resets the owning pointer, not the detector behind it: the detector is destroyed here,
    // before the clock is read, so that letting it go is timed too.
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
  // The count set by Iterations(10) below. The child gets it as an argument and runs all the
  // rounds itself, so starting node is not part of any round's time.
  const int rounds = static_cast<int>(state.max_iterations);
  ProcessSpec node;
  node.argv = {"node",
               (fs::path(RZ_SOURCE_DIR) / "bench" / "speech_vad_node.js").string(),
               (speech_client() / "node_modules" / "sherpa-onnx-node").string(),
               model().string(),
               a.f32.string(),
               std::to_string(rounds)};
  node.out = ChildStream::pipe;
  auto started = start_program(std::move(node));
  // release() gives the descriptor up to the FILE, so the fclose below is the one place that
  // closes it.
  FILE* p = started ? ::fdopen(started->out.release(), "r") : nullptr;
  std::vector<double> times;
  double segments = 0;
  char line[512];
  // The child prints one JSON object per round with its own measured seconds. Lines that don't
  // parse as JSON are passed over, so other output on the pipe doesn't end the reading.
  while (p && std::fgets(line, sizeof line, p)) {
    auto j = parse_json(line);
    if (!j) continue;
    times.push_back((*j)["seconds"].get<double>());
    segments = (*j)["segments"].get<double>();
  }
  if (p) ::fclose(p);
  if (started) wait_exit(started->pid);
  // The loop below takes one entry of `times` per iteration without a bounds check, so the count
  // must match exactly. This also catches a child that never started, which leaves `times` empty.
  if (times.size() != static_cast<std::size_t>(rounds)) {
    state.SkipWithError("node or sherpa-onnx-node did not run (scripts/setup)");
    return;
  }
  std::size_t i = 0;
  // No work happens here: the rounds are already over, and the loop only hands their times to the
  // library.
  for (auto _ : state) state.SetIterationTime(times[i++]);
  state.counters["segments"] = segments;
  state.counters["audio_s"] = static_cast<double>(a.samples.size()) / 16000;
}
BENCHMARK(BM_VadNodeBinding)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// ---- the download of a model set

using speech::testing::sha256_hex;

// The 200 MB set served by the peer: one file in 64 MiB parts.
struct ServedSet {
  fs::path root;  // the peer's folder
  // -1 means no peer was started. The destructor tests for a positive pid because kill() with 0 or
  // a negative number signals whole groups of processes.
  pid_t peer = -1;
  int port = 0;
  speech::Manifest manifest;
  std::vector<std::string> urls;
  std::string why_not;
  // The peer is killed and reaped before its folder goes, so it is no longer serving files from a
  // tree that is being deleted.
  ~ServedSet() {
    if (peer > 0) {
      ::kill(peer, SIGKILL);
      wait_exit(peer);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

ServedSet& served() {
  static ServedSet s = [] {
    ServedSet out;
    out.root = fs::temp_directory_path() / ("rz-speech-bench-set-" + std::to_string(::getpid()));
    fs::create_directories(out.root / "b1");
    const std::size_t size = 200'000'000, part = 64u << 20;
    std::string data(size, '\0');
    // A fixed seed gives the same bytes in every run. Random data hardly compresses, so the packed
    // parts stay close to 200 MB and the transfer is not made small by gzip.
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      auto v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    Json parts = Json::array();
    std::uint64_t packed = 0;
    // 200000000 bytes in parts of 67108864 make three: two full ones at offsets 0 and 67108864,
    // and a last one of 65782272 bytes at 134217728, where substr() stops at the end of the data.
    // They are named 00-00.gz to 00-02.gz; the name has room for one digit of `k`.
    for (std::size_t off = 0, k = 0; off < size; off += part, ++k) {
      std::string piece = data.substr(off, part), gz = speech::testing::gzip(piece, 1);
      std::string name = "00-0" + std::to_string(k) + ".gz";
      // The stream is a temporary, so the file is flushed and closed at the end of this statement,
      // well before the peer starts.
      std::ofstream(out.root / "b1" / name, std::ios::binary) << gz;
      parts.push_back({{"name", name},
                       {"offset", off},
                       {"size", piece.size()},
                       {"sha256", sha256_hex(piece)},
                       {"packed", gz.size()},
                       {"packed_sha256", sha256_hex(gz)}});
      packed += gz.size();
    }
    Json m = {{"set", "b1"},
              {"created", "2026-12-01T00:00:00Z"},
              {"size", size},
              {"packed", packed},
              {"files", Json::array({{{"path", "model/big.onnx"},
                                      {"size", size},
                                      {"sha256", sha256_hex(data)},
                                      {"parts", parts}}})},
              {"licenses", Json::array()}};
    out.manifest = *speech::parse_manifest(m.dump());
    ProcessSpec spec;
    // Port 0 lets the system choose a free port, so the peer has to tell which one it got; that is
    // the line read from its output below.
    spec.argv = {"/usr/bin/python3",
                 (fs::path(RZ_SOURCE_DIR) / "tests" / "peers" / "models" / "peer.py").string(),
                 "--port",
                 "0",
                 "--root",
                 out.root.string()};
    spec.out = ChildStream::pipe;
    auto started = start_program(std::move(spec));
    if (!started) {
      out.why_not = "the models peer did not start";
      return out;
    }
    // Stored before the port line is checked, so that the destructor also stops a peer that
    // started but answered with something else.
    out.peer = started->pid;
    std::string line;
    char c;
    while (::read(started->out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    if (!line.starts_with("port ")) {
      out.why_not = "the models peer did not start";
      return out;
    }
    // Skips the five characters of "port ", so "port 40123" gives 40123.
    out.port = std::stoi(line.substr(5));
    for (const auto& p : out.manifest.files[0].parts)
      out.urls.push_back("http://127.0.0.1:" + std::to_string(out.port) + "/b1/" + p.name);
    return out;
  }();
  return s;
}

void BM_DownloadSet(benchmark::State& state) {
  auto& s = served();
  if (!s.why_not.empty()) {
    state.SkipWithError(s.why_not.c_str());
    return;
  }
  auto models = s.root / "models";
  for (auto _ : state) {
    std::error_code ec;
    // Each round starts without an installed set, so every one does the whole download. The
    // removal stays outside the clock.
    fs::remove_all(models, ec);
    speech::ModelStore store;
    store.models_folder = models;
    store.manifest = s.manifest;
    store.base_url = "http://127.0.0.1:" + std::to_string(s.port) + "/";
    store.fetch = speech::http_fetch;
    StopToken token;
    auto start = std::chrono::steady_clock::now();
    auto r = speech::download_model_set(store, nullptr, token, nullptr);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
  }
  fs::remove_all(models);
  // Both download cases count packed bytes, the ones that cross the connection, so their rates can
  // be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.manifest.packed));
}
BENCHMARK(BM_DownloadSet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DownloadCurlSha256sum(benchmark::State& state) {
  auto& s = served();
  if (!s.why_not.empty()) {
    state.SkipWithError(s.why_not.c_str());
    return;
  }
  auto dir = s.root / "curl";
  std::vector<std::string> fetch{"curl", "-s", "-f"}, sum{"sha256sum"};
  for (std::size_t i = 0; i < s.urls.size(); ++i) {
    auto out = (dir / ("p" + std::to_string(i))).string();
    // Each URL is followed by its own -o, which lets one curl process fetch all the parts. With -f
    // an HTTP error counts as a failure and no error page is saved as a part.
    fetch.insert(fetch.end(), {s.urls[i], "-o", out});
    sum.push_back(out);
  }
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir);
    auto start = std::chrono::steady_clock::now();
    int rc = run_program(fetch).status;
    // The sums are computed only after a good fetch, and inside the same clock, because the case
    // beside it checks hashes as part of its time.
    if (rc == 0) rc = run_program(sum).status;
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (rc != 0) {
      state.SkipWithError("curl or sha256sum failed");
      return;
    }
  }
  fs::remove_all(dir);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.manifest.packed));
}
BENCHMARK(BM_DownloadCurlSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- pieces of a dictation

constexpr std::size_t kPiece = 1600;  // 100 ms at 16 kHz

struct Dictation {
  fs::path root, models, standin;
  std::vector<std::int16_t> samples;
  std::string why_not;
};

const Dictation& dictation() {
  static Dictation d = [] {
    Dictation out;
    out.root = fs::temp_directory_path() / ("rz-speech-bench-host-" + std::to_string(::getpid()));
    out.models = out.root / "models";
    out.standin = out.root / "standin.json";
    fs::create_directories(out.models);
    auto runtime = speech_client() / "node_modules" / "sherpa-onnx-linux-x64";
    if (auto failed =
            speech::testing::write_standin_set(out.standin, out.models, model(), runtime,
                                               {"select every row from the orders table"})) {
      out.why_not = *failed;
      return out;
    }
    // Clamping comes first because a float beyond the 16-bit range has no defined conversion: 1.2
    // is held to 1.0 and becomes 32767, while 0.5 becomes 16383, the fraction being cut off.
    for (float f : audio().samples)
      out.samples.push_back(static_cast<std::int16_t>(std::clamp(f, -1.0f, 1.0f) * 32767));
    ::setenv("ROZUZOVER_ALLOW_ENV", "1", 1);
    ::setenv("ROZUZOVER_SPEECH_STANDIN", out.standin.c_str(), 1);
    ::setenv("RIVAZERU_SPEECH_DIR", out.models.c_str(), 1);
    return out;
  }();
  // Constructed after `d`, and therefore destroyed before it at exit, so `d.root` is still a valid
  // path when the folder is removed.
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(d.root, ec);
    }
  } cleanup;
  return d;
}

// ready() has to pass first: dictation() builds on the model file and on the samples from audio(),
// and has no check of its own for missing audio.
bool dictation_ready(benchmark::State& state) {
  if (!ready(state)) return false;
  if (!dictation().why_not.empty()) {
    state.SkipWithError(dictation().why_not.c_str());
    return false;
  }
  return true;
}

// Filled in by BM_PiecesStraightToWorker, which is registered before the host's case and so runs
// first. It stays 0 when a filter leaves that case out or it stops early.
double worker_mean = 0;  // seconds, from the worker's case of this run

void BM_PiecesStraightToWorker(benchmark::State& state) {
  if (!dictation_ready(state)) return;
  const auto& d = dictation();
  auto setup = speech::make_speech_setup(d.root / "data");
  speech::apply_standin(setup);
  auto engine = setup.engine_loader(setup.current_store->set_folder());
  if (!engine) {
    state.SkipWithError(engine.error().c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    // A fresh recording for each round, opened before the clock starts, so only the feeding is
    // timed.
    auto live = (*engine)->open_with_words({});
    if (!live) {
      state.SkipWithError(live.error().text().c_str());
      return;
    }
    auto start = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < d.samples.size(); at += kPiece) {
      auto fed =
          (*live)->feed(std::span(d.samples).subspan(at, std::min(kPiece, d.samples.size() - at)));
      benchmark::DoNotOptimize(fed);
    }
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += t;
    state.SetIterationTime(t);
  }
  worker_mean = total / static_cast<double>(state.iterations());
  // Rounds up, so a short last piece is counted: 960000 samples are 600 pieces, and 960001 would
  // be 601.
  state.counters["pieces"] = static_cast<double>((d.samples.size() + kPiece - 1) / kPiece);
}
BENCHMARK(BM_PiecesStraightToWorker)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PiecesThroughHost(benchmark::State& state) {
  if (!dictation_ready(state)) return;
  const auto& d = dictation();
  // The pieces as the front end sends them, made before the clock starts.
  std::vector<std::string> pcm;
  for (std::size_t at = 0; at < d.samples.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, d.samples.size() - at);
    std::string bytes;
    for (std::size_t k = 0; k < n; ++k) {
      // Going through an unsigned type makes the shift and the mask work on the plain bit pattern.
      // The low byte goes first: -2 is 0xfffe and is sent as fe, ff.
      auto v = static_cast<std::uint16_t>(d.samples[at + k]);
      bytes.push_back(static_cast<char>(v & 0xff));
      bytes.push_back(static_cast<char>(v >> 8));
    }
    pcm.push_back(base64_encode(bytes));
  }
  fs::remove_all(d.root / "host");
  HostPipe host(d.root / "host");
  // Waits for the engine to load, up to 200 polls 50 ms apart, or about 10 s, so that loading is
  // not charged to the first round. If it never gets ready the case goes on, and a failing
  // speech.open then reports the reason.
  for (int i = 0; i < 200; ++i) {
    Json st = host.wait(host.send("speech.status", Json::object()));
    if (st["result"]["state"] == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  double total = 0;
  for (auto _ : state) {
    Json opened = host.wait(host.send("speech.open", Json{{"screen", "bench"}}));
    if (!opened["result"].is_object()) {
      state.SkipWithError(("speech.open: " + opened.dump()).c_str());
      return;
    }
    const std::string id = opened["result"]["id"];
    auto start = std::chrono::steady_clock::now();
    // The next piece is sent only after the last one is answered, so the time is a sum of full
    // round trips and pieces never queue up.
    for (const auto& p : pcm) {
      Json live =
          host.wait(host.send("speech.piece", Json{{"id", id}, {"screen", "bench"}, {"pcm", p}}));
      if (!live["result"].is_object()) {
        state.SkipWithError(("speech.piece: " + live.dump()).c_str());
        return;
      }
    }
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    total += t;
    state.SetIterationTime(t);
    // Ends the recording after the time is taken, so the next round opens a new one and does not
    // add to this one's audio.
    host.wait(host.send("speech.cancel", Json{{"id", id}, {"screen", "bench"}}));
  }
  const double mean = total / static_cast<double>(state.iterations());
  // Left out when there is no worker time to divide by. A mean of 12 ms here against 10 ms in the
  // worker shows as 1.2.
  if (worker_mean > 0) state.counters["x_worker"] = mean / worker_mean;
  state.counters["pieces"] = static_cast<double>(pcm.size());
}
BENCHMARK(BM_PiecesThroughHost)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same pieces through the speech service in this process (the
// recording's table, lock and live text), without the host around it.
void BM_PiecesThroughService(benchmark::State& state) {
  if (!dictation_ready(state)) return;
  const auto& d = dictation();
  // A data folder of its own, apart from the "data" and "host" folders of the other two cases, so
  // that nothing one of them stores is picked up by another.
  auto setup = speech::make_speech_setup(d.root / "svc");
  speech::apply_standin(setup);
  auto service = speech::SpeechService::create(std::move(setup));
  // The same wait as in the host's case, asked of the service directly, so loading stays out of
  // the first round.
  for (int i = 0; i < 200; ++i) {
    Json st = service->status();
    if (st["state"] == "ready") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto _ : state) {
    auto opened = service->open("window:b", {});
    if (!opened) {
      state.SkipWithError("open");
      return;
    }
    std::string id = (*opened)["id"];
    auto start = std::chrono::steady_clock::now();
    // Pieces are cut exactly as in the worker's case but go in as samples, without base64 or JSON.
    // What this case takes beyond the worker's is the service's share, and what the host's takes
    // beyond this one comes from the host around it.
    for (std::size_t at = 0; at < d.samples.size(); at += kPiece) {
      auto fed =
          service->piece(id, "window:b",
                         std::span(d.samples).subspan(at, std::min(kPiece, d.samples.size() - at)));
      benchmark::DoNotOptimize(fed);
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    service->cancel(id, "window:b");
  }
}
BENCHMARK(BM_PiecesThroughService)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace rz::bench

BENCHMARK_MAIN();
