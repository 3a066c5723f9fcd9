// One listening MCP server: the loopback listener, its routes and the
// handlers of the HTTP face (request checks, POST and DELETE with their
// JSON, 202 and event-stream replies, the protected-resource document), and
// its stop. Everything a request does beyond HTTP is asked of the state's
// McpHost and the JSON-RPC dispatcher (rpc.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/exec.h"
#include "core/mcp/state.h"

namespace rz {

// Why a server could not start listening.
struct McpListenError {
  enum class Kind { port_in_use, cannot_listen };
  Kind kind = Kind::cannot_listen;
  std::uint16_t port = 0;
  std::string cause;
  // "port {port} is already in use" / "cannot listen on 127.0.0.1:{port}: {cause}".
  std::string text() const;
};

// The handle of one running server. Dropping the last reference asks the
// server to shut down gracefully.
class McpServer {
 public:
  virtual ~McpServer() = default;
  // The port actually bound.
  virtual std::uint16_t port() const = 0;
  // True while the serve task runs.
  virtual bool serving() const = 0;
  // Asks for a graceful stop, waits up to `grace` for the open requests to
  // finish, then cuts the remaining connections and waits for the end.
  virtual Task<void> stop(std::chrono::steady_clock::duration grace) = 0;
  // The program is ending. From now on a request is answered at once with
  // an error saying so; the calls at work get `grace` to finish and be
  // answered, and each still open after it is answered with that error
  // (its task is given up); then the server stops as `stop` does. Every
  // call a client sent before the end thus gets an answer.
  virtual Task<void> end(std::chrono::steady_clock::duration grace) = 0;
};

struct McpServerOptions {
  std::chrono::steady_clock::duration sse_delay = std::chrono::seconds(20);
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(15);
  // How long a connection has for a request's header, from its opening or
  // from the first byte of a later request.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(10);
  // How long a connection may wait between requests, and may take to send a
  // body or to read a reply.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(30);
  // Connections open at once. At the cap a new connection takes the place
  // of one that has not finished a request's header within `unready_grace`,
  // or of a kept-alive one that has waited longer than `idle_grace` for its
  // next request (replies ask clients to keep theirs no longer than that);
  // when no connection may go, it waits until one ends or may go, up to
  // `room_wait`, and is then answered 503.
  std::size_t max_connections = 512;
  std::chrono::steady_clock::duration unready_grace = std::chrono::seconds(1);
  std::chrono::steady_clock::duration idle_grace = std::chrono::seconds(5);
  // How long a new connection at the cap waits for a place before it is
  // answered 503 (and the ones after it at once, until a place frees up):
  // far longer than `unready_grace`, far shorter than a client's own
  // time-out.
  std::chrono::steady_clock::duration room_wait = std::chrono::seconds(10);
  // How many connections may wait for a place at once, each for at most
  // `room_wait`; while that many wait, new ones stay in the listen queue.
  std::size_t max_waiting = 256;
  // Called once when the serve task ends without having been asked to stop.
  std::function<void()> on_unexpected_end;
  // Where the listener and the connections run, the calls' executor when
  // none: best a context of one thread (Runtime::connections_executor),
  // so that a request is read, checked and answered on one thread.
  std::optional<Executor> connections;
};

// Binds 127.0.0.1 and `port` (0: a port the system chooses, SO_REUSEADDR so
// that a restart can take the port back at once) and starts serving; the
// calls run on `executor`.
std::expected<std::shared_ptr<McpServer>, McpListenError> mcp_router(Executor executor,
                                                                     std::shared_ptr<McpHost> host,
                                                                     std::uint16_t port,
                                                                     McpServerOptions options = {});

// Largest request body read, in bytes.
inline constexpr std::size_t kMcpBodyLimit = 16u * 1024 * 1024;
// Most JSON-RPC messages in one batch; a larger batch is refused whole.
inline constexpr std::size_t kMcpBatchLimit = 100;

}  // namespace rz
