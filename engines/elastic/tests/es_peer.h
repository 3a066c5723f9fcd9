// The Elasticsearch-shaped test peers (tests/peers/elastic/peer.py, started
// by scripts/peers): where they listen, connect specs for them, and a
// runtime to drive the engine's tasks from a test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/exec.h"
#include "engines/elastic/es_client.h"
#include "engines/model.h"
#include "engines/tests/peers.h"
#include "tests/support/block_on.h"
#include "tests/support/missing_peer.h"

namespace rz::testing {

class EsPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peers_ = load_peers();
    if (!peers_ || !peers_->contains("RZ_ES_PORT")) {
      RZ_MISSING_PEER(
          "no Elasticsearch test peer: set RZ_PEERS_DIR to a folder holding "
          "peers.env (scripts/peers start)");
    }
  }

  std::uint16_t port(const char* key = "RZ_ES_PORT") const {
    return static_cast<std::uint16_t>(std::stoi(peers_->at(key)));
  }
  std::string peer(const char* key) const { return peers_->at(key); }

  // A plain connect to one of the peers.
  ConnectSpec spec(const char* key = "RZ_ES_PORT") const {
    ConnectSpec s;
    s.kind = EngineKind::Elastic;
    s.host = peers_->at("RZ_ES_HOST");
    s.port = port(key);
    s.options = Json{{"scheme", "http"}};
    s.timeout_ms = 5000;
    return s;
  }

  template <typename T>
  T run(Task<T> task) {
    return block_on(rt_.executor(), std::move(task));
  }

  EngineResult<EsClient> client(ConnectSpec s, TrustAnchors anchors = default_trust_anchors()) {
    return run(es_client_setup(std::move(s), rt_.blocking_executor(), std::move(anchors)));
  }
  // A client of the plain peer; fails the test when it cannot be made.
  EsClient plain() {
    auto c = client(spec());
    EXPECT_TRUE(c) << c.error();
    return *c;
  }
  EngineResult<EsResponse> send(const EsClient& c, std::string method, std::string path,
                                std::optional<EsBody> body = std::nullopt) {
    return run(c.send(std::move(method), std::move(path), std::move(body)));
  }

  Runtime rt_{2, 2};
  std::optional<Peers> peers_;
};

}  // namespace rz::testing
