// What the remote host's tests share: an in-memory store, a ticket source,
// a fast clock that records its waits, and a host on the relay peer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "remote/host.h"
#include "remote/tests/relay_peer.h"
#include "tests/support/eventually.h"

namespace rz::testing {

// The overrides and saved() lock m, so a test can take a copy while the host saves from another
// thread. The fields are open, so a test that touches them directly while a host is running has to
// lock m itself.
class MemoryStore final : public remote::HostStore {
 public:
  Result<std::optional<remote::HostState>> load_state() override {
    std::lock_guard l(m);
    if (fail_load) return fail(ErrorCode::internal, *fail_load);
    // An unset optional is still a successful load: nothing is stored yet, as on a first start.
    return state;
  }
  Result<void> save_state(const remote::HostState& s) override {
    std::lock_guard l(m);
    state = s;
    ++state_saves;
    return {};
  }
  Result<std::vector<remote::LogEntry>> load_log() override {
    std::lock_guard l(m);
    return log;
  }
  Result<void> save_log(const std::vector<remote::LogEntry>& l2) override {
    std::lock_guard l(m);
    log = l2;
    ++log_saves;
    return {};
  }
  std::optional<remote::HostState> saved() {
    std::lock_guard l(m);
    return state;
  }

  std::mutex m;
  std::optional<remote::HostState> state;
  std::vector<remote::LogEntry> log;
  std::optional<std::string> fail_load;
  int state_saves = 0, log_saves = 0;
};

// A relay ticket for the account `sub`: a JWT-shaped text whose payload
// names it.
inline std::string ticket_for(const std::string& sub) {
  // For alice the payload is {"sub":"alice"}. The parts around it are constant, so two tickets
  // differ only in the account they name.
  const std::string payload = to_text(Json{{"sub", sub}});
  return "eyJhbGciOiJub25lIn0." + remote::encode_base64url(remote::as_bytes(payload)) + ".sig";
}

class FixedAuth final : public remote::HostAuth {
 public:
  explicit FixedAuth(remote::TicketAnswer a) : answer(std::move(a)) {}
  Task<remote::TicketAnswer> ticket() override {
    std::lock_guard l(m);
    co_return answer;
  }
  std::mutex m;
  remote::TicketAnswer answer;
};

class NoHandler final : public remote::HostHandler {
 public:
  Task<remote::TunnelResponse> serve_request(remote::Screen, remote::TunnelRequest) override {
    co_return remote::json_error_response(503, "unavailable", "not here");
  }
};

// Runs a thousand times faster than the steady clock and records every
// wait it is asked for.
class FastClock final : public remote::Clock {
 public:
  std::chrono::steady_clock::time_point now() override {
    const auto real = std::chrono::steady_clock::now() - start_;
    // Real time since construction is stretched, so 30 ms of running reads as 30 s.
    return start_ + real * 1000;
  }
  Task<void> sleep_for(Ms d) override {
    {
      // The lock ends before the co_await: held across it, it would block taken() and other
      // sleepers, and could be released on a different thread.
      std::lock_guard l(m);
      waits.push_back(d);
    }
    // The count of milliseconds is reused as microseconds, so 30000 ms really lasts 30 ms. Waits
    // under 500 ms are raised to 500 microseconds, which keeps a loop of short or zero waits from
    // spinning.
    co_await rz::sleep_for(
        std::max(std::chrono::microseconds(d.count()), std::chrono::microseconds(500)));
  }
  std::vector<Ms> taken() {
    std::lock_guard l(m);
    return waits;
  }
  std::mutex m;
  std::vector<Ms> waits;

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// Polls `ok` every 10 ms for up to `limit`.

struct HostSetup {
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<FixedAuth> auth = std::make_shared<FixedAuth>(
      remote::TicketAnswer{remote::TicketAnswer::Kind::ticket, ticket_for("alice")});
  std::shared_ptr<remote::Clock> clock;
  // The trailing slash is there for the host to strip; the registration test expects the stored
  // address without it.
  std::string relay = relay_peer().base() + "/";
  std::chrono::milliseconds pairing_timeout{300000};
  std::uint64_t max_pending_pairings = 20;
  std::shared_ptr<remote::HostHandler> handler = std::make_shared<NoHandler>();
  bool allow_screen_removal = true;

  // Builds a new config around the same store and auth on each call, so a second open() acts as a
  // restart with the saved state.
  Result<std::shared_ptr<remote::RemoteHost>> open() {
    remote::HostConfig c;
    c.relay = relay;
    c.name = "studio";
    c.pairing_timeout = pairing_timeout;
    c.max_pending_pairings = max_pending_pairings;
    c.auth = auth;
    c.store = store;
    c.handler = handler;
    c.allow_screen_removal = allow_screen_removal;
    remote::RemoteHost::Options o;
    o.clock = clock;
    return remote::RemoteHost::open(test_runtime().executor(), std::move(c), std::move(o));
  }
  // Opens, switches on and waits for the relay's ready.
  std::shared_ptr<remote::RemoteHost> connected() {
    auto host = open();
    if (!host) {
      ADD_FAILURE() << host.error();
      return nullptr;
    }
    (*host)->set_enabled(true);
    if (!eventually([&] { return (*host)->status().connected; })) {
      // Recorded without returning: the caller still gets the host, so its ASSERT_TRUE(host)
      // covers a failed opening but not this.
      ADD_FAILURE() << "never connected: " << (*host)->status().error.value_or("");
    }
    return *host;
  }
};

inline Json relay_stats() { return relay_hook("stats"); }

}  // namespace rz::testing
