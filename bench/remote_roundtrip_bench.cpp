// The round trip of one small tunnelled request: the in-test tablet
// (remote/tests/tablet.h) seals a "req" message, the relay peer
// (tests/peers/relay/peer.py) carries it to a remote host on loopback, the
// host's handler answers a small fixed body at once, and the sealed "res"
// comes back the same way.
// Anchor in the same run: the same small answer fetched directly with a
// plain HTTP GET through the one HTTP client (net/http.h) from a tiny
// HTTP/1.1 server inside this program, on one kept-alive connection.
// After a warm-up, each round times 500 sequential round trips each way;
// the medians per request and the ratio tunnelled/direct are printed, the
// median of 5 rounds. No goal: the ratio is reported.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "bench/fixed_reply_server.h"
#include "bench/timing.h"
#include "net/http.h"
#include "remote/host.h"
#include "remote/tests/host_fixture.h"
#include "remote/tests/relay_peer.h"
#include "remote/tests/tablet.h"
#include "remote/tunnel.h"
#include "tests/support/block_on.h"
#include "tests/support/eventually.h"

namespace rz::bench {
namespace {

using Clock = std::chrono::steady_clock;
using rz::testing::block_on;
using rz::testing::test_runtime;

constexpr int kRequests = 500;
constexpr int kWarmUp = 100;
constexpr int kRounds = 5;

const std::string& answer_body() {
  static const std::string body = R"({"ok":true,"n":42})";
  return body;
}

using rz::testing::FixedAuth;
using rz::testing::MemoryStore;
using rz::testing::ticket_for;

// Answers the small fixed body at once.
class FixedHandler final : public remote::HostHandler {
 public:
  Task<remote::TunnelResponse> serve_request(remote::Screen, remote::TunnelRequest) override {
    co_return remote::TunnelResponse{200, "application/json", answer_body()};
  }
};

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "remote_roundtrip_bench: %s\n", why.c_str());
  std::exit(1);
}

// A host on the relay peer with one tablet paired and its channel keyed.
struct Tunnel {
  std::shared_ptr<remote::RemoteHost> host;
  std::unique_ptr<rz::testing::TestTablet> tablet;
  std::uint64_t next_id = 0;

  void open() {
    remote::HostConfig c;
    c.relay = rz::testing::relay_peer().base() + "/";
    c.name = "bench";
    c.auth = std::make_shared<FixedAuth>(
        remote::TicketAnswer{remote::TicketAnswer::Kind::ticket, ticket_for("bench")});
    c.store = std::make_shared<MemoryStore>();
    c.handler = std::make_shared<FixedHandler>();
    auto opened = remote::RemoteHost::open(test_runtime().executor(), std::move(c), {});
    if (!opened) give_up("host: " + opened.error().message);
    host = *opened;
    host->set_enabled(true);
    if (!testing::eventually([&] { return host->status().connected; }, std::chrono::seconds(10))) {
      give_up("host never connected: " + host->status().error.value_or(""));
    }
    tablet = std::make_unique<rz::testing::TestTablet>("tab-bench");
    if (!tablet->connect(rz::testing::relay_peer().base(), *host->host_id()))
      give_up(tablet->error);
    auto commit = tablet->ask_to_pair();
    if (!commit || (*commit)["op"] != "pair-commit") give_up("no pairing commitment");
    if (!tablet->send_nonce()) give_up("no pairing reveal");
    if (!testing::eventually([&] { return host->status().pairings.size() == 1; },
                             std::chrono::seconds(10)))
      give_up("no pairing");
    if (host->answer_pairing(host->status().pairings.front().id, true) !=
        remote::PairingAnswer::done) {
      give_up("pairing not accepted");
    }
    auto ok = tablet->next();
    if (!ok || (*ok)["op"] != "pair-ok") give_up("no pair-ok");
    auto hs2 = tablet->handshake(*host->host_id());
    if (!hs2 || (*hs2)["op"] != "hs2") give_up("no channel handshake");
    tablet->send_sealed(Json{{"t", "ping"}});
    auto pong = tablet->next_sealed();
    auto hello = tablet->next_sealed();
    if (!pong || !hello || (*hello)["t"] != "host") give_up("no greeting");
  }

  // One request and its answer.
  void round_trip() {
    const auto id = next_id++;
    tablet->send_sealed(Json{{"t", "req"}, {"id", id}, {"m", "GET"}, {"p", "/answer"}});
    for (;;) {
      auto m = tablet->next_sealed();
      if (!m) give_up("tunnelled request: no answer");
      if ((*m)["t"] != "res") continue;
      if ((*m)["id"] != id || (*m)["s"] != 200 || (*m)["b"] != answer_body()) {
        give_up("tunnelled request: wrong answer " + to_text(*m));
      }
      return;
    }
  }
};

struct Direct {
  net::HttpClient client;
  std::string url;
  void round_trip() {
    net::HttpRequest r;
    r.url = url;
    auto got = client.fetch_blocking(std::move(r));
    if (!got) give_up("direct request: " + got.error().text());
    if (got->status != 200 || got->body != answer_body()) give_up("direct request: wrong answer");
  }
};

// The median time of one request over a run of `kRequests`, in µs.
template <typename F>
double run_us(F&& once) {
  std::vector<double> each;
  each.reserve(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    const auto t0 = Clock::now();
    once();
    each.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(each.begin(), each.end());
  return each[each.size() / 2];
}

int run() {
  if (rz::testing::relay_peer().port == 0) give_up("the relay peer did not start");
  FixedReplyServer direct_peer(answer_body());
  Direct direct{net::HttpClient(),
                "http://127.0.0.1:" + std::to_string(direct_peer.port()) + "/answer"};
  Tunnel tunnel;
  tunnel.open();

  for (int i = 0; i < kWarmUp; ++i) {
    tunnel.round_trip();
    direct.round_trip();
  }
  const auto connections = direct.client.connections_opened();

  std::vector<double> tunnelled, plain, ratios;
  for (int round = 0; round < kRounds; ++round) {
    const double t = run_us([&] { tunnel.round_trip(); });
    const double d = run_us([&] { direct.round_trip(); });
    tunnelled.push_back(t);
    plain.push_back(d);
    ratios.push_back(t / d);
    std::printf("round %d: tunnelled %.1f us, direct %.1f us, ratio %.2f\n", round + 1, t, d,
                t / d);
  }
  if (direct.client.connections_opened() != connections) {
    std::printf("note: the direct client opened %llu new connections while timed\n",
                static_cast<unsigned long long>(direct.client.connections_opened() - connections));
  }
  std::printf(
      "median of %d rounds of %d sequential requests:\n"
      "  tunnelled through the relay: %.1f us per request\n"
      "  direct loopback GET (anchor): %.1f us per request\n"
      "  ratio tunnelled/direct: %.2f\n",
      kRounds, kRequests, median(tunnelled), median(plain), median(ratios));
  tunnel.tablet->disconnect();
  tunnel.host->stop();
  return 0;
}

}  // namespace
}  // namespace rz::bench

int main() { return rz::bench::run(); }
