// The relay websocket: one RFC 6455 connection carried through two
// unbounded queues. Whatever the remote link writes goes on the writer
// queue; a writer task writes it to the socket, flushing each message.
// A reader task puts every message the relay sends on the reader queue.
// Pings from the relay are answered by the websocket layer; the computer
// sends none of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "remote/queue.h"

namespace rz::remote {

struct WsMessage {
  enum class Kind : std::uint8_t { text, binary, close };
  Kind kind = Kind::text;
  std::string data;                   // text or bytes
  std::optional<std::uint16_t> code;  // a close's status code
  std::string reason;                 // a close's reason

  static WsMessage text(std::string t) { return {Kind::text, std::move(t), std::nullopt, {}}; }
  static WsMessage binary(std::string b) { return {Kind::binary, std::move(b), std::nullopt, {}}; }
  static WsMessage close(std::optional<std::uint16_t> code, std::string reason) {
    return {Kind::close, {}, code, std::move(reason)};
  }
};

using WsSender = Queue<WsMessage>::Sender;
using WsReceiver = Queue<WsMessage>::Receiver;

struct WsEnds {
  WsSender writer;
  WsReceiver reader;
};

// The longest prefix of whole characters at most 120 bytes long.
std::string clip_reason(std::string_view text);

// Opens the connection: `address` is a ws or wss URL; `headers` are added
// to the upgrade request (a later pair replaces an earlier one of the same
// name); `subprotocols` are offered in order, and the answer must name one
// of them. The failure text begins with words naming its kind ("URL
// error: ", "IO error: ", "WebSocket protocol error: ", "Unexpected server
// response: " and the status).
Task<std::expected<WsEnds, std::string>> ws_connect(
    Executor ex, std::string address, std::vector<std::pair<std::string, std::string>> headers,
    std::vector<std::string> subprotocols);

}  // namespace rz::remote
