// The requests and streams a screen tunnels through its channel: served by
// the host's own routes or handed to the core, their answers and frames
// sent back on the channel.
#include "remote/host.h"
#include "remote/host_parts.h"
#include "remote/tunnel.h"

namespace rz::remote {

// The code is the fixed word a program can test, the message the sentence for people; both travel
// in one JSON object.
TunnelResponse json_error_response(int status, std::string_view code, std::string_view message) {
  return TunnelResponse{status, "application/json",
                        to_text(Json{{"error", code}, {"message", message}})};
}

// ---- tunnelled requests ----

Task<TunnelAnswer> HostHandler::serve_with_headers(Screen screen, TunnelRequest request,
                                                   HeaderList) {
  // The default for handlers that take no interest in headers: the request's are dropped and the
  // answer carries none of its own.
  TunnelAnswer answer;
  answer.response = co_await serve_request(std::move(screen), std::move(request));
  co_return answer;
}

Task<std::expected<StreamEnds, StreamRefusal>> HostHandler::open_stream(Screen, std::string) {
  // The default for handlers without streams. run_stream turns the refusal's code and reason into
  // a close message for the screen.
  co_return std::unexpected(StreamRefusal{});
}

void RemoteHost::send_response(Channel& channel, const Json& id, TunnelResponse response,
                               HeaderList headers, bool rb64) {
  send_message(channel, response_message(id, std::move(response), std::move(headers), rb64));
}

// Checks the body, then the headers, then that the screen is still paired. The first check that
// fails is answered at once under the request's own id, so the screen is not left waiting; only a
// request that passes them all gets a task.
void RemoteHost::on_request(const std::shared_ptr<Channel>& ch, const Json& msg) {
  TunnelRequest request = request_of(msg);
  // Read before any check, since refusals are encoded by it as well.
  const bool rb64 = flag_of(msg, "rb64");
  auto body = read_request_body(msg);
  if (!body) {
    send_response(*ch, request.id, std::move(body.error()), {}, rb64);
    return;
  }
  request.body = std::move(*body);
  auto headers = filter_request_headers(msg);
  if (!headers) {
    send_response(*ch, request.id, std::move(headers.error()), {}, rb64);
    return;
  }
  // Looked up anew for each request, so a screen removed while its channel is still open is
  // refused from its next request on.
  auto screen = find_screen(ch->screen_id);
  if (!screen) {
    send_response(*ch, request.id,
                  json_error_response(403, "revoked", "This screen was removed on the computer."),
                  {}, rb64);
    return;
  }
  auto self = weak_from_this().lock();
  if (!self) return;
  spawn_detached(ex_,
                 run_tunnelled_request(std::move(self), ch, std::move(*screen), std::move(request),
                                       std::move(*headers), rb64),
                 "tunnelled request");
}

// Holds the host and the channel by shared pointer, so both outlive the handler's wait however
// long it takes.
Task<void> RemoteHost::run_tunnelled_request(std::shared_ptr<RemoteHost> host,
                                             std::shared_ptr<Channel> ch, Screen screen,
                                             TunnelRequest request, HeaderList headers, bool rb64) {
  const std::string& path = request.path;
  if (path == "/_remote" || path.starts_with("/_remote/")) {
    LocalAnswer answer = host->local_route(screen, request);
    host->send_response(*ch, request.id, std::move(answer.response), {}, rb64);
    // Set when a screen removes itself. The answer has to go out first, while the channel it
    // travels on still stands.
    if (answer.revoke_after) host->revoke_screen(ch->screen_id, ch->screen_id);
    co_return;
  }
  // Copied because the request, with its id and the path referred to above, is moved into the
  // handler on the next line.
  const Json id = request.id;
  TunnelAnswer answer = co_await host->config_.handler->serve_with_headers(
      std::move(screen), std::move(request), std::move(headers));
  host->send_response(*ch, id, std::move(answer.response), std::move(answer.headers), rb64);
}

// ---- tunnelled streams ----

namespace {

// Yields 0 for an id that is missing, negative, fractional or not a number. Larger values keep
// their low 32 bits: 4294967297 becomes 1.
std::uint32_t sid_of(const Json& msg) {
  auto it = msg.find("sid");
  if (it == msg.end() || !it->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xffffffffu);
}

std::uint16_t close_code_of(const Json& msg) {
  auto it = msg.find("code");
  std::uint16_t code = 1000;
  if (it != msg.end() && it->is_number_unsigned()) {
    code = static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xffffu);
  }
  // 1005 and 1006 are reserved in WebSocket for reporting and may not be sent in a close. 4001
  // passes unchanged, while 999 and 5000 both become 1000.
  if (code == 1005 || code == 1006 || code < 1000 || code > 4999) code = 1000;
  return code;
}

Json close_message(std::uint32_t sid, std::uint16_t code, std::string_view reason) {
  return Json{{"t", "close"}, {"sid", sid}, {"code", code}, {"reason", clip_reason(reason)}};
}

// Both sides of a stream put on one queue, so the task waits on one
// thing and takes them in the order they came.
struct Turn {
  bool from_local = false;
  std::optional<StreamItem> item;  // none: that side ended
};

// Passes the end of its source on as a Turn without an item, then stops. It also stops when
// run_stream has dropped the receiving end and send fails.
Task<void> forward(Queue<StreamItem>::Receiver from, Queue<Turn>::Sender to, bool local) {
  for (;;) {
    auto item = co_await from.next();
    const bool ended = !item;
    if (!to.send(Turn{local, std::move(item)}) || ended) co_return;
  }
}

}  // namespace

// A screen may close a sid and open it again while the first stream's task still runs. The number
// tells the two apart, so a late task cannot remove its successor. On false the caller must send
// no close for that sid.
bool RemoteHost::remove_stream_if_own(Channel& ch, std::uint32_t sid, std::uint64_t number) {
  std::lock_guard l(ch.streams_m);
  auto it = ch.streams.find(sid);
  if (it == ch.streams.end() || it->second.number != number) return false;
  ch.streams.erase(it);
  return true;
}

void RemoteHost::on_stream_message(const std::shared_ptr<Channel>& ch, const std::string& type,
                                   const Json& msg) {
  const std::uint32_t sid = sid_of(msg);
  if (type == "text") {
    std::lock_guard l(ch->streams_m);
    if (auto it = ch->streams.find(sid); it != ch->streams.end()) {
      it->second.sender.send(
          StreamItem{StreamItem::Kind::text, text_of(msg, "d").value_or(""), 1000, {}});
    }
    return;
  }
  if (type == "close") {
    // The entry is removed here and the sender used after the lock. As the entry is gone,
    // run_stream's own removal fails later and the screen gets no close in reply to its own.
    std::optional<StreamSender> sender;
    {
      std::lock_guard l(ch->streams_m);
      auto it = ch->streams.find(sid);
      if (it == ch->streams.end()) return;
      sender = std::move(it->second.sender);
      ch->streams.erase(it);
    }
    sender->send(StreamItem{
        StreamItem::Kind::close, {}, close_code_of(msg), text_of(msg, "reason").value_or("")});
    return;
  }
  // "open"
  const std::string path = text_of(msg, "p").value_or("");
  auto screen = find_screen(ch->screen_id);
  if (!screen) {
    send_message(*ch, close_message(sid, 4403, "This screen was removed on the computer."));
    return;
  }
  if (path.starts_with("/_remote")) {
    send_message(*ch, close_message(sid, 4404, "No such stream."));
    return;
  }
  const std::uint64_t number = ++stream_numbers_;
  auto [sender, receiver] = Queue<StreamItem>::make();
  {
    std::lock_guard l(ch->streams_m);
    // Filed before the task starts, so data that arrives while the handler is still opening waits
    // in the queue. Opening a sid already in use drops the older sender, which ends that stream's
    // inbound side.
    ch->streams[sid] = Channel::StreamEntry{number, std::move(sender)};
  }
  auto self = weak_from_this().lock();
  if (!self) return;
  spawn_detached(
      ex_,
      run_stream(std::move(self), ch, sid, number, std::move(receiver), std::move(*screen), path),
      "tunnelled stream");
}

void RemoteHost::stream_data(const std::shared_ptr<Channel>& ch, std::uint32_t sid,
                             std::string data) {
  // Data for a sid that is not in the map, such as one just closed, is dropped without an answer.
  std::lock_guard l(ch->streams_m);
  if (auto it = ch->streams.find(sid); it != ch->streams.end()) {
    it->second.sender.send(StreamItem{StreamItem::Kind::binary, std::move(data), 1000, {}});
  }
}

void RemoteHost::send_stream_data(Channel& channel, std::uint32_t sid, std::string_view data) {
  auto writer = relay_writer();
  if (!writer) return;
  // Held over all pieces: each takes the next send_counter, and frames must reach the writer in
  // counter order. Released in between, another sender could slip its frame into the middle of
  // this data.
  std::lock_guard k(channel.crypto_m);
  if (!channel.keys) return;
  ChannelKeys& keys = *channel.keys;
  for (const auto& piece : stream_pieces(sid, data)) {
    writer->send(WsMessage::binary(
        seal_frame(channel.id, keys.send_counter++, keys.send_key, keys.send_label, piece)));
  }
}

Task<void> RemoteHost::run_stream(std::shared_ptr<RemoteHost> host, std::shared_ptr<Channel> ch,
                                  std::uint32_t sid, std::uint64_t number, StreamReceiver inbound,
                                  Screen screen, std::string path) {
  auto opened = co_await host->config_.handler->open_stream(std::move(screen), path);
  if (!opened) {
    // If the screen closed the stream during the wait, or opened the sid anew, a refusal would hit
    // the wrong stream, so none is sent.
    if (host->remove_stream_if_own(*ch, sid, number)) {
      host->send_message(*ch, close_message(sid, opened.error().code, opened.error().reason));
    }
    co_return;
  }
  StreamSender to_local = std::move(opened->to_local);
  // Opening may have taken a while, so ownership is checked again. A stream the screen has given
  // up meanwhile is closed on the local side, which would otherwise stay open with nobody reading.
  bool own = false;
  {
    std::lock_guard l(ch->streams_m);
    auto it = ch->streams.find(sid);
    own = it != ch->streams.end() && it->second.number == number;
  }
  if (!own) {
    to_local.send(StreamItem{StreamItem::Kind::close, {}, 1000, {}});
    co_return;
  }
  // Sent before the forwarding tasks start, so it precedes any data of this stream.
  host->send_message(*ch, Json{{"t", "opened"}, {"sid", sid}});
  auto [turns_in, turns] = Queue<Turn>::make();
  spawn_detached(host->ex_, forward(std::move(inbound), turns_in, false), "stream from screen");
  spawn_detached(host->ex_, forward(std::move(opened->from_local), turns_in, true),
                 "stream from local");
  // Gives up this task's own sender. Only the two forward tasks then hold one, and the queue can
  // end when they do.
  turns_in = Queue<Turn>::Sender();
  // Set only when the local side ends the stream, the one case where the screen still has to be
  // told.
  std::optional<std::pair<std::uint16_t, std::string>> finish;
  for (;;) {
    auto turn = co_await turns.next();
    if (!turn) break;
    if (!turn->from_local) {
      if (!turn->item) {
        // The inbound queue ended without a close message: the entry was replaced or dropped. The
        // local side is told 1001, "going away".
        to_local.send(StreamItem{StreamItem::Kind::close, {}, 1001, {}});
        break;
      }
      const bool closing = turn->item->kind == StreamItem::Kind::close;
      to_local.send(std::move(*turn->item));
      if (closing) break;
      continue;
    }
    if (!turn->item) {
      finish.emplace(1000, "");
      break;
    }
    StreamItem& item = *turn->item;
    if (item.kind == StreamItem::Kind::text) {
      host->send_message(*ch, Json{{"t", "text"}, {"sid", sid}, {"d", item.data}});
    } else if (item.kind == StreamItem::Kind::binary) {
      host->send_stream_data(*ch, sid, item.data);
    } else {
      finish.emplace(item.code, item.reason);
      break;
    }
  }
  // Fails when the screen's own close or a newer stream under this sid came first; then nothing is
  // sent.
  if (finish && host->remove_stream_if_own(*ch, sid, number)) {
    host->send_message(*ch, close_message(sid, finish->first, finish->second));
  }
}

}  // namespace rz::remote
