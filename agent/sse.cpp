/*
 * Cuts bytes into lines and gathers the lines of an event stream into events. Fields collect in
 * the parser until a blank line dispatches them, while LineSplitter carries an unfinished line
 * from one chunk to the next.
 */
#include "agent/sse.h"

namespace rz::agent {

void sse_feed(SseParser& parser, std::string_view line, std::vector<SseEvent>& events) {
  if (line.empty()) {
    sse_dispatch(parser, events);
    return;
  }
  if (line.front() == ':') return;
  std::string_view name = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // Repeated data lines join with a line feed: "data: a" and "data: b" give "a\nb".
    if (parser.data) {
      *parser.data += '\n';
      *parser.data += value;
    } else {
      parser.data = std::string(value);
    }
  } else if (name == "event") {
    parser.event = std::string(value);
  }
}

void sse_dispatch(SseParser& parser, std::vector<SseEvent>& events) {
  auto event = std::move(parser.event);
  auto data = std::move(parser.data);
  // A moved-from optional still holds a value, so both need the reset. An event name without data
  // is dropped here too.
  parser.event.reset();
  parser.data.reset();
  if (!data) return;
  events.push_back(SseEvent{event ? std::move(*event) : std::string("message"), std::move(*data)});
}

void LineSplitter::feed(std::string_view chunk, std::vector<Line>& out) {
  while (!chunk.empty()) {
    auto nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    std::size_t room = max_ > pending_.size() ? max_ - pending_.size() : 0;
    if (piece.size() > room) {
      pending_.append(piece.substr(0, room));
      overlong_ = true;
    } else {
      pending_.append(piece);
    }
    if (nl == std::string_view::npos) return;
    chunk.remove_prefix(nl + 1);
    // In an overlong line the last byte kept is not the line's end, so a carriage return there
    // stays.
    if (!pending_.empty() && pending_.back() == '\r' && !overlong_) pending_.pop_back();
    out.push_back(Line{std::move(pending_), overlong_});
    pending_.clear();
    overlong_ = false;
  }
}

std::optional<LineSplitter::Line> LineSplitter::finish() {
  if (pending_.empty() && !overlong_) return std::nullopt;
  Line last{std::move(pending_), overlong_};
  pending_.clear();
  overlong_ = false;
  return last;
}

}  // namespace rz::agent
