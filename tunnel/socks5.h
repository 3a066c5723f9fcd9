// The server side of a SOCKS5 handshake (RFC 1928) with user name and
// password (RFC 1929), as the tunnel's local proxy speaks it.
//
// Pure byte handling: the proxy feeds what a client sent and writes back
// what the handshake answers; once a CONNECT request is read, the proxy
// decides whether the target is one its tunnel was opened for and opens
// the channel. Only the user-name method is offered, so a process on this
// computer that doesn't know the proxy's credentials can't use it; only
// CONNECT is served.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rz::tunnel {

struct Target {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Target&) const = default;
};

// Whether `wanted` is one of `allowed`: the same port, and the same host
// name (ASCII letter case aside) or the same address (any text form).
bool target_allowed(const std::vector<Target>& allowed, const Target& wanted);

namespace socks5 {

// Reply codes of a CONNECT answer.
enum class Reply : std::uint8_t {
  succeeded = 0,
  general_failure = 1,
  not_allowed = 2,
  host_unreachable = 4,
  refused = 5,
  command_not_supported = 7,
  address_not_supported = 8,
};

// The answer to a CONNECT request (the bound address is not meaningful
// here and is sent as 0.0.0.0:0).
std::string connect_reply(Reply code);

class Handshake {
 public:
  enum class State { need_more, connect, failed };

  Handshake(std::string user, std::string password);

  // Takes the next bytes from the client; appends what to send back to
  // `out`. After `connect`, `target()` is the destination and `rest()` the
  // bytes the client sent after its request.
  State feed(std::string_view bytes, std::string& out);

  const Target& target() const { return target_; }
  std::string take_rest() { return std::move(buf_); }
  State state() const { return state_; }

 private:
  enum class Phase { greeting, auth, request, done };

  State step(std::string& out);

  std::string user_;
  std::string password_;
  std::string buf_;
  Phase phase_ = Phase::greeting;
  State state_ = State::need_more;
  Target target_;
};

}  // namespace socks5
}  // namespace rz::tunnel
