// A tablet for tests: its own P-256 device key, a websocket to the relay
// peer as a screen, and the screen's side of the pairing handshake
// (commit, nonce, reveal, code), checking the host's commitment.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"
#include "remote/crypto.h"
#include "remote/ws.h"
#include "tests/support/block_on.h"

namespace rz::testing {

class TestTablet {
 public:
  explicit TestTablet(std::string device, std::string name = "Test tablet")
      : device_(std::move(device)), name_(std::move(name)), key_(remote::new_p256_key()) {}

  // Connects to the relay peer as a screen of the host.
  bool connect(const std::string& relay_base, const std::string& host_id) {
    std::string address = relay_base;
    if (address.starts_with("http")) address = "ws" + address.substr(4);
    address += "/screens/connect?host=" + host_id + "&device=" + device_;
    auto ends = block_on(test_runtime().executor(),
                         remote::ws_connect(test_runtime().executor(), address, {}, {}));
    if (!ends) {
      error = ends.error();
      return false;
    }
    ends_.emplace(std::move(*ends));
    return true;
  }
  void disconnect() {
    if (ends_) ends_->writer.send(remote::WsMessage::close(1000, "bye"));
  }

  void send(const Json& message) { ends_->writer.send(remote::WsMessage::text(to_text(message))); }

  // The next JSON message from the host; none when the socket ended or
  // nothing came within the limit.
  std::optional<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using namespace asio::experimental::awaitable_operators;
    auto task = [](remote::WsReceiver& r,
                   std::chrono::milliseconds limit) -> Task<std::optional<remote::WsMessage>> {
      auto got = co_await (r.next() || sleep_for(limit));
      if (got.index() != 0) co_return std::nullopt;
      co_return std::get<0>(std::move(got));
    };
    auto strand = asio::make_strand(test_runtime().executor());
    auto msg = block_on(Executor(strand), task(ends_->reader, limit));
    if (!msg || msg->kind != remote::WsMessage::Kind::text) return std::nullopt;
    return parse_json(msg->data);
  }

  // Sends "pair" and waits for the host's commitment.
  std::optional<Json> ask_to_pair() {
    send(Json{{"op", "pair"},
              {"pk", remote::encode_base64url(key_.public_key)},
              {"device", device_},
              {"name", name_},
              {"platform", "ipad"}});
    auto commit = next();
    if (commit && commit->value("op", "") == "pair-commit") {
      host_pub_ = *remote::decode_base64url((*commit)["pk"].get<std::string>());
      commitment_ = *remote::decode_base64url((*commit)["commit"].get<std::string>());
    }
    return commit;
  }

  // Sends the nonce, takes the reveal, checks the commitment and works out
  // the code; none when anything does not fit.
  std::optional<std::string> send_nonce() {
    nonce_ = remote::random_vec(32);
    send(Json{{"op", "pair-nonce"}, {"n", remote::encode_base64url(nonce_)}});
    auto reveal = next();
    if (!reveal || reveal->value("op", "") != "pair-reveal") return std::nullopt;
    auto host_nonce = remote::decode_base64url((*reveal)["n"].get<std::string>());
    if (!host_nonce) return std::nullopt;
    if (remote::pairing_commitment(host_pub_, key_.public_key, *host_nonce) != commitment_) {
      return std::nullopt;
    }
    return remote::pairing_code(key_.public_key, host_pub_, nonce_, *host_nonce);
  }

  const remote::Bytes& public_key() const { return key_.public_key; }
  const remote::Bytes& host_public_key() const { return host_pub_; }
  std::string error;

 private:
  std::string device_, name_;
  remote::P256Key key_;
  std::optional<remote::WsEnds> ends_;
  remote::Bytes host_pub_, commitment_, nonce_;
};

}  // namespace rz::testing
