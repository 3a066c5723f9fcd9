// The tunnel's thread: set-up of the libssh session, and the poll loop
// that carries the forwarded connections.
//
// Invariants of the loop:
// - Only the loop thread touches the session, the channels, the listeners
//   and the connections; other threads only queue commands (under `m`)
//   and write the wake-up eventfd.
// - Every command's reply is called exactly once: by the command itself,
//   by the channel opening it waits for, or by the teardown.
// - Back-pressure both ways: a client is not read while its bytes wait for
//   the channel's window or while libssh still holds unsent output; a
//   channel is not read further while its client's buffer is full, so the
//   server's window only grows as fast as the client takes the bytes.
// - No wake-up is lost. libssh reads the socket on behalf of every channel
//   at once (one channel's read may take in another's data, window or
//   end), so the socket going quiet says nothing about what libssh holds.
//   Each connection records how much the session had taken in when it was
//   last pumped; the loop sleeps only once every connection has been
//   pumped since the session's last input, and none stopped for its
//   budget with bytes still to move. The local sockets wake it through
//   poll (readable, or writable while bytes wait for them), the session's
//   socket when the server sends or while libssh holds unsent output.
//   A bounded sleep is only a last resort; a round that it alone woke and
//   that moved bytes is counted and logged.
#include "tunnel/tunnel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "tunnel/host_key.h"
#include "tunnel/key_file.h"

namespace rz::tunnel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 256 * 1024;      // one read from a client
constexpr std::size_t kClientBuffer = 1 << 20;  // bytes held for a slow client
// What one connection moves each way in one round before the others
// (and the sockets) get their turn.
constexpr std::size_t kPumpBudget = 4u << 20;
// The longest sleep of the loop: a last resort, never the way it wakes.
constexpr int kGuardMs = 1000;
constexpr std::uint64_t kNever = ~std::uint64_t{0};

template <typename R>
using Reply = std::move_only_function<void(R)>;

// A connected, signed-in session, freed with its event context.
struct Session {
  ssh_session s = nullptr;
  ssh_event ev = nullptr;
  // What libssh read from the socket: it moves whenever libssh may have
  // taken in something for a channel.
  ssh_counter_struct counter{};
  Session() = default;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    if (ev) {
      ssh_event_remove_session(ev, s);
      ssh_event_free(ev);
    }
    if (s) ssh_free(s);
  }
};

// A listening socket on 127.0.0.1 at a port the kernel picks.
std::optional<std::pair<int, std::uint16_t>> listen_local() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return std::pair{fd, ntohs(a.sin_port)};
}

std::string random_token() {
  unsigned char raw[16];
  randombytes_buf(raw, sizeof raw);
  return hex_lower(std::string_view(reinterpret_cast<char*>(raw), sizeof raw));
}

std::string error_text(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e && *e ? std::string(e) : std::string("unknown error");
}

// Connects, checks the host key and signs in. With `accepted` (a
// reconnection) the server must present that very key; otherwise the
// first-contact check against `expected` applies and `accepted_out` gets
// the key.
TunnelResult<std::unique_ptr<Session>> set_up_session(const SshSettings& settings, ssh_key key,
                                                      const std::optional<std::string>& expected,
                                                      const HostKey* accepted,
                                                      HostKey* accepted_out) {
  auto out = std::make_unique<Session>();
  out->s = ssh_new();
  if (!out->s) return std::unexpected(TunnelError::connect("libssh could not make a session"));
  ssh_session s = out->s;
  const unsigned int port = settings.port;
  const long timeout = static_cast<long>(settings.timeout.count());
  const int yes = 1;
  const int no = 0;
  // No ~/.ssh/config, no known_hosts files: the tunnel's record is the
  // whole of the settings and of the trust.
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  if (ssh_options_set(s, SSH_OPTIONS_HOST, settings.host.c_str()) != SSH_OK) {
    return std::unexpected(TunnelError::connect("bad host name: " + error_text(s)));
  }
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, settings.user.c_str());
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
  ssh_options_set(s, SSH_OPTIONS_NODELAY, &yes);
  if (ssh_connect(s) != SSH_OK) return std::unexpected(TunnelError::connect(error_text(s)));

  ssh_key server = nullptr;
  char* b64 = nullptr;
  std::optional<std::string> blob;
  if (ssh_get_server_publickey(s, &server) == SSH_OK &&
      ssh_pki_export_pubkey_base64(server, &b64) == SSH_OK) {
    blob = base64_decode_string(b64);
  }
  const char* type = server ? ssh_key_type_to_char(ssh_key_type(server)) : nullptr;
  HostKey presented{type ? type : "", blob.value_or("")};
  ssh_string_free_char(b64);
  ssh_key_free(server);
  if (!blob || presented.type.empty()) {
    ssh_disconnect(s);
    return std::unexpected(TunnelError::connect("the server's host key can't be read"));
  }
  if (accepted) {
    if (auto same = check_same_key(*accepted, presented); !same) {
      ssh_disconnect(s);
      return std::unexpected(same.error());
    }
  } else {
    if (auto ok = check_server_key(expected, presented); !ok) {
      ssh_disconnect(s);
      return std::unexpected(ok.error());
    }
    *accepted_out = presented;
  }

  int rc;
  if (const auto* pw = std::get_if<PasswordAuth>(&settings.credential)) {
    rc = ssh_userauth_password(s, nullptr, pw->password.c_str());
  } else {
    rc = ssh_userauth_publickey(s, nullptr, key);
  }
  if (rc != SSH_AUTH_SUCCESS) {
    std::string why;
    if (rc == SSH_AUTH_DENIED) {
      why = std::holds_alternative<PasswordAuth>(settings.credential)
                ? "the server refused the user name or password"
                : "the server refused the key for this user";
    } else if (rc == SSH_AUTH_PARTIAL) {
      why = "the server asks for a further sign-in step";
    } else {
      why = error_text(s);
    }
    ssh_disconnect(s);
    return std::unexpected(TunnelError::auth(why));
  }
  ssh_set_blocking(s, 0);
  ssh_set_counters(s, &out->counter, nullptr);
  out->ev = ssh_event_new();
  if (!out->ev || ssh_event_add_session(out->ev, s) != SSH_OK) {
    ssh_disconnect(s);
    return std::unexpected(TunnelError::connect("libssh could not poll the session"));
  }
  return out;
}

}  // namespace

// The state behind one `Tunnel`, shared by the tunnel and its thread.
struct Loop {
  struct Conn;
  struct Listener {
    enum class Kind { forward, socks };
    Kind kind;
    int fd = -1;
    std::uint16_t port = 0;
    Target target;                // forward
    std::vector<Target> allowed;  // socks
    SocksProxy proxy;             // socks
    Conn* spare = nullptr;        // forward: the channel opened by `forward`
  };

  struct Conn {
    int fd = -1;  // -1: a forward's spare channel that no client took yet
    Listener* via = nullptr;
    ssh_channel ch = nullptr;
    enum class Phase { handshake, opening, open } phase = Phase::opening;
    std::optional<socks5::Handshake> hs;
    Target target;
    Clock::time_point deadline{};
    std::string to_client;
    std::size_t to_client_off = 0;
    std::string to_channel;
    std::size_t to_channel_off = 0;
    bool client_eof = false;
    bool channel_eof = false;
    bool eof_sent = false;
    bool up_closed = false;  // the channel closed: nothing more goes up
    bool shut_client = false;
    bool close_after_flush = false;
    bool dead = false;
    // The session's input count when this connection was last pumped.
    std::uint64_t pumped_at = kNever;
    // The input count when libssh last refused a write with window left
    // (a key re-exchange holds writes back until the server answers).
    std::uint64_t write_held_at = kNever;
    // The last pump stopped for its budget with bytes still to move.
    bool more = false;
    // `forward` waits for this channel: the callers to answer.
    std::vector<Reply<TunnelResult<std::uint16_t>>> waiting;

    std::size_t client_pending() const { return to_client.size() - to_client_off; }
    std::size_t channel_pending() const { return to_channel.size() - to_channel_off; }
  };

  using Command = std::move_only_function<void(Loop* alive)>;

  SshSettings settings;
  SshKey key;
  std::optional<std::string> expected;
  HostKey accepted;
  std::string accepted_fp;
  std::unique_ptr<Session> session;
  int wake_fd = -1;

  std::mutex m;
  std::deque<Command> queue;
  bool stopped = false;
  bool stop_requested = false;
  std::vector<Waker> done_waiters;
  bool done = false;

  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> reconnect_count{0};
  std::atomic<std::uint64_t> late_wakeup_count{0};
  mutable std::mutex error_m;
  std::optional<TunnelError> session_error;
  std::function<void(const std::optional<TunnelError>&)> session_observer;

  std::list<Listener> listeners;
  std::list<Conn> conns;

  explicit Loop(SshSettings s) : settings(std::move(s)) {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Loop() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- across threads ----

  void post(Command c) {
    {
      std::unique_lock lock(m);
      if (!stopped) {
        queue.push_back(std::move(c));
        lock.unlock();
        wake();
        return;
      }
    }
    c(nullptr);
  }
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }
  void request_stop() {
    {
      std::lock_guard lock(m);
      stop_requested = true;
    }
    wake();
  }

  // ---- the thread ----

  void main(std::shared_ptr<std::optional<TunnelResult<void>>> opened, Waker wake_opener) {
    auto first = open_first();
    if (!first) {
      // A session that never opened ends before its opener hears of it, so
      // that this thread does nothing while a caller that exits straight
      // after tears the process down.
      teardown();
      opened->emplace(std::move(first));
      wake_opener();
      return;
    }
    opened->emplace(std::move(first));
    // Nobody waits any more (the opening task was aborted): nobody can
    // ever use or close this session, so it ends here.
    if (!wake_opener()) request_stop();
    serve();
    teardown();
  }

  TunnelResult<void> open_first() {
    if (auto* k = std::get_if<KeyAuth>(&settings.credential)) {
      auto loaded = load_private_key(k->private_key, k->passphrase);
      // Reconnections use the loaded key: the file's text and its
      // passphrase are needed no longer.
      OPENSSL_cleanse(k->private_key.data(), k->private_key.size());
      k->private_key.clear();
      if (k->passphrase) OPENSSL_cleanse(k->passphrase->data(), k->passphrase->size());
      k->passphrase.reset();
      if (!loaded) return std::unexpected(loaded.error());
      key = std::move(*loaded);
    }
    auto s = set_up_session(settings, key.get(), expected, nullptr, &accepted);
    if (!s) return std::unexpected(s.error());
    session = std::move(*s);
    accepted_fp = host_key_fingerprint(accepted.blob);
    return {};
  }

  // The session, set up again when it dropped.
  TunnelResult<void> ensure_session() {
    if (session) return {};
    auto s = set_up_session(settings, key.get(), expected, &accepted, nullptr);
    if (!s) {
      spdlog::warn("SSH tunnel to {}:{}: reconnecting failed: {}", settings.host, settings.port,
                   s.error().describe());
      tell_observer(s.error());
      return std::unexpected(s.error());
    }
    session = std::move(*s);
    reconnect_count.fetch_add(1);
    tell_observer(std::nullopt);
    spdlog::info("SSH tunnel to {}:{} reconnected", settings.host, settings.port);
    return {};
  }

  // Records why the session is down (none: it is up again) and tells the
  // observer outside the lock, so that it may ask the tunnel about itself.
  void tell_observer(std::optional<TunnelError> outcome) {
    std::function<void(const std::optional<TunnelError>&)> observer;
    {
      std::lock_guard lock(error_m);
      session_error = outcome;
      observer = session_observer;
    }
    if (observer) observer(outcome);
  }

  // The session, found dead and set up again when it dropped unnoticed.
  TunnelResult<void> live_session() {
    if (session && !session_alive()) session_down("the connection is gone");
    return ensure_session();
  }

  bool session_alive() const {
    if (!session) return false;
    const int st = ssh_get_status(session->s);
    return ssh_is_connected(session->s) && !(st & (SSH_CLOSED | SSH_CLOSED_ERROR));
  }

  // Every connection through the session ends; the listeners stay. The
  // connections are only marked (the poll round may still point at them)
  // but their channels go now, before the session that owns them.
  void session_down(const std::string& why) {
    if (!session) return;
    spdlog::warn("SSH tunnel to {}:{} dropped: {}", settings.host, settings.port, why);
    for (auto& c : conns) {
      fail_conn(c, "the SSH connection dropped: " + why);
      if (c.ch) ssh_channel_free(c.ch);
      c.ch = nullptr;
      if (c.fd >= 0) ::close(c.fd);
      c.fd = -1;
    }
    for (auto& l : listeners) l.spare = nullptr;
    session.reset();
    // Told at once, not when a connection next tries the session: until
    // then the tunnel and what goes through it would still read as open.
    tell_observer(TunnelError::dropped(why));
  }

  void fail_conn(Conn& c, const std::string& why) {
    for (auto& r : c.waiting) r(std::unexpected(TunnelError::forward(why)));
    c.waiting.clear();
    c.dead = true;
  }

  void free_conn(Conn& c) {
    if (c.ch) {
      if (session_alive() && ssh_channel_is_open(c.ch)) ssh_channel_close(c.ch);
      ssh_channel_free(c.ch);
      c.ch = nullptr;
    }
    if (c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    if (c.via && c.via->spare == &c) c.via->spare = nullptr;
  }

  void sweep() {
    for (auto it = conns.begin(); it != conns.end();) {
      if (it->dead) {
        free_conn(*it);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void teardown() {
    for (auto& c : conns) fail_conn(c, "the tunnel is closed");
    sweep();
    for (auto& l : listeners) ::close(l.fd);
    listeners.clear();
    if (session) {
      // libssh writes a packet only after a poll saw the socket writable,
      // and ssh_disconnect closes the socket right after queueing its
      // message: an ignore message, flushed, leaves the session polling
      // for writability, and one poll round lets the message go out.
      ssh_send_ignore(session->s, "");
      ssh_blocking_flush(session->s, 1000);
      ssh_event_dopoll(session->ev, 100);
      // Reason 11, by application.
      ssh_session_set_disconnect_message(session->s, "tunnel closed");
      ssh_disconnect(session->s);
      session.reset();
      spdlog::info("SSH tunnel closed");
    }
    std::deque<Command> left;
    std::vector<Waker> waiters;
    {
      std::lock_guard lock(m);
      stopped = true;
      done = true;
      left.swap(queue);
      waiters.swap(done_waiters);
    }
    for (auto& c : left) c(nullptr);
    for (auto& w : waiters) w();
  }

  // Starts opening a channel to the connection's target.
  void open_channel(Conn& c) {
    c.ch = ssh_channel_new(session->s);
    c.phase = Conn::Phase::opening;
    c.deadline = Clock::now() + settings.timeout;
    if (!c.ch) {
      fail_conn(c, "libssh could not make a channel");
      return;
    }
    progress_open(c);
  }

  void progress_open(Conn& c) {
    const int rc = ssh_channel_open_forward(c.ch, c.target.host.c_str(), c.target.port, "127.0.0.1",
                                            c.via ? c.via->port : 0);
    if (rc == SSH_AGAIN) {
      if (Clock::now() > c.deadline) {
        opened(c, "timed out opening a channel to " + c.target.host + ":" +
                      std::to_string(c.target.port));
      }
      return;
    }
    if (rc == SSH_OK) {
      opened(c, {});
      return;
    }
    const std::string why = "the SSH server could not open " + c.target.host + ":" +
                            std::to_string(c.target.port) + ": " + error_text(session->s);
    opened(c, why);
  }

  // The end of an opening: `why` empty for success.
  void opened(Conn& c, const std::string& why) {
    if (c.hs) {
      c.to_client += socks5::connect_reply(why.empty() ? socks5::Reply::succeeded
                                                       : socks5::Reply::host_unreachable);
      if (!why.empty()) {
        c.close_after_flush = true;
        c.phase = Conn::Phase::open;
        return;
      }
      c.hs.reset();
    }
    if (!why.empty()) {
      fail_conn(c, why);
      return;
    }
    c.phase = Conn::Phase::open;
    if (!c.waiting.empty()) {
      // A forward's first channel: the listener comes to life with it.
      auto l = listen_local();
      if (!l) {
        fail_conn(c, "can't listen on 127.0.0.1");
        return;
      }
      listeners.push_back(
          Listener{Listener::Kind::forward, l->first, l->second, c.target, {}, {}, &c});
      c.via = &listeners.back();
      for (auto& r : c.waiting) r(l->second);
      c.waiting.clear();
    }
  }

  // ---- commands ----

  void cmd_forward(Target t, Reply<TunnelResult<std::uint16_t>> reply) {
    for (auto& l : listeners) {
      if (l.kind == Listener::Kind::forward && l.target.port == t.port &&
          iequals(l.target.host, t.host)) {
        // The port of a session that is gone answers only once the session
        // is set up again: a caller sent to it would fail with an error
        // naming only that local port.
        if (auto s = live_session(); !s) {
          reply(std::unexpected(s.error()));
          return;
        }
        reply(l.port);
        return;
      }
    }
    for (auto& c : conns) {
      if (!c.dead && c.fd < 0 && !c.waiting.empty() && c.target.port == t.port &&
          iequals(c.target.host, t.host)) {
        c.waiting.push_back(std::move(reply));
        return;
      }
    }
    if (auto s = live_session(); !s) {
      reply(std::unexpected(s.error()));
      return;
    }
    auto& c = conns.emplace_back();
    c.target = std::move(t);
    c.waiting.push_back(std::move(reply));
    open_channel(c);
  }

  void cmd_socks(std::vector<Target> targets, Reply<TunnelResult<SocksProxy>> reply) {
    const auto same_set = [&](const std::vector<Target>& a) {
      if (a.size() != targets.size()) return false;
      for (const auto& t : targets) {
        if (!target_allowed(a, t)) return false;
      }
      for (const auto& t : a) {
        if (!target_allowed(targets, t)) return false;
      }
      return true;
    };
    if (auto s = live_session(); !s) {
      reply(std::unexpected(s.error()));
      return;
    }
    for (auto& l : listeners) {
      if (l.kind == Listener::Kind::socks && same_set(l.allowed)) {
        reply(l.proxy);
        return;
      }
    }
    auto l = listen_local();
    if (!l) {
      reply(std::unexpected(TunnelError::forward("can't listen on 127.0.0.1")));
      return;
    }
    Listener x{Listener::Kind::socks, l->first, l->second, {}, std::move(targets), {}, nullptr};
    x.proxy = SocksProxy{"127.0.0.1", l->second, random_token(), random_token()};
    listeners.push_back(std::move(x));
    reply(listeners.back().proxy);
  }

  // ---- the poll loop ----

  void accept_on(Listener& l) {
    for (;;) {
      const int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (l.kind == Listener::Kind::socks) {
        auto& c = conns.emplace_back();
        c.fd = fd;
        c.via = &l;
        c.phase = Conn::Phase::handshake;
        c.deadline = Clock::now() + settings.timeout;
        c.hs.emplace(l.proxy.user, l.proxy.password);
        continue;
      }
      if (l.spare && !l.spare->dead && !l.spare->channel_eof && session_alive()) {
        l.spare->fd = fd;
        l.spare = nullptr;
        continue;
      }
      if (l.spare) {
        l.spare->dead = true;
        l.spare = nullptr;
      }
      if (auto s = live_session(); !s) {
        ::close(fd);
        continue;
      }
      auto& c = conns.emplace_back();
      c.fd = fd;
      c.via = &l;
      c.target = l.target;
      open_channel(c);
    }
  }

  void read_client(Conn& c) {
    char buf[kChunk];
    if (c.phase == Conn::Phase::handshake) {
      const ssize_t n = ::read(c.fd, buf, 4096);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        c.dead = true;
        return;
      }
      if (n < 0) return;
      const auto state = c.hs->feed(std::string_view(buf, n), c.to_client);
      if (state == socks5::Handshake::State::failed) {
        c.close_after_flush = true;
        c.phase = Conn::Phase::open;
        return;
      }
      if (state != socks5::Handshake::State::connect) return;
      c.target = c.hs->target();
      c.to_channel = c.hs->take_rest();
      if (!target_allowed(c.via->allowed, c.target)) {
        c.to_client += socks5::connect_reply(socks5::Reply::not_allowed);
        c.close_after_flush = true;
        c.phase = Conn::Phase::open;
        return;
      }
      if (auto s = live_session(); !s) {
        c.to_client += socks5::connect_reply(socks5::Reply::general_failure);
        c.close_after_flush = true;
        c.phase = Conn::Phase::open;
        return;
      }
      open_channel(c);
      return;
    }
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.to_channel.assign(buf, n);
      c.to_channel_off = 0;
    } else if (n == 0) {
      c.client_eof = true;
    } else if (errno != EAGAIN && errno != EINTR) {
      c.dead = true;
    }
  }

  void flush_client(Conn& c) {
    while (c.fd >= 0 && c.client_pending() > 0) {
      const ssize_t n =
          ::send(c.fd, c.to_client.data() + c.to_client_off, c.client_pending(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) c.dead = true;
        return;
      }
      c.to_client_off += static_cast<std::size_t>(n);
    }
    if (c.client_pending() == 0) {
      c.to_client.clear();
      c.to_client_off = 0;
    }
  }

  // How much the session has read from its socket so far.
  std::uint64_t input_count() const { return session ? session->counter.in_bytes : 0; }

  // Moves what can move between a connection's client and its channel, at
  // most `kPumpBudget` each way; answers whether anything moved.
  bool pump(Conn& c) {
    if (c.dead) return false;
    c.more = false;
    bool moved = false;
    if (c.phase == Conn::Phase::opening) {
      progress_open(c);
      c.pumped_at = input_count();
      if (c.dead) return true;
      if (c.phase != Conn::Phase::open) return false;
      moved = true;
    }
    if (c.phase != Conn::Phase::open) return moved;
    if (c.close_after_flush) {
      const std::size_t before = c.client_pending();
      flush_client(c);
      if (c.client_pending() == 0) c.dead = true;
      return moved || c.dead || c.client_pending() != before;
    }
    // channel -> client: read while the client's buffer has room, hand it
    // over, and go on while the client takes bytes.
    char buf[64 * 1024];
    std::size_t down = 0;
    for (;;) {
      bool step = false;
      while (!c.channel_eof && c.client_pending() < kClientBuffer && down < kPumpBudget) {
        const int n = ssh_channel_read_nonblocking(c.ch, buf, sizeof buf, 0);
        if (n == SSH_ERROR) {
          c.dead = true;
          return true;
        }
        if (n > 0) {
          c.to_client.append(buf, static_cast<std::size_t>(n));
          down += static_cast<std::size_t>(n);
          step = true;
          continue;
        }
        if (ssh_channel_is_eof(c.ch) || ssh_channel_is_closed(c.ch)) {
          c.channel_eof = true;
          step = true;
        }
        break;
      }
      if (c.fd < 0) break;
      const std::size_t before = c.client_pending();
      flush_client(c);
      if (c.dead) return true;
      if (c.client_pending() != before) step = true;
      moved = moved || step;
      if (!step || c.client_pending() >= kClientBuffer) break;
      if (down >= kPumpBudget) {
        c.more = !c.channel_eof;
        break;
      }
    }
    c.pumped_at = input_count();
    if (c.fd < 0) {
      // A spare that the server closed before any client came.
      if (c.channel_eof && c.via) c.dead = true;
      return moved || c.dead;
    }
    if (c.channel_eof && c.client_pending() == 0 && !c.shut_client) {
      ::shutdown(c.fd, SHUT_WR);
      c.shut_client = true;
      moved = true;
    }
    // client -> channel, never more than the window, so libssh never waits.
    // The server's end of the data (its EOF) ends only the way down: the
    // client may still send until it ends too. A closed channel takes
    // nothing more.
    if (!c.up_closed && ssh_channel_is_closed(c.ch)) {
      c.up_closed = true;
      c.to_channel.clear();
      c.to_channel_off = 0;
      moved = true;
    }
    while (c.channel_pending() > 0 && !c.up_closed) {
      const std::uint32_t window = ssh_channel_window_size(c.ch);
      if (window == 0) break;
      // Held back until the session has taken in something new.
      if (c.write_held_at == input_count()) break;
      const auto len =
          static_cast<std::uint32_t>(std::min<std::size_t>(c.channel_pending(), window));
      const int n = ssh_channel_write(c.ch, c.to_channel.data() + c.to_channel_off, len);
      if (n < 0) {
        // Refused on a channel the server closed (bytes for the client may
        // still wait inside libssh); a session gone bad ends it all below.
        c.up_closed = true;
        c.to_channel.clear();
        c.to_channel_off = 0;
        moved = true;
        break;
      }
      if (n == 0) {
        c.write_held_at = input_count();
        break;
      }
      c.write_held_at = kNever;
      c.to_channel_off += static_cast<std::size_t>(n);
      moved = true;
    }
    if (c.channel_pending() == 0) {
      c.to_channel.clear();
      c.to_channel_off = 0;
    }
    if (c.client_eof && c.channel_pending() == 0 && !c.eof_sent && !c.up_closed) {
      ssh_channel_send_eof(c.ch);
      c.eof_sent = true;
      moved = true;
    }
    const bool up_done = c.up_closed || (c.client_eof && c.channel_pending() == 0 && c.eof_sent);
    const bool down_done = c.channel_eof && c.shut_client;
    if (up_done && down_done) {
      c.dead = true;
      moved = true;
    }
    // `pumped_at` stays the count after the reads: input that a write
    // took in (libssh reads while a key re-exchange holds writes back)
    // calls for another pump.
    return moved;
  }

  // Whether a connection may have something to move that no socket will
  // announce: the session took in input since it was last pumped (data, a
  // window, an end or an opening's answer may wait inside libssh), or it
  // stopped for its budget.
  bool needs_pump(const Conn& c) const {
    if (c.dead || c.phase == Conn::Phase::handshake || c.close_after_flush) return false;
    return c.more || c.pumped_at != input_count();
  }

  void run_commands() {
    std::uint64_t n;
    [[maybe_unused]] auto r = ::read(wake_fd, &n, sizeof n);
    std::deque<Command> todo;
    {
      std::lock_guard lock(m);
      todo.swap(queue);
    }
    for (auto& c : todo) c(this);
  }

  // Bytes moved in a round that only the last-resort timer woke: something
  // was ready that nothing announced.
  void late_wakeup() {
    if (late_wakeup_count.fetch_add(1) == 0) {
      spdlog::warn("SSH tunnel to {}:{}: bytes waited for the loop's timer", settings.host,
                   settings.port);
    }
  }

  bool should_stop() {
    std::lock_guard lock(m);
    return stop_requested;
  }

  void serve() {
    enum class What { wake, ssh, listener, client };
    struct Who {
      What what;
      void* p;
    };
    std::vector<pollfd> fds;
    std::vector<Who> who;
    // Some connection must be pumped again before the loop may sleep.
    bool busy = false;
    while (!should_stop()) {
      fds.clear();
      who.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      who.push_back({What::wake, nullptr});
      bool write_pending = false;
      if (session) {
        write_pending = (ssh_get_poll_flags(session->s) & SSH_WRITE_PENDING) != 0;
        fds.push_back({ssh_get_fd(session->s),
                       static_cast<short>(POLLIN | (write_pending ? POLLOUT : 0)), 0});
        who.push_back({What::ssh, nullptr});
      }
      for (auto& l : listeners) {
        fds.push_back({l.fd, POLLIN, 0});
        who.push_back({What::listener, &l});
      }
      auto deadline = Clock::time_point::max();
      for (auto& c : conns) {
        if (c.phase == Conn::Phase::opening || c.phase == Conn::Phase::handshake) {
          deadline = std::min(deadline, c.deadline);
        }
        if (c.fd < 0) continue;
        short ev = 0;
        if (c.phase == Conn::Phase::handshake) ev |= POLLIN;
        if (c.phase == Conn::Phase::open && !c.close_after_flush && !c.client_eof &&
            c.channel_pending() == 0 && !write_pending) {
          ev |= POLLIN;
        }
        if (c.client_pending() > 0) ev |= POLLOUT;
        // A client waited for on neither side stays out of the poll: its
        // hang-up would wake the loop over and over.
        fds.push_back({ev ? c.fd : -1, ev, 0});
        who.push_back({What::client, &c});
      }
      int timeout = kGuardMs;
      if (deadline != Clock::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, kGuardMs));
      }
      const bool guard_only = timeout == kGuardMs;
      if (busy) timeout = 0;
      const int ready = ::poll(fds.data(), fds.size(), timeout);
      if (ready < 0 && errno != EINTR) {
        spdlog::error("SSH tunnel poll failed: {}", errno);
        return;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        const short rev = fds[i].revents;
        if (rev == 0) continue;
        switch (who[i].what) {
          case What::wake:
            run_commands();
            break;
          case What::ssh:
            if (session) {
              ssh_event_dopoll(session->ev, 0);
              if (!session_alive()) session_down(error_text(session->s));
            }
            break;
          case What::listener:
            accept_on(*static_cast<Listener*>(who[i].p));
            break;
          case What::client: {
            auto& c = *static_cast<Conn*>(who[i].p);
            if (c.dead) break;
            if (rev & POLLOUT) flush_client(c);
            if (rev & (POLLIN | POLLHUP | POLLERR)) {
              if (c.phase == Conn::Phase::open || c.phase == Conn::Phase::handshake) {
                if (rev & POLLERR) {
                  c.dead = true;
                } else if (!c.client_eof && c.channel_pending() == 0) {
                  read_client(c);
                }
              }
            }
            break;
          }
        }
      }
      // A proxy client that never finishes its handshake doesn't keep its
      // socket.
      const auto now = Clock::now();
      for (auto& c : conns) {
        if (c.phase == Conn::Phase::handshake && now > c.deadline) c.dead = true;
      }
      if (session) {
        bool moved = false;
        for (auto& c : conns) moved = pump(c) || moved;
        if (moved && ready == 0 && guard_only && !busy) late_wakeup();
        if (!session_alive()) session_down(error_text(session->s));
        busy = false;
        if (session) {
          for (const auto& c : conns) busy = busy || needs_pump(c);
        }
      } else {
        busy = false;
        for (auto& c : conns) {
          if (c.close_after_flush) pump(c);
        }
      }
      sweep();
    }
  }
};

Tunnel::Tunnel(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}

Tunnel::~Tunnel() {
  if (!loop_->closed.exchange(true)) loop_->request_stop();
}

const std::string& Tunnel::accepted_host_key() const { return loop_->accepted_fp; }

bool Tunnel::closed() const { return loop_->closed.load(); }

std::uint64_t Tunnel::reconnects() const { return loop_->reconnect_count.load(); }

std::uint64_t Tunnel::late_wakeups() const { return loop_->late_wakeup_count.load(); }

std::optional<TunnelError> Tunnel::session_error() const {
  std::lock_guard lock(loop_->error_m);
  return loop_->session_error;
}

void Tunnel::on_session_change(std::function<void(const std::optional<TunnelError>&)> observer) {
  std::lock_guard lock(loop_->error_m);
  loop_->session_observer = std::move(observer);
}

namespace {

// Runs `f(loop, reply)` on the tunnel's thread (`loop` null once it ended)
// and waits for the reply.
template <typename R, typename F>
Task<R> ask(std::shared_ptr<Loop> loop, F f) {
  auto out = std::make_shared<std::optional<R>>();
  auto reg = [loop, f = std::move(f), out](Waker wake) mutable {
    Reply<R> reply = [out, wake](R r) mutable {
      out->emplace(std::move(r));
      wake();
    };
    loop->post([f = std::move(f), reply = std::move(reply)](Loop* alive) mutable {
      f(alive, std::move(reply));
    });
  };
  // Not abortable: the reply writes into `out`, which the frame reads.
  co_await detail::suspend_until(std::move(reg), detail::KeepWaker{}, false);
  co_return std::move(**out);
}

TunnelError closed_error() { return TunnelError::forward("the tunnel is closed"); }

}  // namespace

Task<TunnelResult<std::uint16_t>> Tunnel::forward(std::string host, std::uint16_t port) {
  using R = TunnelResult<std::uint16_t>;
  if (closed()) co_return std::unexpected(closed_error());
  Target t{std::move(host), port};
  // Named before the co_await: g++ 12 mis-destroys a capturing lambda
  // built inside one.
  auto command = [t = std::move(t)](Loop* loop, Reply<R> reply) mutable {
    if (!loop || loop->closed.load()) {
      reply(std::unexpected(closed_error()));
      return;
    }
    loop->cmd_forward(std::move(t), std::move(reply));
  };
  co_return co_await ask<R>(loop_, std::move(command));
}

Task<TunnelResult<SocksProxy>> Tunnel::socks_proxy(std::vector<Target> targets) {
  using R = TunnelResult<SocksProxy>;
  if (closed()) co_return std::unexpected(closed_error());
  if (targets.empty()) co_return std::unexpected(TunnelError::forward("a proxy needs targets"));
  auto command = [t = std::move(targets)](Loop* loop, Reply<R> reply) mutable {
    if (!loop || loop->closed.load()) {
      reply(std::unexpected(closed_error()));
      return;
    }
    loop->cmd_socks(std::move(t), std::move(reply));
  };
  co_return co_await ask<R>(loop_, std::move(command));
}

Task<void> Tunnel::close() {
  if (loop_->closed.exchange(true)) co_return;
  loop_->request_stop();
  auto loop = loop_;
  auto reg = [loop](Waker wake) {
    std::unique_lock lock(loop->m);
    if (loop->done) {
      lock.unlock();
      wake();
    } else {
      loop->done_waiters.push_back(std::move(wake));
    }
  };
  co_await detail::suspend_until(std::move(reg), detail::KeepWaker{}, false);
}

Task<TunnelResult<std::shared_ptr<Tunnel>>> test_ssh_session(SshSettings settings) {
  std::optional<std::string> expected;
  if (settings.expected_host_key) expected = normalize_host_key(*settings.expected_host_key);
  auto loop = std::make_shared<Loop>(std::move(settings));
  loop->expected = std::move(expected);
  if (loop->wake_fd < 0) co_return std::unexpected(TunnelError::connect("no eventfd"));
  auto opened = std::make_shared<std::optional<TunnelResult<void>>>();
  auto reg = [loop, opened](Waker wake) {
    // Counted until its very end; the process on its way out closes what
    // is still open and waits.
    Loop* raw = loop.get();
    auto stop = [raw] {
      raw->closed.store(true);
      raw->request_stop();
    };
    try {
      background::start_thread(
          stop, [loop, opened, wake]() mutable { loop->main(opened, std::move(wake)); });
    } catch (const std::system_error& e) {
      opened->emplace(std::unexpected(TunnelError::connect(
          std::string("the tunnel's thread could not be started: ") + e.what())));
      wake();
    }
  };
  co_await detail::suspend_until(std::move(reg), detail::KeepWaker{}, true);
  if (!**opened) co_return std::unexpected((*opened)->error());
  co_return std::make_shared<Tunnel>(std::move(loop));
}

}  // namespace rz::tunnel
