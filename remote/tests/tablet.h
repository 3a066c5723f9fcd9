// A tablet for tests: its own P-256 device key, a websocket to the relay
// peer as a screen, and the screen's side of the pairing handshake
// (commit, nonce, reveal, code), checking the host's commitment, and of
// the channel handshake and the sealed frame stream.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "remote/crypto.h"
#include "remote/frames.h"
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
    auto msg = next_raw(limit);
    if (!msg || msg->kind != remote::WsMessage::Kind::text) return std::nullopt;
    return parse_json(msg->data);
  }

  // The next websocket message of any kind; none when the socket ended or
  // nothing came within the limit. A close is remembered.
  std::optional<remote::WsMessage> next_raw(
      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using namespace asio::experimental::awaitable_operators;
    auto task = [](remote::WsReceiver& r,
                   std::chrono::milliseconds limit) -> Task<std::optional<remote::WsMessage>> {
      auto got = co_await (r.next() || sleep_for(limit));
      if (got.index() != 0) co_return std::nullopt;
      co_return std::get<0>(std::move(got));
    };
    auto strand = asio::make_strand(test_runtime().executor());
    auto msg = block_on(Executor(strand), task(ends_->reader, limit));
    if (msg && msg->kind == remote::WsMessage::Kind::close) {
      close_code = msg->code;
      close_reason = msg->reason;
    }
    return msg;
  }

  // Sends "hs1" (its "e" and "n" replaced when given) and waits for the
  // answer; on "hs2" the channel keys are worked out and installed.
  std::optional<Json> handshake(const std::string& host_id,
                                std::optional<std::string> e = std::nullopt,
                                std::optional<std::string> n = std::nullopt) {
    eph_ = remote::new_p256_key();
    nonce16_ = remote::random_vec(16);
    send(Json{{"op", "hs1"},
              {"e", e.value_or(remote::encode_base64url(eph_.public_key))},
              {"n", n.value_or(remote::encode_base64url(nonce16_))}});
    auto answer = next();
    if (!answer || answer->value("op", "") != "hs2") return answer;
    cid = (*answer)["cid"].get<std::uint32_t>();
    auto host_eph = *remote::decode_base64url((*answer)["e"].get<std::string>());
    auto host_nonce = *remote::decode_base64url((*answer)["n"].get<std::string>());
    auto dh1 = remote::ecdh_p256(eph_.secret, host_pub_);
    auto dh2 = remote::ecdh_p256(key_.secret, host_eph);
    auto dh3 = remote::ecdh_p256(eph_.secret, host_eph);
    auto dh4 = remote::ecdh_p256(key_.secret, host_pub_);
    if (!dh1 || !dh2 || !dh3 || !dh4) return std::nullopt;
    remote::Bytes ikm;
    for (const auto* dh : {&*dh1, &*dh2, &*dh3, &*dh4}) {
      ikm.insert(ikm.end(), dh->span().begin(), dh->span().end());
    }
    const auto th =
        remote::channel_transcript_hash(key_.public_key, host_pub_, eph_.public_key, host_eph,
                                        nonce16_, host_nonce, host_id, device_);
    const auto okm = remote::derive_channel_keys(ikm, th);
    send_key_ = seal::SecretBytes(okm.span().subspan(0, 32));
    receive_key_ = seal::SecretBytes(okm.span().subspan(32, 32));
    send_counter = 0;
    receive_counter = 0;
    return answer;
  }

  // A frame of this screen's direction, sealed under `counter`.
  std::string frame(std::uint64_t counter, std::string_view piece) const {
    return remote::seal_frame(cid, counter, send_key_, remote::kToHostLabel, piece);
  }
  void send_frame(std::string bytes) {
    ends_->writer.send(remote::WsMessage::binary(std::move(bytes)));
  }
  // Seals a piece under the next counter and sends it.
  void send_piece(std::string_view piece) { send_frame(frame(send_counter++, piece)); }
  void send_sealed(const Json& message) {
    for (const auto& p : remote::message_pieces(to_text(message))) send_piece(p);
  }

  // The next channel message from the host, opened and joined; none when
  // the socket closed, nothing came, or a frame did not open.
  std::optional<Json> next_sealed(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string text;
    for (;;) {
      auto msg = next_raw(limit);
      if (!msg || msg->kind == remote::WsMessage::Kind::close) return std::nullopt;
      if (msg->kind != remote::WsMessage::Kind::binary) continue;
      auto piece = open_frame(msg->data);
      if (!piece || piece->empty()) return std::nullopt;
      if ((*piece)[0] == 2) {
        stream_data.push_back(std::move(*piece));
        continue;
      }
      text += piece->substr(1);
      if ((*piece)[0] == 0) return parse_json(text);
    }
  }
  // The piece of one frame from the host; checks its channel id and counter.
  std::optional<std::string> open_frame(std::string_view bytes) {
    if (bytes.size() < remote::kShortestFrame || remote::read_u32(bytes) != cid ||
        remote::read_u64(bytes.substr(4)) != receive_counter) {
      return std::nullopt;
    }
    auto piece = remote::open_frame_body(receive_key_, remote::kToScreenLabel, receive_counter,
                                         bytes.substr(remote::kFrameHeader));
    if (piece) ++receive_counter;
    return piece;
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
  std::uint32_t cid = 0;
  std::uint64_t send_counter = 0, receive_counter = 0;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
  std::vector<std::string> stream_data;  // kind-2 pieces met by next_sealed

 private:
  std::string device_, name_;
  remote::P256Key key_;
  std::optional<remote::WsEnds> ends_;
  remote::Bytes host_pub_, commitment_, nonce_;
  remote::P256Key eph_;
  remote::Bytes nonce16_;
  seal::SecretBytes send_key_, receive_key_;
};

}  // namespace rz::testing
