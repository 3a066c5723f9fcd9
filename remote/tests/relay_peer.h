// The relay peer (tests/peers/relay/peer.py), started once per test binary
// on a loopback port, and its test hooks under /_peer/.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "remote/relay_http.h"
#include "tests/support/block_on.h"
#include "tests/support/missing_peer.h"
#include "tests/support/tree.h"

namespace rz::testing {

struct RelayPeer {
  pid_t pid = -1;
  int port = 0;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  ~RelayPeer() {
    if (pid > 0) ::kill(pid, SIGTERM);
  }
};

// The running peer; its port is 0 when it did not start.
inline RelayPeer& relay_peer() {
  static RelayPeer peer = [] {
    RelayPeer p;
    ProcessSpec spec;
    spec.argv = {"/usr/bin/python3",
                 (source_dir() / "tests" / "peers" / "relay" / "peer.py").string(), "--port", "0"};
    spec.out = ChildStream::pipe;
    spec.die_with_parent = true;
    spec.reap = true;
    auto started = start_process(spec);
    if (!started) return p;
    std::string line;
    char c = 0;
    while (::read(started->out.get(), &c, 1) == 1 && c != '\n') line += c;
    if (line.starts_with("port ")) p.port = std::atoi(line.c_str() + 5);
    p.pid = started->pid;
    return p;
  }();
  return peer;
}

// Ends the test when the peer did not start (a failure under CI).
#define RZ_NEED_RELAY_PEER()                                                  \
  do {                                                                        \
    if (::rz::testing::relay_peer().port == 0) RZ_MISSING_PEER("relay peer"); \
  } while (0)

// One hook call; the answer's JSON (null when it does not parse).
inline Json relay_hook(const std::string& name, const Json& body = Json::object()) {
  auto http = remote::make_relay_http(std::chrono::seconds(10));
  auto got = block_on(test_runtime().executor(),
                      http->post(relay_peer().base() + "/_peer/" + name, {}, to_text(body)));
  if (!got) {
    ADD_FAILURE() << "relay hook " << name << ": " << got.error();
    return nullptr;
  }
  return parse_json(got->body).value_or(Json(nullptr));
}

// The peer's log.
inline Json relay_log() {
  Json log = relay_hook("log");
  return log.is_object() ? log.value("log", Json::array()) : Json::array();
}

// The peer's log entries that the computer sent as text, parsed.
inline std::vector<Json> relay_texts() {
  std::vector<Json> out;
  Json log = relay_hook("log");
  for (const auto& e : log.value("log", Json::array())) {
    if (e.contains("text"))
      out.push_back(parse_json(e["text"].get<std::string>()).value_or(Json()));
  }
  return out;
}

}  // namespace rz::testing
