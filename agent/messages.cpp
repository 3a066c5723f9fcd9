/*
 * Carries out one model round: it sends the request, emits text and thinking as they arrive and
 * rebuilds the content blocks of the reply. read_messages_stream races run_round against the stop
 * token. run_round reads either a whole JSON answer or an event stream, whose bytes pass through
 * the line splitter and the SSE parser into Round::handle, with Round::assemble run once at the
 * end. Both routes append to the caller's text buffer while they go, so an error or a stop can
 * leave partial text there.
 */
#include "agent/messages.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>

#include "agent/sse.h"
#include "agent/summary.h"
#include "base/text.h"

namespace rz::agent {

namespace {

Json default_block() {
  Json b = Json::object();
  b["type"] = "text";
  b["text"] = "";
  return b;
}

// A block still being received. Tool input arrives as JSON fragments that need not parse on their
// own, so they gather in partial_json until assemble.
struct PendingBlock {
  std::string partial_json;
  Json block;
};

std::string str_or(const Json& obj, std::string_view key, std::string fallback = {}) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// A missing, negative or non-integer index counts as 0, so a server that leaves indexes out has
// its deltas gathered in one block.
std::uint64_t index_of(const Json& v) {
  const Json* i = member(v, "index");
  if (!i) return 0;
  if (i->is_number_unsigned()) return i->get<std::uint64_t>();
  if (i->is_number_integer() && i->get<std::int64_t>() >= 0) return i->get<std::int64_t>();
  return 0;
}

// The state of one streamed round.
struct Round {
  Usage usage{};
  std::optional<std::string> stop_reason{};
  bool finished = false;
  // Keyed by the event's index; the map's ordering gives assemble the blocks in index order,
  // whatever order they arrived in.
  std::map<std::uint64_t, PendingBlock> blocks{};
  // Belongs to the caller and may already hold text; the round only appends to it.
  std::string& text;
  const TurnSink& sink;

  void emit_text(const std::string& t) {
    text += t;
    sink.emit({TurnEvent::Text{t}});
  }

  // An error ends the round.
  std::optional<AgentError> handle(const SseEvent& ev) {
    // Blank data and the "[DONE]" marker are not JSON and would otherwise end the round as a parse
    // error.
    if (auto t = trim_space(ev.data); t.empty() || t == "[DONE]") return std::nullopt;
    JsonParseFailure why;
    auto parsed = parse_json(ev.data, kMaxJsonDepth, why);
    if (!parsed)
      return AgentError::invalid_response("bad event data (" + why.what +
                                          "): " + ellipsize(ev.data, 200));
    const Json& v = *parsed;
    if (!v.is_object()) return std::nullopt;
    auto index = index_of(v);
    auto type = str_or(v, "type");
    if (type == "message_start") {
      if (const Json* m = member(v, "message"))
        if (const Json* u = member(*m, "usage")) usage = read_usage(*u);
    } else if (type == "content_block_start") {
      const Json* cb = member(v, "content_block");
      Json block = cb ? *cb : default_block();
      // Text carried by the opening event is emitted here, since later deltas bring only what
      // follows it. The stored block keeps it as well, so the deltas append to it.
      if (block.is_object() && str_or(block, "type") == "text") {
        auto t = str_or(block, "text");
        if (!t.empty()) emit_text(t);
      }
      // A second start for the same index replaces the block and its gathered fragments.
      blocks[index] = PendingBlock{{}, std::move(block)};
    } else if (type == "content_block_delta") {
      // A delta whose block was never announced gets an empty text block to append to. If nothing
      // usable follows, assemble drops that block again.
      auto [it, fresh] = blocks.try_emplace(index, PendingBlock{{}, default_block()});
      const Json* d = member(v, "delta");
      if (!d || !d->is_object()) return std::nullopt;
      auto& pb = it->second;
      // A block announced as something that takes no members stays as it is.
      if (!pb.block.is_object() && !pb.block.is_null()) return std::nullopt;
      auto dt = str_or(*d, "type");
      if (dt == "text_delta") {
        auto piece = str_or(*d, "text");
        append_to_member(pb.block, "text", piece);
        if (!piece.empty()) emit_text(piece);
      } else if (dt == "thinking_delta") {
        auto piece = str_or(*d, "thinking");
        append_to_member(pb.block, "thinking", piece);
        if (!piece.empty()) sink.emit({TurnEvent::Thinking{piece}});
      } else if (dt == "signature_delta") {
        append_to_member(pb.block, "signature", str_or(*d, "signature"));
      } else if (dt == "citations_delta") {
        if (const Json* c = member(*d, "citation")) {
          // A null block must become an object before it can take the member; the guard above has
          // already turned away other non-objects.
          if (pb.block.is_null()) pb.block = Json::object();
          auto& cits = pb.block["citations"];
          if (cits.is_array()) {
            cits.push_back(*c);
          } else {
            cits = Json::array({*c});
          }
        }
      } else if (dt == "input_json_delta") {
        pb.partial_json += str_or(*d, "partial_json");
      }
    } else if (type == "message_delta") {
      if (const Json* d = member(v, "delta"))
        if (const Json* s = member(*d, "stop_reason"); s && s->is_string())
          stop_reason = s->get<std::string>();
      if (const Json* u = member(v, "usage")) {
        // Takes the larger value per field, because these counts are running totals and not
        // increments. If the start reported 25 input tokens and this event reports 0 input and 40
        // output, the result is 25 and 40.
        Usage n = read_usage(*u);
        usage.input_tokens = std::max(usage.input_tokens, n.input_tokens);
        usage.output_tokens = std::max(usage.output_tokens, n.output_tokens);
        usage.cache_read_input_tokens =
            std::max(usage.cache_read_input_tokens, n.cache_read_input_tokens);
        usage.cache_creation_input_tokens =
            std::max(usage.cache_creation_input_tokens, n.cache_creation_input_tokens);
      }
    } else if (type == "message_stop") {
      finished = true;
    } else if (type == "error") {
      const Json* e = member(v, "error");
      Json err = e ? *e : Json();
      // Joins type and message, as in "overloaded_error: Overloaded", with a fallback for either
      // part that is absent.
      return AgentError::cli(str_or(err, "type", "error") + ": " +
                             str_or(err, "message", "stream error"));
    }
    return std::nullopt;
  }

  // Moves the blocks out, so it may run only once, after the last event.
  std::vector<Json> assemble() {
    std::vector<Json> content;
    for (auto& [i, pb] : blocks) {
      Json& b = pb.block;
      auto type = str_or(b, "type");
      if (type == "text") {
        const Json* t = member(b, "text");
        // Empty text blocks are left out of the content, which goes back into the conversation;
        // the API refuses empty text there.
        if (!t || !t->is_string() || t->get_ref<const std::string&>().empty()) continue;
      } else if (type == "tool_use" || type == "server_tool_use") {
        // Gathered fragments take precedence over the input given at the block's start, which
        // stands only when no fragments came and it is an object.
        auto raw = trim_space(pb.partial_json);
        if (!raw.empty()) {
          if (auto parsed = parse_json(raw)) {
            b["input"] = std::move(*parsed);
          } else {
            // Input that does not parse, such as one cut off in the middle, is kept raw under this
            // key. The tool call survives and its input is still an object.
            Json bad = Json::object();
            bad["__invalid_json"] = std::string(raw);
            b["input"] = std::move(bad);
          }
        } else if (const Json* in = member(b, "input"); !in || !in->is_object()) {
          b["input"] = Json::object();
        }
      }
      content.push_back(std::move(b));
    }
    return content;
  }
};

// Searches within the value so that a charset parameter does not matter. Without the header the
// reply is taken for an event stream.
bool json_content_type(const HttpResponse& resp) {
  auto ct = resp.header("content-type");
  if (!ct) return false;
  for (unsigned char c : *ct)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  return ct->find("application/json") != std::string::npos;
}

// Handles a server that answers with one JSON document although a stream was requested. Nothing is
// emitted until the whole body has arrived and passed the checks; then the blocks produce the same
// events as a stream would.
Task<StreamAnswer> read_json_answer(HttpResponse resp, std::string& text, const TurnSink& sink) {
  auto body = co_await resp.read_all();
  if (!body) co_return AgentError::invalid_response(body.error());
  JsonParseFailure why;
  auto parsed = parse_json(*body, kMaxJsonDepth, why);
  if (!parsed) co_return AgentError::invalid_response(why.what);
  const Json& v = *parsed;
  // Tested before the content check, so that an error object sent with a 2xx status reports its
  // own message and not a shape error.
  if (v.is_object() && str_or(v, "type") == "error")
    co_return AgentError::cli(api_error_message(json_text(v)));
  const Json* content = member(v, "content");
  if (!content || !content->is_array())
    co_return AgentError::invalid_response("not a Messages API response: " +
                                           ellipsize(json_text(v), 200));
  StreamOutcome out;
  for (const auto& el : *content) {
    auto type = str_or(el, "type");
    if (type == "text") {
      auto t = str_or(el, "text");
      if (t.empty()) continue;
      text += t;
      sink.emit({TurnEvent::Text{t}});
      out.content.push_back(el);
    } else if (type == "thinking") {
      auto t = str_or(el, "thinking");
      if (!t.empty()) sink.emit({TurnEvent::Thinking{t}});
      // Kept even when its text is empty, since the block can carry other members, such as a
      // signature, that must go back unchanged.
      out.content.push_back(el);
    } else {
      out.content.push_back(el);
    }
  }
  if (const Json* s = member(v, "stop_reason"); s && s->is_string())
    out.stop_reason = s->get<std::string>();
  const Json* u = member(v, "usage");
  out.usage = read_usage(u ? *u : Json());
  co_return out;
}

Task<StreamAnswer> run_round(ApiEndpoint endpoint, Json body, std::string& text,
                             const TurnSink& sink, std::chrono::milliseconds silence) {
  using namespace asio::experimental::awaitable_operators;
  // Sent without an overall limit, as a long answer may stream for minutes; the silence limit on
  // each chunk below catches a stalled one.
  auto sent = co_await anthropic_request(std::nullopt, std::move(endpoint), std::move(body), true);
  if (!sent) co_return std::move(sent.error());
  HttpResponse resp = std::move(*sent);
  if (json_content_type(resp)) co_return co_await read_json_answer(std::move(resp), text, sink);

  Round round{.text = text, .sink = sink};
  LineSplitter lines;
  SseParser parser;
  std::vector<LineSplitter::Line> done_lines;
  std::vector<SseEvent> events;
  bool ended = false;
  auto feed_line = [&](const LineSplitter::Line& line) -> std::optional<AgentError> {
    if (line.overlong)
      return AgentError::invalid_response("event line longer than " +
                                          std::to_string(kMaxLineBytes) + " bytes");
    sse_feed(parser, utf8_lossy(line.bytes), events);
    return std::nullopt;
  };
  // Stops at message_stop without waiting for the server to close the connection.
  while (!ended && !round.finished) {
    BodyChunk chunk = co_await resp.next_chunk(silence);
    if (chunk.kind == BodyChunk::Kind::silent) co_return AgentError::timed_out();
    if (chunk.kind == BodyChunk::Kind::error) co_return AgentError::network(chunk.error_text);
    // Both lists are refilled on each pass. An event left over from the previous chunk would be
    // handled twice and its text repeated.
    done_lines.clear();
    events.clear();
    if (chunk.kind == BodyChunk::Kind::data) {
      lines.feed(chunk.bytes, done_lines);
      for (const auto& l : done_lines)
        if (auto e = feed_line(l)) co_return std::move(*e);
    } else {
      ended = true;
      // The body may end without a final newline or the blank line that closes an event, so the
      // leftover line is fed and the parser dispatched by hand.
      if (auto last = lines.finish()) {
        // The dereference holds because feed_line returns an error for every overlong line.
        if (last->overlong) co_return *feed_line(*last);
        sse_feed(parser, utf8_lossy(last->bytes), events);
      }
      sse_dispatch(parser, events);
    }
    for (const auto& ev : events)
      if (auto e = round.handle(ev)) co_return std::move(*e);
  }
  // A stop reason is enough to accept a stream that lacks message_stop. With neither, the answer
  // was cut off and must not pass as complete.
  if (!round.finished && !round.stop_reason)
    co_return AgentError::invalid_response("stream ended before the message was complete");
  StreamOutcome out{round.usage, round.assemble(), round.stop_reason};
  co_return out;
}

}  // namespace

// Appending "lo" to a member holding "Hel" leaves "Hello". Null turns into an object first, other
// non-objects are left alone, and a member that is not a string is replaced by the piece.
void append_to_member(Json& value, const char* key, std::string_view piece) {
  if (value.is_null()) value = Json::object();
  if (!value.is_object()) return;
  auto it = value.find(key);
  std::string prev = it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  prev += piece;
  value[key] = std::move(prev);
}

// Start with pos at 0 and pass the same variable again: it moves past each returned block, so
// repeated calls visit every tool_use in order. Blocks of type server_tool_use are skipped, as the
// API runs those itself.
std::optional<ToolUse> next_tool_use(const std::vector<Json>& content, std::size_t& pos) {
  while (pos < content.size()) {
    const Json& b = content[pos++];
    if (!b.is_object() || str_or(b, "type") != "tool_use") continue;
    const Json* in = member(b, "input");
    return ToolUse{str_or(b, "id"), str_or(b, "name"), in ? *in : Json::object()};
  }
  return std::nullopt;
}

Task<StreamAnswer> read_messages_stream(ApiEndpoint endpoint, Json body, std::string& text_buffer,
                                        const TurnSink& sink, StopToken handle,
                                        std::chrono::milliseconds silence) {
  using namespace asio::experimental::awaitable_operators;
  // A turn stopped before the round begins sends no request.
  if (handle.stop_requested()) co_return StreamCancelled{};
  // Wrapped: the operator would flatten a variant result into its own.
  struct Wrapped {
    StreamAnswer answer;
  };
  auto round = [](ApiEndpoint endpoint, Json body, std::string& text, const TurnSink& sink,
                  std::chrono::milliseconds silence) -> Task<Wrapped> {
    auto answer = co_await run_round(std::move(endpoint), std::move(body), text, sink, silence);
    Wrapped w{std::move(answer)};
    co_return w;
  };
  // Whichever side finishes first cancels the other, so a stop also abandons a request that is
  // still waiting for its response. The references stay valid because this coroutine waits for
  // both sides.
  auto won = co_await (round(std::move(endpoint), std::move(body), text_buffer, sink, silence) ||
                       handle.stopped());
  if (won.index() == 1) co_return StreamCancelled{};
  co_return std::move(std::get<0>(won).answer);
}

}  // namespace rz::agent
