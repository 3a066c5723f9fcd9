// The HTTP face of the MCP server on Boost.Beast.
//
// Shape: one serve task accepts on 127.0.0.1; each connection runs as a
// coroutine on its own strand and serves its requests one after another
// (HTTP/1.1 keep-alive). A POST's JSON-RPC messages are dispatched as a task
// of their own, which the HTTP side never cancels: when the client goes
// away, writes and approvals it started carry on and their answers are
// dropped. A graceful stop closes the listener and the idle connections and
// lets the busy ones finish their current reply; after the grace period
// the rest are cut.
//
// A connection is held only while it is used: it has a deadline for each
// request's header, and one for the wait between requests, a body and a
// reply. At most `max_connections` are open. At the cap a new connection
// takes the place of one that is plainly not in use: one that has not
// finished a request's header within `unready_grace` (a real client sends
// it at once), or a kept-alive one that has waited longer than
// `idle_grace` for its next request (replies tell clients to let go of
// theirs before that). A client between two calls never loses its
// connection to make room: when nothing can go, the new connection waits
// for a place in a line of at most `max_waiting`, each from the moment it
// was taken off the listen queue; only while the line is full do new ones
// stay in the listen queue. When the first in line has waited
// `room_wait` in vain it and all behind it are answered 503 with a
// Retry-After, and so is every later one at once until a place frees up:
// its client hears of it instead of waiting for its own time-out.
#include "core/mcp/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/lang.h"
#include "base/sync.h"
#include "core/mcp/request_checks.h"
#include "core/mcp/rpc.h"

namespace rz {

std::string McpListenError::text() const {
  if (kind == Kind::port_in_use) return "port " + std::to_string(port) + " is already in use";
  return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + cause;
}

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Request = http::request<http::string_body>;

// The body of a reply: a short text, or a JSON value that goes out as its
// compact text in one gathered write, the bytes of its text values (a
// large result's rows) from where they are, so that an answer is never
// joined into one text of its own first.
struct ReplyBody {
  // The value and the pieces of its text, made together where they stay.
  struct JsonText {
    explicit JsonText(Json v) : value(std::move(v)), text(to_text_pieces(value)) {}
    // The pieces point into this very object.
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
    Json value;
    TextPieces text;
  };
  struct value_type {
    std::string text;
    std::shared_ptr<const JsonText> json;  // when set, the body instead of `text`
  };

  static std::uint64_t size(const value_type& body) {
    return body.json ? body.json->text.size() : body.text.size();
  }

  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const_buffers_type out;
      if (body_.json) {
        out.reserve(body_.json->text.pieces.size());
        for (std::string_view piece : body_.json->text.pieces)
          if (!piece.empty()) out.emplace_back(piece.data(), piece.size());
      } else if (!body_.text.empty()) {
        out.emplace_back(body_.text.data(), body_.text.size());
      }
      return std::make_pair(std::move(out), false);
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};

using Response = http::response<ReplyBody>;

constexpr auto kAs = asio::as_tuple(asio::use_awaitable);

// What a stop can do to a connection that waits for a dispatch: wake it
// and tell it to give up. Touched only on the connection's strand.
struct ConnWait {
  std::weak_ptr<asio::steady_timer> timer;
  bool cut = false;
  bool ending = false;  // the program is ending: answer what is still open
};

// The JSON-RPC error of a call the program's end overtook.
constexpr int kEndingCode = -32000;
// How long the answers of the calls the end overtook get to go out before
// their connections are cut.
constexpr std::chrono::milliseconds kEndingUnwind{500};

// True when `handle` has finished within `d` (it is never stopped here).
// A cut connection stops waiting at once. The caller must run on a strand:
// the wake-up reaches the timer through the caller's executor.
template <typename T>
Task<bool> join_within(JoinHandle<T> handle, Clock::duration d,
                       std::shared_ptr<ConnWait> wait = nullptr) {
  if (handle.finished()) co_return true;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, d);
  if (wait) {
    if (wait->cut) co_return false;
    if (wait->ending) co_return handle.finished();
    wait->timer = timer;
  }
  // A cut or the program's end fires the timer early, from this strand.
  co_return co_await finished_before(std::move(handle), std::move(timer));
}

RequestHeaders headers_of(const Request& req) {
  RequestHeaders h;
  auto take = [&req](std::string_view name, std::optional<std::string>& slot) {
    auto it = req.find(name);
    if (it != req.end()) slot = std::string(it->value());
  };
  take("host", h.host);
  take("origin", h.origin);
  take("authorization", h.authorization);
  take("accept", h.accept);
  take("mcp-session-id", h.session_id);
  return h;
}

Response reply(unsigned status, std::string body, std::string_view content_type) {
  Response res;
  res.result(status);
  if (!content_type.empty()) res.set(http::field::content_type, content_type);
  res.body().text = std::move(body);
  return res;
}

Response json_reply(unsigned status, Json value,
                    const std::optional<std::string>& session_id = std::nullopt) {
  Response res = reply(status, std::string(), "application/json");
  res.body().json = std::make_shared<const ReplyBody::JsonText>(std::move(value));
  if (session_id) res.set("mcp-session-id", *session_id);
  return res;
}

Response forbidden(std::string_view message) {
  Json body = Json::object();
  body["error"] = std::string(message);
  return json_reply(403, body);
}

Response text_reply(unsigned status, std::string body) {
  return reply(status, std::move(body), "text/plain; charset=utf-8");
}

bool is_mcp_path(std::string_view path) {
  if (path == "/mcp" || path == "/mcp/personal") return true;
  if (!path.starts_with("/mcp/t/")) return false;
  auto team = path.substr(7);
  return !team.empty() && team.find('/') == std::string_view::npos;
}

bool is_metadata_path(std::string_view path) {
  return path == kMetadataPrefix ||
         (path.starts_with(kMetadataPrefix) && path[kMetadataPrefix.size()] == '/');
}

std::optional<Response> origin_refusal(const RequestHeaders& h) {
  if (auto refused = check_origin(h)) return forbidden(*refused);
  return std::nullopt;
}

// A request among a POST's messages, as the program's end answers it: its
// id, and for a tool call what its work holds for a give-up.
struct OpenRequest {
  Json id;
  std::shared_ptr<GiveUpAnswer> give_up;
};

// The requests among a POST's messages (notifications and answers have no
// id and get nothing back); `give_ups` gets one entry per message, set for
// each tool call.
std::vector<OpenRequest> open_requests(const std::vector<Json>& messages,
                                       std::vector<std::shared_ptr<GiveUpAnswer>>& give_ups) {
  std::vector<OpenRequest> open;
  give_ups.assign(messages.size(), nullptr);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (!m.is_object()) continue;
    auto method = m.find("method");
    auto id = m.find("id");
    if (method == m.end() || !method->is_string() || id == m.end() || id->is_null()) continue;
    if (*method == "tools/call") give_ups[i] = std::make_shared<GiveUpAnswer>();
    open.push_back({*id, give_ups[i]});
  }
  return open;
}

// The answer of each request the program's end overtook: "cancelled",
// unless its work holds another answer (a write that has gone to its
// server, which may have done it). Read before the work is given up.
std::vector<Json> ending_answers(const std::vector<OpenRequest>& open) {
  std::vector<Json> out;
  const std::string text =
      tr("程序正在退出，调用已取消", "The program is ending; the call was cancelled");
  for (const auto& r : open) {
    if (r.give_up) {
      if (auto held = r.give_up->answer()) {
        out.push_back(mcp_tool_failure(r.id, *held));
        continue;
      }
    }
    out.push_back(jsonrpc_error(r.id, kEndingCode, text));
  }
  return out;
}

// A POST's dispatch as its task answers it: each join of the task (its
// watcher's, the reply's) hands over the pointer, never a copy of answers
// that may carry a large result.
using SharedDispatch = std::shared_ptr<DispatchResult>;

Task<SharedDispatch> shared_dispatch(std::vector<Json> messages,
                                     std::vector<std::optional<std::string>> sessions,
                                     std::optional<std::string> post_session,
                                     McpPrincipal principal, McpStatePtr state,
                                     std::shared_ptr<BatchAbort> self,
                                     std::vector<std::shared_ptr<GiveUpAnswer>> give_ups,
                                     std::shared_ptr<AfterAnswer> after_answer) {
  co_return std::make_shared<DispatchResult>(co_await mcp_dispatch_batch(
      std::move(messages), std::move(sessions), std::move(post_session), std::move(principal),
      std::move(state), std::move(self), std::move(give_ups), std::move(after_answer)));
}

// What a POST answers: a whole reply, or the switch to an event stream.
struct PostOutcome {
  std::optional<Response> reply;
  std::optional<JoinHandle<SharedDispatch>> streaming;
  std::optional<std::string> stream_session;
  // The requests, for the answers of an end that overtakes the stream.
  std::vector<OpenRequest> open;
  bool ending = false;  // answered for the program's end: close after it
  // Told once the reply (or the stream's last chunk) is out, or will never
  // be: what the POST's call left until then starts.
  std::shared_ptr<AfterAnswer> after_answer;
};

class Server;

struct Conn {
  Executor strand;
  std::weak_ptr<beast::tcp_stream> stream;
  std::shared_ptr<ConnWait> wait;
  bool busy = false;
  bool evicted = false;  // asked to close to make room
  bool served = false;   // has answered a request: kept alive between two
  // When it last began to wait for a request.
  Clock::time_point waiting_since;
};

class Server : public McpServer, public std::enable_shared_from_this<Server> {
 public:
  Server(Executor ex, Executor io, McpStatePtr state, tcp::acceptor acceptor,
         McpServerOptions options)
      : ex_(std::move(ex)),
        io_(std::move(io)),
        state_(std::move(state)),
        acceptor_(std::make_shared<tcp::acceptor>(std::move(acceptor))),
        options_(std::move(options)),
        bound_(acceptor_->local_endpoint().port()) {}

  ~Server() override { request_shutdown(); }

  void start() { serve_ = spawn(io_, serve(shared_from_this())); }

  std::uint16_t port() const override { return bound_; }
  bool serving() const override { return serve_ && !serve_->finished(); }

  Task<void> stop(Clock::duration grace) override {
    // On a task of its own: the timed wait needs a strand, and the caller
    // may not be on one.
    std::shared_ptr<Server> self = shared_from_this();
    auto stopping = spawn(ex_, stop_task(grace));
    (void)co_await stopping.join();
  }

  Task<void> end(Clock::duration grace) override {
    std::shared_ptr<Server> self = shared_from_this();
    auto ending = spawn(ex_, end_task(grace));
    (void)co_await ending.join();
  }

 private:
  Task<void> end_task(Clock::duration grace) {
    std::shared_ptr<Server> self = shared_from_this();
    state_->ending = true;
    // The listener stays open meanwhile: a client that calls now hears
    // that the program is ending instead of finding nobody there.
    const auto until = Clock::now() + grace;
    while (Clock::now() < until && any_busy()) co_await sleep_for(std::chrono::milliseconds(20));
    request_shutdown();
    std::vector<Conn> open;
    {
      std::lock_guard l(m_);
      for (auto& [id, c] : conns_) open.push_back(c);
    }
    for (auto& c : open) {
      asio::post(c.strand, [wait = c.wait] {
        wait->ending = true;
        if (auto t = wait->timer.lock()) t->expires_at(Clock::time_point::min());
      });
    }
    if (!serve_) co_return;
    JoinHandle<void> serving = *serve_;
    if (co_await join_within(serving, kEndingUnwind)) co_return;
    cut_all();
    (void)co_await serving.join();
  }

  bool any_busy() {
    std::lock_guard l(m_);
    for (const auto& [id, c] : conns_) {
      if (c.busy && !c.evicted) return true;
    }
    return false;
  }

  Task<void> stop_task(Clock::duration grace) {
    std::shared_ptr<Server> self = shared_from_this();
    request_shutdown();
    if (!serve_) co_return;
    JoinHandle<void> serving = *serve_;
    if (co_await join_within(serving, grace)) co_return;
    cut_all();
    (void)co_await serving.join();
  }

  static Task<void> serve(std::shared_ptr<Server> self) {
    // Only a weak hold while waiting, so that dropping the handle still
    // reaches the destructor and its graceful stop.
    std::weak_ptr<Server> weak = self;
    auto state = self->state_;
    Executor io = self->io_;
    auto acceptor = self->acceptor_;
    Executor here = co_await asio::this_coro::executor;
    {
      std::lock_guard l(self->m_);
      self->accept_strand_ = here;
      if (self->stopping_) {
        boost::system::error_code ignored;
        acceptor->close(ignored);
      }
    }
    self.reset();
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(io), kAs);
      auto server = weak.lock();
      if (!server) break;
      if (ec) {
        bool asked;
        {
          std::lock_guard l(server->m_);
          asked = server->stopping_;
        }
        if (asked || ec == asio::error::operation_aborted) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of descriptors: give the open connections time to end.
          co_await sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        spdlog::warn("mcp server stopped with error: {}", ec.message());
        break;
      }
      server->admit(std::move(socket));
      // With the line full the listener rests: the line moves or is
      // answered within `room_wait`, so a connection left in the listen
      // queue meanwhile waits at most twice that.
      while (server->line_full()) {
        server.reset();
        co_await sleep_for(std::chrono::milliseconds(20));
        server = weak.lock();
        if (!server) co_return;
      }
    }
    if (auto server = weak.lock()) {
      bool asked;
      {
        std::lock_guard l(server->m_);
        asked = server->stopping_;
      }
      auto count = server->open_count_;
      server.reset();
      (void)co_await count->wait_until([](std::size_t n) { return n == 0; });
      if (!asked) {
        if (auto s = weak.lock(); s && s->options_.on_unexpected_end)
          s->options_.on_unexpected_end();
      }
    }
  }

  // A new connection: a place now, else a place in the line (which
  // `serve_line` moves), else the busy answer at once. The listener never
  // waits: each connection's wait starts when it is taken off the listen
  // queue, and none waits longer than `room_wait`.
  void admit(tcp::socket socket) {
    std::optional<Conn> room;
    bool refuse = false;
    bool start_line = false;
    {
      std::lock_guard l(m_);
      if (stopping_) {
        boost::system::error_code ignored;
        socket.close(ignored);
        return;
      }
      const auto now = Clock::now();
      // Those in the line come first.
      if (line_.empty()) room = make_room_locked(now);
      if (room) {
        stuck_ = false;
      } else if (stuck_) {
        refuse = true;
      } else {
        line_.push_back(Waiting{std::move(socket), now + options_.room_wait});
        start_line = !line_moving_;
        line_moving_ = true;
      }
    }
    if (room) {
      if (!room->stream.expired()) close_on_strand(*room);
      open_connection(std::move(socket));
    } else if (refuse) {
      auto on = socket.get_executor();
      asio::co_spawn(on, refuse_busy(std::move(socket)), asio::detached);
    } else if (start_line) {
      asio::co_spawn(io_, serve_line(weak_from_this()), asio::detached);
    }
  }

  bool line_full() {
    std::lock_guard l(m_);
    return !stopping_ && line_.size() >= std::max<std::size_t>(options_.max_waiting, 1);
  }

  // Gives the connections in the line their places as places free up, in
  // the order they came. When the first one has waited `room_wait` in
  // vain, the line does not move: every one in it is answered 503 now, and
  // so is each new one at once until a place frees up, rather than each
  // waiting out its own time.
  static Task<void> serve_line(std::weak_ptr<Server> weak) {
    for (;;) {
      std::optional<tcp::socket> admitted;
      std::optional<Conn> room;
      std::vector<tcp::socket> refused;
      bool over = false;
      {
        auto server = weak.lock();
        if (!server) co_return;
        std::lock_guard l(server->m_);
        auto& line = server->line_;
        const auto now = Clock::now();
        if (server->stopping_) {
          for (auto& w : line) {
            boost::system::error_code ignored;
            w.socket.close(ignored);
          }
          line.clear();
        } else if (!line.empty()) {
          room = server->make_room_locked(now);
          if (room) {
            server->stuck_ = false;
            admitted.emplace(std::move(line.front().socket));
            line.pop_front();
          } else if (line.front().until <= now) {
            server->stuck_ = true;
            for (auto& w : line) refused.push_back(std::move(w.socket));
            line.clear();
          }
        }
        if (line.empty()) {
          server->line_moving_ = false;
          over = true;
        }
        if (admitted) {
          if (!room->stream.expired()) close_on_strand(*room);
        }
      }
      if (admitted) {
        if (auto server = weak.lock()) server->open_connection(std::move(*admitted));
      }
      for (auto& socket : refused) {
        auto on = socket.get_executor();
        asio::co_spawn(on, refuse_busy(std::move(socket)), asio::detached);
      }
      if (over) co_return;
      if (!admitted) co_await sleep_for(std::chrono::milliseconds(20));
    }
  }

  // The answer of a connection beyond the cap: the client hears at once
  // that it may try again shortly, instead of waiting for its own time-out.
  static Task<void> refuse_busy(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    Response res = text_reply(503, "Too many connections to Rozuzover's MCP server; try again");
    res.set(http::field::retry_after, "1");
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(2));
    (void)co_await http::async_write(stream, res, kAs);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  }

  void open_connection(tcp::socket socket) {
    // An answer goes out as it is written: the last part of a large one
    // must not wait for the client to acknowledge the part before it.
    boost::system::error_code no_delay;
    socket.set_option(tcp::no_delay(true), no_delay);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    auto wait = std::make_shared<ConnWait>();
    std::uint64_t id;
    {
      std::lock_guard l(m_);
      id = next_conn_++;
      conns_[id] = Conn{stream->get_executor(), stream, wait, false, false, false, Clock::now()};
      peak_ = std::max(peak_, conns_.size());
    }
    open_count_->modify([](std::size_t& n) {
      ++n;
      return true;
    });
    asio::co_spawn(stream->get_executor(), connection(shared_from_this(), id, stream, wait),
                   [weak = weak_from_this(), id](std::exception_ptr ep) {
                     if (ep) spdlog::warn("mcp connection ended: {}", detail::exception_text(ep));
                     if (auto s = weak.lock()) s->close_connection(id);
                   });
  }

  // Below the cap: an empty Conn (nothing to close). At the cap: the
  // connection past its grace that has waited longest, marked evicted;
  // none when no open connection may go.
  std::optional<Conn> make_room_locked(Clock::time_point now) {
    std::size_t open = 0;
    Conn* oldest = nullptr;
    for (auto& [cid, c] : conns_) {
      if (c.evicted) continue;
      ++open;
      if (c.busy) continue;
      auto grace = c.served ? options_.idle_grace : options_.unready_grace;
      if (now - c.waiting_since < grace) continue;
      if (!oldest || c.waiting_since < oldest->waiting_since) oldest = &c;
    }
    if (open < options_.max_connections) return Conn{};
    if (!oldest) return std::nullopt;
    oldest->evicted = true;
    return *oldest;
  }

  void close_connection(std::uint64_t id) {
    bool burst_over = false;
    {
      std::lock_guard l(m_);
      conns_.erase(id);
      if (conns_.empty() && peak_ >= kBurst) {
        burst_over = true;
        peak_ = 0;
      }
    }
    // The buffers and frames of hundreds of connections are freed in many
    // small pieces that the allocator keeps; once the burst is over they
    // go back to the system.
    if (burst_over) asio::post(ex_, [] { ::malloc_trim(0); });
    open_count_->modify([](std::size_t& n) {
      --n;
      return true;
    });
  }

  // Marks the connection busy; false when the server is stopping.
  bool set_busy(std::uint64_t id, bool busy) {
    std::lock_guard l(m_);
    if (auto it = conns_.find(id); it != conns_.end()) {
      it->second.busy = busy;
      if (!busy) {
        it->second.served = true;
        it->second.waiting_since = Clock::now();
      }
    }
    return !stopping_;
  }

  void request_shutdown() {
    std::vector<Conn> idle;
    std::optional<Executor> accept_on;
    {
      std::lock_guard l(m_);
      if (stopping_) return;
      stopping_ = true;
      accept_on = accept_strand_;
      for (auto& [id, c] : conns_) {
        if (!c.busy) idle.push_back(c);
      }
    }
    if (accept_on) {
      // The listener belongs to the serve task's strand; close it there.
      // A weak hold: the destructor also lands here.
      asio::post(*accept_on, [acc = acceptor_] {
        boost::system::error_code ec;
        acc->close(ec);
      });
    }
    for (auto& c : idle) close_on_strand(c);
  }

  void cut_all() {
    std::vector<Conn> all;
    {
      std::lock_guard l(m_);
      for (auto& [id, c] : conns_) all.push_back(c);
    }
    for (auto& c : all) close_on_strand(c);
  }

  static void close_on_strand(const Conn& c) {
    asio::post(c.strand, [weak = c.stream, wait = c.wait] {
      wait->cut = true;
      if (auto t = wait->timer.lock()) t->expires_at(Clock::time_point::min());
      if (auto s = weak.lock()) {
        boost::system::error_code ec;
        s->socket().shutdown(tcp::socket::shutdown_both, ec);
        s->socket().close(ec);
      }
    });
  }

  static Task<void> connection(std::shared_ptr<Server> self, std::uint64_t id,
                               std::shared_ptr<beast::tcp_stream> stream,
                               std::shared_ptr<ConnWait> wait) {
    auto state = self->state_;
    Executor core_ex = self->ex_;
    std::weak_ptr<Server> weak = self;
    self.reset();
    beast::flat_buffer buffer;
    for (bool first = true;; first = false) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMcpBodyLimit);
      parser.header_limit(64 * 1024);
      boost::system::error_code ec;
      std::size_t n = 0;
      if (!first && buffer.size() == 0) {
        // Between requests: the next one must begin within the idle time.
        stream->expires_after(state->idle_timeout);
        std::tie(ec, n) = co_await stream->async_read_some(buffer.prepare(4096), kAs);
        buffer.commit(n);
        if (ec) co_return;
      }
      stream->expires_after(state->header_timeout);
      std::tie(ec, n) = co_await http::async_read_header(*stream, buffer, parser, kAs);
      if (!ec) {
        stream->expires_after(state->idle_timeout);
        // Clients that announce a large body wait for this before sending it.
        auto expect = parser.get().find(http::field::expect);
        if (expect != parser.get().end() && beast::iequals(expect->value(), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          auto [cec, cn] = co_await asio::async_write(*stream, asio::buffer(kContinue), kAs);
          ec = cec;
        }
        if (!ec) std::tie(ec, n) = co_await http::async_read(*stream, buffer, parser, kAs);
      }
      auto server = weak.lock();
      if (!server) co_return;
      if (ec) {
        stream->expires_after(state->idle_timeout);
        if (ec == http::error::body_limit) {
          Response res =
              text_reply(413, "Failed to buffer the request body: length limit exceeded");
          res.keep_alive(false);
          res.prepare_payload();
          (void)co_await http::async_write(*stream, res, kAs);
        } else if (parser.is_header_done() && ec != http::error::end_of_stream &&
                   ec != asio::error::eof && ec != asio::error::operation_aborted &&
                   ec != asio::error::connection_reset && ec != beast::error::timeout) {
          Response res = text_reply(400, "Failed to buffer the request body: " + ec.message());
          res.keep_alive(false);
          res.prepare_payload();
          (void)co_await http::async_write(*stream, res, kAs);
        }
        co_return;
      }
      bool running = server->set_busy(id, true);
      server.reset();
      Request req = parser.release();
      bool keep = req.keep_alive() && running;
      bool ok = co_await serve_request(core_ex, state, *stream, wait, std::move(req), keep);
      auto again = weak.lock();
      if (!again) co_return;
      bool still = again->set_busy(id, false);
      if (!ok || !keep || !still) {
        boost::system::error_code ignored;
        stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  // Serves one request; false when the connection cannot carry another.
  static Task<bool> serve_request(Executor core_ex, McpStatePtr state, beast::tcp_stream& stream,
                                  std::shared_ptr<ConnWait> wait, Request req, bool keep) {
    RequestHeaders h = headers_of(req);
    std::string path = request_path(std::string_view(req.target().data(), req.target().size()));
    std::optional<Response> res;
    // Once the reply is written (or the stream's last chunk), or the
    // connection can carry it no more, what its call left until then starts.
    struct Answered {
      std::shared_ptr<AfterAnswer> after_answer;
      ~Answered() {
        if (after_answer) after_answer->answered();
      }
    } answered;
    if (is_mcp_path(path)) {
      switch (req.method()) {
        case http::verb::post: {
          PostOutcome out = co_await mcp_post(core_ex, state, wait, h, path, std::move(req.body()));
          answered.after_answer = std::move(out.after_answer);
          if (wait->cut) co_return false;
          if (out.streaming) {
            co_return co_await event_stream(state, stream, wait, *out.streaming, out.stream_session,
                                            std::move(out.open));
          }
          if (out.ending) keep = false;
          res = std::move(out.reply);
          break;
        }
        case http::verb::delete_:
          res = co_await mcp_delete(state, h, path);
          break;
        case http::verb::get:
          res = origin_refusal(h);
          if (!res) {
            res = reply(405, "", "");
            res->set(http::field::allow, "POST, DELETE");
          }
          break;
        default:
          res = reply(405, "", "");
          res->set(http::field::allow, "POST, DELETE");
      }
    } else if (is_metadata_path(path)) {
      if (req.method() == http::verb::get) {
        res = resource_metadata(state, h, path);
      } else {
        res = reply(405, "", "");
        res->set(http::field::allow, "GET");
      }
    } else {
      res = text_reply(404, "not found");
    }
    res->keep_alive(keep);
    if (keep) res->set(http::field::keep_alive, keep_alive_hint(*state));
    res->prepare_payload();
    stream.expires_after(state->idle_timeout);
    auto [ec, n] = co_await http::async_write(stream, *res, kAs);
    co_return !ec;
  }

  // A client that lets go of an idle connection within this many seconds
  // never has it closed under a request it is about to send.
  static std::string keep_alive_hint(const McpState& state) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(state.idle_grace).count();
    return "timeout=" + std::to_string(std::max<long long>(1, secs));
  }

  static Task<std::variant<McpPrincipal, Response>> check_bearer(McpStatePtr state,
                                                                 const RequestHeaders& h,
                                                                 RequestAddress address) {
    auto token = bearer_token(h.authorization);
    auto answer = co_await state->host->authorize(token, address);
    if (answer) co_return std::move(*answer);
    const AuthRefusal& refusal = answer.error();
    unsigned status = refusal.status >= 100 && refusal.status <= 999 ? refusal.status : 401;
    Response res = json_reply(status, jsonrpc_error(nullptr, -32001, refusal.message));
    if (status == 401) {
      if (auto challenge = bearer_challenge(address.base_url, address.path,
                                            refusal.advertise_metadata, refusal.error)) {
        res.set(http::field::www_authenticate, *challenge);
      }
    }
    co_return res;
  }

  static RequestAddress address_of(const McpState& state, const RequestHeaders& h,
                                   std::string path) {
    return RequestAddress{std::move(path), request_base_url(h, state.port), state.port};
  }

  static Task<PostOutcome> mcp_post(Executor core_ex, McpStatePtr state,
                                    std::shared_ptr<ConnWait> wait, RequestHeaders h,
                                    std::string path, std::string body) {
    PostOutcome out;
    if (auto refused = origin_refusal(h)) {
      out.reply = std::move(refused);
      co_return out;
    }
    RequestAddress address = address_of(*state, h, path);
    auto checked = co_await check_bearer(state, h, std::move(address));
    if (auto* refused = std::get_if<Response>(&checked)) {
      out.reply = std::move(*refused);
      co_return out;
    }
    McpPrincipal principal = std::get<McpPrincipal>(std::move(checked));
    // Only an authorized caller learns whether a session id is live.
    if (h.session_id && !state->sessions.is_live(*h.session_id)) {
      out.reply = session_not_found();
      co_return out;
    }
    JsonParseFailure failure;
    auto parsed = parse_json(body, kMaxJsonDepth, failure);
    if (!parsed) {
      out.reply = json_reply(400, jsonrpc_error(nullptr, -32700, "Parse error: " + failure.what));
      co_return out;
    }
    std::vector<Json> messages;
    bool batch = parsed->is_array();
    if (batch) {
      if (parsed->empty()) {
        out.reply = json_reply(400, jsonrpc_error(nullptr, -32600, "Invalid Request: empty batch"));
        co_return out;
      }
      if (parsed->size() > kMcpBatchLimit) {
        out.reply = json_reply(
            400, jsonrpc_error(nullptr, -32600,
                               "Invalid Request: a batch holds at most " +
                                   std::to_string(kMcpBatchLimit) + " messages, this one " +
                                   std::to_string(parsed->size())));
        co_return out;
      }
      messages.reserve(parsed->size());
      for (auto& m : *parsed) messages.push_back(std::move(m));
    } else {
      messages.push_back(std::move(*parsed));
    }
    bool streamable = h.accept && is_visible_header_value(*h.accept) &&
                      h.accept->find("text/event-stream") != std::string::npos;
    std::vector<std::shared_ptr<GiveUpAnswer>> give_ups;
    out.open = open_requests(messages, give_ups);
    // Whatever is still open when the program's end reaches it is answered
    // so, and then its task given up.
    auto ending_reply = [&out, batch] {
      out.ending = true;
      if (out.open.empty()) {
        out.reply = reply(202, "", "");
        return;
      }
      auto answers = ending_answers(out.open);
      out.reply = json_reply(200, batch ? Json(std::move(answers)) : std::move(answers.front()));
    };
    if (state->ending) {
      ending_reply();
      co_return out;
    }
    auto sessions = create_batch_sessions(messages, *state);
    std::optional<std::string> batch_session;
    for (const auto& s : sessions) {
      if (s) batch_session = s;
    }
    auto self = std::make_shared<BatchAbort>();
    // A POST of one message leaves its call's follow-ups until its reply
    // is out; a batch's calls leave none (mcp_dispatch_batch).
    if (messages.size() == 1) out.after_answer = std::make_shared<AfterAnswer>();
    auto task = spawn(core_ex, shared_dispatch(std::move(messages), std::move(sessions),
                                               h.session_id, std::move(principal), state, self,
                                               std::move(give_ups), out.after_answer));
    self->set(task.abort_handle());
    if (streamable && !co_await join_within(task, state->sse_delay, wait)) {
      if (wait->ending && !wait->cut) {
        ending_reply();
        task.abort();
        co_return out;
      }
      out.streaming = task;
      out.stream_session = batch_session;
      co_return out;
    }
    if (!streamable) {
      // Waits without limit, but a stop still ends the wait.
      while (!co_await join_within(task, std::chrono::hours(1), wait)) {
        if (wait->cut) co_return out;
        if (wait->ending) {
          ending_reply();
          task.abort();
          co_return out;
        }
      }
    }
    auto result = co_await task.join();
    // A request of one tool call, which its client cancelled, is answered
    // with nothing.
    if (!result && result.error().cancelled()) result = std::make_shared<DispatchResult>();
    if (!result) {
      spdlog::error("mcp request task failed: {}", result.error().text);
      out.reply = json_reply(500, jsonrpc_error(nullptr, -32603, "Internal error"));
      co_return out;
    }
    DispatchResult& done = **result;
    if (done.responses.empty()) {
      Response accepted = reply(202, "", "");
      if (done.session_id) accepted.set("mcp-session-id", *done.session_id);
      out.reply = std::move(accepted);
      co_return out;
    }
    // Moved into the reply, which writes it from where it is: an answer may
    // carry a large result.
    out.reply = batch ? json_reply(200, Json(std::move(done.responses)), done.session_id)
                      : json_reply(200, std::move(done.responses.front()), done.session_id);
    co_return out;
  }

  // A session id that is not live, whether it ended or never was: the
  // client starts a new session.
  static Response session_not_found() {
    return json_reply(404, jsonrpc_error(nullptr, -32001, "Session ended or unknown"));
  }

  static std::string chunk(std::string_view data) {
    char size[32];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out(size, static_cast<std::size_t>(len));
    out += data;
    out += "\r\n";
    return out;
  }

  // The delayed reply of a slow POST: keep-alive comments every period
  // until the answers are ready, then the answers as "message" events.
  static Task<bool> event_stream(McpStatePtr state, beast::tcp_stream& stream,
                                 std::shared_ptr<ConnWait> wait, JoinHandle<SharedDispatch> task,
                                 std::optional<std::string> session,
                                 std::vector<OpenRequest> open) {
    std::string head =
        "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n";
    // The session an initialize in this POST opened is known before the
    // answers are (sessions are entered before dispatch), so the client
    // gets it even on this reply.
    if (session) head += "mcp-session-id: " + *session + "\r\n";
    head += "transfer-encoding: chunked\r\n\r\n";
    stream.expires_after(state->idle_timeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kAs);
    if (ec) {
      task.abort();  // the client went away before its answers: see below
      co_return false;
    }
    // The answers of the requests the program's end overtook, read before
    // their task is given up.
    std::optional<std::vector<Json>> overtaken;
    for (;;) {
      if (co_await join_within(task, state->keepalive, wait)) break;
      if (wait->cut) co_return false;
      if (wait->ending) {
        overtaken = ending_answers(open);
        task.abort();
        break;
      }
      std::string tick = chunk(": keepalive\n\n");
      stream.expires_after(state->idle_timeout);
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(tick), kAs);
      if (wec) {
        // Nobody is left to hear the answers: a write still waiting for a
        // person must not run once they allow it.
        task.abort();
        co_return false;
      }
    }
    // The answers as "message" events in the stream's last chunk, written
    // from their trees' text in one gathered write.
    std::deque<ReplyBody::JsonText> answers;
    auto add = [&answers](Json response) { answers.emplace_back(std::move(response)); };
    if (overtaken) {
      for (auto& r : *overtaken) add(std::move(r));
    } else if (auto result = co_await task.join(); !result) {
      // Cancelled: a request of one tool call its client cancelled.
      if (!result.error().cancelled()) {
        spdlog::error("mcp request task failed: {}", result.error().text);
        add(jsonrpc_error(nullptr, -32603, "Internal error"));
      }
    } else {
      for (auto& r : (*result)->responses) add(std::move(r));
    }
    static constexpr std::string_view kEvent = "event: message\ndata: ";
    static constexpr std::string_view kEventEnd = "\n\n";
    static constexpr std::string_view kLast = "0\r\n\r\n";
    std::size_t size = 0;
    for (const auto& a : answers) size += kEvent.size() + a.text.size() + kEventEnd.size();
    char size_line[32];
    const int size_len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
    std::vector<asio::const_buffer> tail;
    auto put = [&tail](std::string_view piece) {
      if (!piece.empty()) tail.emplace_back(piece.data(), piece.size());
    };
    if (!answers.empty()) {
      put(std::string_view(size_line, static_cast<std::size_t>(size_len)));
      for (const auto& a : answers) {
        put(kEvent);
        for (std::string_view piece : a.text.pieces) put(piece);
        put(kEventEnd);
      }
      put("\r\n");
    }
    put(kLast);
    stream.expires_after(state->idle_timeout);
    auto [tec, tn] = co_await asio::async_write(stream, tail, kAs);
    co_return !tec && !overtaken;
  }

  static Task<Response> mcp_delete(McpStatePtr state, RequestHeaders h, std::string path) {
    if (auto refused = origin_refusal(h)) co_return std::move(*refused);
    RequestAddress address = address_of(*state, h, path);
    auto checked = co_await check_bearer(state, h, std::move(address));
    if (auto* refused = std::get_if<Response>(&checked)) co_return std::move(*refused);
    if (h.session_id && !state->sessions.end(*h.session_id)) co_return session_not_found();
    co_return reply(200, "", "");
  }

  static Response resource_metadata(const McpStatePtr& state, const RequestHeaders& h,
                                    const std::string& path) {
    if (auto refused = origin_refusal(h)) return std::move(*refused);
    std::string address = path.substr(kMetadataPrefix.size());
    if (address.empty()) address = "/";
    auto doc = state->host->protected_resource(address_of(*state, h, address));
    if (!doc) {
      Json body = Json::object();
      body["error"] = "not_found";
      return json_reply(404, body);
    }
    return json_reply(200, *doc);
  }

  Executor ex_;  // the calls'
  Executor io_;  // the listener's and the connections'
  McpStatePtr state_;
  std::shared_ptr<tcp::acceptor> acceptor_;
  McpServerOptions options_;
  std::uint16_t bound_;
  std::optional<JoinHandle<void>> serve_;
  std::shared_ptr<Watched<std::size_t>> open_count_ = std::make_shared<Watched<std::size_t>>(0);

  std::mutex m_;
  bool stopping_ = false;
  std::optional<Executor> accept_strand_;
  std::uint64_t next_conn_ = 1;
  std::map<std::uint64_t, Conn> conns_;
  // The connections waiting for a place, oldest first, each with the time
  // by which it has one or is answered 503.
  struct Waiting {
    tcp::socket socket;
    Clock::time_point until;
  };
  std::deque<Waiting> line_;
  bool line_moving_ = false;  // serve_line runs
  bool stuck_ = false;        // the line's first waited in vain; no place has freed since
  // The most connections open at once since they were last all closed; a
  // burst of at least kBurst is followed by a trim of the allocator.
  std::size_t peak_ = 0;
  static constexpr std::size_t kBurst = 64;
};

}  // namespace

std::expected<std::shared_ptr<McpServer>, McpListenError> mcp_router(Executor executor,
                                                                     std::shared_ptr<McpHost> host,
                                                                     std::uint16_t port,
                                                                     McpServerOptions options) {
  auto fail_with = [port](const boost::system::error_code& ec) {
    McpListenError e;
    e.port = port;
    if (ec == asio::error::address_in_use) {
      e.kind = McpListenError::Kind::port_in_use;
    } else {
      e.kind = McpListenError::Kind::cannot_listen;
      e.cause = ec.message();
    }
    return std::unexpected(e);
  };
  Executor io = options.connections.value_or(executor);
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  // The socket layer opens sockets without close-on-exec; a program started
  // meanwhile must not keep the port bound.
  if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail_with(ec);
  auto state = std::make_shared<McpState>();
  state->sse_delay = options.sse_delay;
  state->keepalive = options.keepalive;
  state->header_timeout = options.header_timeout;
  state->idle_timeout = options.idle_timeout;
  state->idle_grace = options.idle_grace;
  state->port = port;
  state->host = std::move(host);
  auto server = std::make_shared<Server>(executor, io, std::move(state), std::move(acceptor),
                                         std::move(options));
  server->start();
  spdlog::info("mcp server listening on 127.0.0.1:{}", server->port());
  return server;
}

}  // namespace rz
