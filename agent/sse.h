// Server-sent event lines: the line syntax of a streamed Messages API
// answer, cut into named events. What the events mean is the stream
// reader's business (messages.h).
//
// `LineSplitter` cuts a byte stream into lines for both stream readers (the
// event stream and the Claude Code program's output). A line longer than
// its bound is not kept whole: its bytes past the bound are dropped and the
// line is marked, so that a peer that never sends a line feed cannot make
// the reader hold an unbounded buffer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::agent {

struct SseEvent {
  std::string event;
  std::string data;
  bool operator==(const SseEvent&) const = default;
};

struct SseParser {
  std::optional<std::string> event;
  std::optional<std::string> data;
};

void sse_feed(SseParser& parser, std::string_view line, std::vector<SseEvent>& events);
void sse_dispatch(SseParser& parser, std::vector<SseEvent>& events);

inline constexpr std::size_t kMaxLineBytes = 8u << 20;

class LineSplitter {
 public:
  struct Line {
    std::string bytes;  // without the line feed and one carriage return before it
    bool overlong = false;
  };

  explicit LineSplitter(std::size_t max_bytes = kMaxLineBytes) : max_(max_bytes) {}

  // Appends a chunk and moves every line it completes to `out`.
  void feed(std::string_view chunk, std::vector<Line>& out);
  // What is left after the last line feed, as it stands (no carriage
  // return removed); none when nothing is left.
  std::optional<Line> finish();

 private:
  std::size_t max_;
  std::string pending_;
  bool overlong_ = false;
};

}  // namespace rz::agent
