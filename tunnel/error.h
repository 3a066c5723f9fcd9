// The failures of an SSH tunnel, and the end of its session. Their texts come from here or from
// libssh and are not translated; the pool turns each kind into the error record the front end
// shows.
#pragma once

#include <expected>
#include <ostream>
#include <string>

namespace rz::tunnel {

struct TunnelError {
  enum class Kind { Connect, Auth, HostKeyUnknown, HostKeyChanged, Forward, Dropped };

  Kind kind;
  std::string text;      // Connect, Auth, Forward, Dropped
  std::string expected;  // HostKeyChanged: the fingerprint that was expected
  std::string got;       // HostKeyUnknown, HostKeyChanged: the server's one

  static TunnelError connect(std::string text) { return {Kind::Connect, std::move(text), {}, {}}; }
  static TunnelError auth(std::string text) { return {Kind::Auth, std::move(text), {}, {}}; }
  static TunnelError forward(std::string text) { return {Kind::Forward, std::move(text), {}, {}}; }
  // The session of an open tunnel ended (the server or the network went).
  static TunnelError dropped(std::string text) { return {Kind::Dropped, std::move(text), {}, {}}; }
  static TunnelError host_key_unknown(std::string got) {
    return {Kind::HostKeyUnknown, {}, {}, std::move(got)};
  }
  static TunnelError host_key_changed(std::string expected, std::string got) {
    return {Kind::HostKeyChanged, {}, std::move(expected), std::move(got)};
  }

  // For logs and test output.
  std::string describe() const;
  bool operator==(const TunnelError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TunnelError& e);

template <typename T>
using TunnelResult = std::expected<T, TunnelError>;

}  // namespace rz::tunnel
