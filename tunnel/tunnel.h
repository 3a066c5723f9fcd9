// A live SSH tunnel: one SSH session with its local port forwards and its
// local SOCKS5 proxies, shared by reference counting.
//
// Each tunnel runs one thread of its own, which owns the libssh session
// (libssh is not safe across threads) and moves the bytes of every
// forwarded connection with non-blocking channel I/O in one poll loop, so
// that no reactor thread ever waits on the network. Tasks talk to that
// thread through short commands and are resumed with the answer.
//
// Forwards and proxies listen on 127.0.0.1 only. A forward reaches exactly
// the target it was opened for; a proxy asks every client for its own
// random user name and password and connects only to the targets it was
// opened for, refusing the rest with "not allowed".
//
// Each thread is counted with `background::enter` (base/exec.h): a process
// on its way out closes the tunnels still open and waits for their threads.
//
// When the session drops (the server restarted, the network went away),
// the connections through it end, the listeners stay, the observer hears
// of it at once, and the next connection to a forward or proxy (or the
// next ask for one) sets the session up again, with the same settings and
// the host key accepted the first time, which must be presented again
// byte for byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/exec.h"
#include "tunnel/error.h"
#include "tunnel/socks5.h"

namespace rz::tunnel {

struct PasswordAuth {
  std::string password;
};
struct KeyAuth {
  std::string private_key;  // the key file's text: OpenSSH, PEM, PKCS#8 or PuTTY
  std::optional<std::string> passphrase;
};

// What opening an SSH session needs.
struct SshSettings {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::variant<PasswordAuth, KeyAuth> credential;
  // The host-key fingerprint to accept, as stored (normalised on opening).
  std::optional<std::string> expected_host_key;
  // The time limit of each step of the set-up (connecting, key exchange,
  // sign-in) and of opening a channel.
  std::chrono::seconds timeout{15};
};

// The local end of a SOCKS5 proxy.
struct SocksProxy {
  std::string host;  // "127.0.0.1"
  std::uint16_t port = 0;
  std::string user;
  std::string password;
};

struct Loop;

class Tunnel {
 public:
  explicit Tunnel(std::shared_ptr<Loop> loop);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The fingerprint the server was accepted with ("SHA256:...").
  const std::string& accepted_host_key() const;

  // A local port on 127.0.0.1 that reaches host:port from the SSH server.
  // One forward per target: asking again answers the same port. The
  // target is reached once before the answer, so a server the SSH host
  // can't reach fails here with `Forward`.
  Task<TunnelResult<std::uint16_t>> forward(std::string host, std::uint16_t port);

  // A local SOCKS5 proxy for exactly these targets (a replica set's
  // members); the same set answers the same proxy.
  Task<TunnelResult<SocksProxy>> socks_proxy(std::vector<Target> targets);

  // Marks the tunnel closed, stops its forwards and proxies and
  // disconnects the session. Later calls return at once.
  Task<void> close();
  bool closed() const;

  // How many times the session was set up again after it dropped.
  std::uint64_t reconnects() const;
  // How many rounds of the tunnel's loop moved bytes that no socket or
  // command had announced, woken only by its last-resort timer: none while
  // every wake-up arrives.
  std::uint64_t late_wakeups() const;
  // Why the session is down: it dropped (`Dropped`), or the last attempt
  // to set it up again failed (a changed host key, a refused sign-in, an
  // unreachable server); none while it is up.
  std::optional<TunnelError> session_error() const;
  // Told on the tunnel's own thread as soon as the session drops and each
  // time setting it up again fails (with why) or succeeds (with none), so
  // whoever shows the tunnel's state can follow it. A later observer
  // replaces an earlier one.
  void on_session_change(std::function<void(const std::optional<TunnelError>&)> observer);

 private:
  std::shared_ptr<Loop> loop_;
};

// Opens a session (no forwards yet): connects, checks the host key against
// the normalised expected key, signs in.
Task<TunnelResult<std::shared_ptr<Tunnel>>> test_ssh_session(SshSettings settings);

}  // namespace rz::tunnel
