// 1,000 small GETs through the one HTTP client (net/http.h), one after the
// other on one kept-alive connection, as the cloud client sends them.
//
// The peer is a small HTTP/1.1 server on loopback inside this program that
// answers every path with the same key-set document, so that the time is
// the clients' and not a scripted peer's. The anchor is one `curl` process
// fetching the same 1,000 addresses over one kept-alive connection (every
// address on its `--config` list, the bodies to /dev/null): what libcurl
// itself costs, with the program's start included, before the client does
// any work of its own. The ratio of the two medians is printed at the end.
// The blocking form (a thread parked on each request) is measured beside.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/host_pipe.h"
#include "net/http.h"
#include "tests/support/block_on.h"
#include "tests/support/loopback.h"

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

// Answers every request on a connection until the client closes it.
class Peer {
 public:
  Peer() {
    auto l = rz::testing::listen_loopback(16);
    fd_ = l.fd;
    port_ = l.port;
    reply_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(key_set().size()) + "\r\n\r\n" + key_set();
    std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    }).detach();
  }

  std::string url(int i) const {
    return "http://127.0.0.1:" + std::to_string(port_) +
           "/.well-known/jwks.json?n=" + std::to_string(i);
  }

 private:
  void serve(int c) {
    std::string in;
    char buf[8192];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(c);
          return;
        }
        in.append(buf, static_cast<std::size_t>(n));
      }
      in.erase(0, end + 4);
      std::string_view out = reply_;
      while (!out.empty()) {
        ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          ::close(c);
          return;
        }
        out.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string reply_;
};

Peer& peer() {
  static Peer p;
  return p;
}

std::mutex times_m;
std::vector<double> ours_s, curl_s;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_CloudGet_OneClient(benchmark::State& state) {
  HttpClient client;
  std::vector<std::string> urls;
  for (int i = 0; i < kRequests; ++i) urls.push_back(peer().url(i));
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto run = [](HttpClient client, const std::vector<std::string>* urls) -> Task<int> {
      int ok = 0;
      for (const auto& u : *urls) {
        HttpRequest r;
        r.url = u;
        r.overall_limit = std::chrono::seconds(10);
        auto reply = co_await client.fetch(std::move(r));
        if (reply && reply->status == 200 && reply->body.size() == key_set().size()) ++ok;
      }
      co_return ok;
    };
    int ok = block_on(test_runtime().executor(), run(client, &urls));
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (ok != kRequests) state.SkipWithError("a request failed");
    std::lock_guard lock(times_m);
    ours_s.push_back(secs);
  }
  state.counters["connections"] = static_cast<double>(client.connections_opened());
}
BENCHMARK(BM_CloudGet_OneClient)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_CloudGet_Blocking(benchmark::State& state) {
  HttpClient client;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int ok = 0;
    for (int i = 0; i < kRequests; ++i) {
      HttpRequest r;
      r.url = peer().url(i);
      auto reply = client.fetch_blocking(std::move(r));
      if (reply && reply->status == 200) ++ok;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (ok != kRequests) state.SkipWithError("a request failed");
  }
}
BENCHMARK(BM_CloudGet_Blocking)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_CloudGet_CurlAnchor(benchmark::State& state) {
  const std::string list = "/tmp/rz-cloud-get-bench-" + std::to_string(::getpid()) + ".txt";
  {
    std::ofstream out(list);
    for (int i = 0; i < kRequests; ++i) out << "url = \"" << peer().url(i) << "\"\n";
  }
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto e = rz::bench::run_program({"curl", "-s", "--fail", "--config", list});
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    if (e.status != 0) state.SkipWithError("curl failed");
    std::lock_guard lock(times_m);
    curl_s.push_back(secs);
  }
  std::remove(list.c_str());
}
BENCHMARK(BM_CloudGet_CurlAnchor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
}  // namespace rz::net

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using rz::net::median;
  const double ours = median(rz::net::ours_s), curl = median(rz::net::curl_s);
  if (ours > 0 && curl > 0)
    std::printf("1000 GETs: one client %.1f ms, one curl process %.1f ms, ratio %.2f\n",
                ours * 1000, curl * 1000, ours / curl);
  return 0;
}
