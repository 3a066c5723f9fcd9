// An in-test tablet with a signing key: tunnelled requests and POST /rpc
// over its keyed channel, and decision tokens signed with its key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "remote/crypto.h"
#include "remote/decision.h"
#include "remote/tests/tablet.h"

namespace rz::testing {

// A tablet of the test with its signing key.
struct SigningTablet {
  std::unique_ptr<TestTablet> link;
  std::string id;
  remote::P256Key signing = remote::new_p256_key();

  // After the computer allowed the pairing: takes the pair-ok, keys and
  // greets the channel, and registers the signing key and a push
  // registration through the relay.
  void open_channel(const std::string& host_id) {
    auto ok = link->next();
    ASSERT_TRUE(ok && (*ok)["op"] == "pair-ok") << (ok ? to_text(*ok) : "none");
    auto hs2 = link->handshake(host_id);
    ASSERT_TRUE(hs2 && (*hs2)["op"] == "hs2") << (hs2 ? to_text(*hs2) : "none");
    link->send_sealed(Json{{"t", "ping"}});
    auto pong = link->next_sealed();
    auto hello = link->next_sealed();
    ASSERT_TRUE(pong && hello && (*hello)["t"] == "host");
    auto reg = ask(Json{{"m", "PUT"},
                        {"p", "/_remote/screen"},
                        {"b", Json{{"signPub", remote::encode_base64url(signing.public_key)},
                                   {"push", {{"platform", "relay"}, {"token", ""}}}}}});
    ASSERT_TRUE(reg && (*reg)["s"] == 200) << (reg ? to_text(*reg) : "none");
  }

  // Sends one tunnelled request and waits for its answer; stream messages
  // met on the way are kept.
  std::optional<Json> ask(Json req) {
    req["t"] = "req";
    if (!req.contains("id")) req["id"] = 1;
    link->send_sealed(req);
    for (;;) {
      auto m = link->next_sealed();
      if (!m || (*m)["t"] == "res" || (*m)["t"] == "revoked") return m;
      stream.push_back(*m);
    }
  }
  // POST /rpc with the call; the answer's body.
  Json rpc(const std::string& method, Json params = Json::object()) {
    auto res = ask(Json{{"m", "POST"},
                        {"p", "/rpc"},
                        {"b", to_text(Json{{"method", method}, {"params", std::move(params)}})}});
    if (!res) return nullptr;
    return parse_json((*res)["b"].get<std::string>()).value_or(Json(nullptr));
  }
  // A decision token about `kind` and `id`, signed with this tablet's key.
  std::string sign(const std::string& host_id, const std::string& kind, const std::string& about,
                   const std::string& answer, Json extra, std::int64_t life_ms = 60000) {
    remote::Decision d;
    d.product = "rozuzover";
    d.host = host_id;
    d.screen = id;
    d.kind = kind;
    d.id = about;
    d.decision = answer;
    d.issued_at = remote::now_millis() - 1000;
    d.expires_at = d.issued_at + life_ms;
    d.nonce = "n-" + std::to_string(++nonces) + "-" + id;
    d.extra = std::move(extra);
    const std::string payload = to_text(remote::decision_json(d));
    const std::string signed_part =
        std::string(remote::kDecisionPrefix) + remote::encode_base64url(remote::as_bytes(payload));
    const auto sig = remote::ecdsa_p256_sign(
        signing.secret, remote::sha256_concat({remote::as_bytes(signed_part)}));
    return signed_part + "." + remote::encode_base64url(sig);
  }
  std::vector<Json> stream;
  int nonces = 0;
};

}  // namespace rz::testing
