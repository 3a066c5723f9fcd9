// 1,000 small GETs through the one HTTP client (net/http.h), one after the
// other on one kept-alive connection, as the cloud client sends them.
//
// The peer is a small HTTP/1.1 server on loopback inside this program that
// answers every path with the same key-set document, so that the time is
// the clients' and not a scripted peer's. The anchor is one `curl` process
// fetching the same 1,000 addresses over one kept-alive connection (every
// address on its `--config` list, the bodies to /dev/null): what libcurl
// itself costs, with the program's start included, before the client does
// any work of its own. The ratio is printed at the end, from runs of the
// two taken in turns.
// The blocking form (a thread parked on each request) is measured beside.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/fixed_reply_server.h"
#include "bench/host_pipe.h"
#include "bench/timing.h"
#include "net/http.h"
#include "tests/support/block_on.h"

namespace rz::net {
namespace {

using Clock = std::chrono::steady_clock;
using rz::testing::block_on;
using rz::testing::test_runtime;

constexpr int kRequests = 1000;

const std::string& key_set() {
  static const std::string body =
      R"({"keys":[{"kty":"EC","crv":"P-256","kid":"bench","use":"sig","alg":"ES256",)"
      R"("x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",)"
      R"("y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}]})";
  return body;
}

// Answers every path with the key-set document.
class Peer {
 public:
  Peer() : server_(key_set()) {}

  // RZ_CLOUD_PEER names another peer to ask instead ("http://127.0.0.1:N",
  // such as tests/peers/maker_site/peer.py). That one writes a reply's head
  // and body apart and so waits out the delayed acknowledgement, about 40 ms
  // a request for either client: its runs take minutes and time the peer.
  std::string url(int i) const {
    static const std::string base = [this] {
      const char* other = std::getenv("RZ_CLOUD_PEER");
      return other && *other ? std::string(other)
                             : "http://127.0.0.1:" + std::to_string(server_.port());
    }();
    return base + "/.well-known/jwks.json?n=" + std::to_string(i);
  }

 private:
  bench::FixedReplyServer server_;
};

Peer& peer() {
  static Peer p;
  return p;
}

using bench::median;

const std::vector<std::string>& urls() {
  static const std::vector<std::string> list = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kRequests; ++i) out.push_back(peer().url(i));
    return out;
  }();
  return list;
}

// The same addresses as curl's --config list.
const std::string& curl_list() {
  static const std::string path = [] {
    std::string p = "/tmp/rz-cloud-get-bench-" + std::to_string(::getpid()) + ".txt";
    std::ofstream out(p);
    for (const auto& u : urls()) out << "url = \"" << u << "\"\n";
    return p;
  }();
  return path;
}

// Seconds for the 1,000 GETs through the client, one task sending them one
// after the other; negative when one failed.
double ours_once(const HttpClient& client) {
  auto run = [](HttpClient client) -> Task<int> {
    int ok = 0;
    for (const auto& u : urls()) {
      HttpRequest r;
      r.url = u;
      r.overall_limit = std::chrono::seconds(10);
      auto reply = co_await client.fetch(std::move(r));
      if (reply && reply->status == 200 && !reply->body.empty()) ++ok;
    }
    co_return ok;
  };
  auto t0 = Clock::now();
  int ok = block_on(test_runtime().executor(), run(client));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok == kRequests ? secs : -1;
}

double curl_once() {
  auto t0 = Clock::now();
  auto e = rz::bench::run_program({"curl", "-s", "--fail", "--config", curl_list()});
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return e.status == 0 ? secs : -1;
}

void BM_CloudGet_OneClient(benchmark::State& state) {
  HttpClient client;
  for (auto _ : state) {
    const double secs = ours_once(client);
    if (secs < 0) state.SkipWithError("a request failed");
    state.SetIterationTime(std::max(secs, 0.0));
  }
  state.counters["connections"] = static_cast<double>(client.connections_opened());
}
BENCHMARK(BM_CloudGet_OneClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_CloudGet_Blocking(benchmark::State& state) {
  HttpClient client;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int ok = 0;
    for (const auto& u : urls()) {
      HttpRequest r;
      r.url = u;
      auto reply = client.fetch_blocking(std::move(r));
      if (reply && reply->status == 200) ++ok;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (ok != kRequests) state.SkipWithError("a request failed");
  }
}
BENCHMARK(BM_CloudGet_Blocking)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_CloudGet_CurlAnchor(benchmark::State& state) {
  for (auto _ : state) {
    const double secs = curl_once();
    if (secs < 0) state.SkipWithError("curl failed");
    state.SetIterationTime(std::max(secs, 0.0));
  }
}
BENCHMARK(BM_CloudGet_CurlAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// The ratio from runs of the two taken in turns, so that the load of a
// shared machine weighs on both alike: the median of the pairs' ratios.
void print_ratio() {
  HttpClient client;
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < 21; ++i) {
    const double a = ours_once(client), b = curl_once();
    if (a <= 0 || b <= 0) {
      std::printf("a run failed: no ratio\n");
      return;
    }
    ours.push_back(a);
    theirs.push_back(b);
    ratios.push_back(a / b);
  }
  std::printf(
      "1000 GETs, 21 runs in turns: one client %.1f ms, one curl process %.1f ms (medians), "
      "ratio %.2f (median of the pairs)\n",
      median(ours) * 1000, median(theirs) * 1000, median(ratios));
}

}  // namespace
}  // namespace rz::net

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rz::net::print_ratio();
  std::remove(rz::net::curl_list().c_str());
  return 0;
}
