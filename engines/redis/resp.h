// The RESP wire layer: the reader that takes one reply at a time off a
// byte stream, and the encoder of one command.
//
// The reader knows nothing of sockets. It is fed whatever bytes have
// arrived and answers a reply once one is complete, keeping its place in
// between (a partial line, a bulk payload half read, the aggregates still
// open), so a reply split across any number of reads costs no re-parse.
//
// A server is outside input. Declared lengths and counts never size an
// allocation: aggregates grow as their elements arrive and a payload grows
// as its bytes do. Open aggregates live on a heap stack bounded at
// kMaxRespDepth, and one line at kMaxRespLine bytes, so no reply can exhaust
// the call stack or memory beyond the payload budget. After a failure the
// place in the stream is lost; the reader and its connection are not used
// again.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "engines/errors.h"
#include "engines/redis/reply.h"

namespace rz {

// The limits one top-level reply is read under, shared by its elements.
struct ReplyBudget {
  // Elements kept per aggregate (a map's keys and values both count).
  std::uint64_t max_items = std::numeric_limits<std::uint64_t>::max();
  // Payload bytes of bulk-like replies still to be kept in the whole reply.
  std::uint64_t remaining = 256ull << 20;
  // Some element or payload byte was dropped.
  bool truncated = false;
};

inline constexpr std::size_t kMaxRespDepth = 1000;
inline constexpr std::size_t kMaxRespLine = 4u << 20;

class RespReader {
 public:
  // The budget for the next reply; each reply starts from a fresh copy.
  explicit RespReader(ReplyBudget budget = {}) : fresh_(budget), budget_(budget) {}

  // Takes bytes off the front of `in` up to the end of one reply. Answers
  // true with the reply in `out` when one completed, false when all of `in`
  // was taken and the reply needs more (`out` is then left alone).
  EngineResult<bool> feed(std::string_view& in, RespReply& out);

  // The stream ended. Between replies, and at the start of any line, that
  // is the server closing; inside a line or a payload it is a cut reply.
  EngineError end_of_stream() const;

  // True between replies (nothing of the next one has been read).
  bool idle() const { return frames_.empty() && !in_bulk_ && line_.empty() && !started_; }
  // The budget of the reply being read, or of the last one completed.
  const ReplyBudget& budget() const { return budget_; }
  // The budget replies start from, from the next reply on.
  void set_budget(ReplyBudget budget) { fresh_ = budget; }

 private:
  // An aggregate still open. Its kept elements sit at the end of `items_`
  // from `first` on, so that the finished list is allocated once, at the
  // size that actually arrived.
  struct Frame {
    std::uint64_t left = 0;   // elements still to read
    std::uint64_t index = 0;  // elements read so far
    std::size_t first = 0;
    bool keep = false;
    bool attribute = false;
  };

  // Whether the next value is kept: always at top level, else as its parent says.
  bool next_keep() const;
  // Where the next value goes: `out` at top level, a new element of the
  // open aggregate when it keeps one, none when the value is dropped.
  RespReply* slot(RespReply& out);
  // The value just placed or dropped is complete: closes every aggregate
  // it completes. True when that completed the top-level reply.
  bool complete(RespReply& out);
  // The top aggregate has all its elements: closes it and every parent it
  // completes in turn.
  bool close(RespReply& out);
  // What one line did. A failure's error waits in `error_`: an expected
  // carrying an EngineError per line would cost more than the line.
  enum class Step : std::uint8_t { More, Reply, Failed };
  static Step step(bool reply) { return reply ? Step::Reply : Step::More; }
  Step fail(EngineError e);
  Step nil_bulk(RespReply& out);
  // One line with its line end; a bulk payload that follows it whole in
  // [at, end) is taken too.
  Step on_line(std::string_view line, const char*& at, const char* end, RespReply& out);
  // A line whose payload is the number `n`: a length, a count or ":".
  Step on_counted(unsigned char type, std::int64_t n, const char*& at, const char* end,
                  RespReply& out);
  bool finish_bulk(RespReply& out);
  void reset_for_next();

  ReplyBudget fresh_;
  ReplyBudget budget_;
  std::vector<Frame> frames_;
  std::vector<RespReply> items_;
  std::string line_;  // a line that began in an earlier feed
  EngineError error_;
  bool started_ = false;

  // A bulk-like payload split across feeds.
  bool in_bulk_ = false;
  RespReply::Kind bulk_kind_ = RespReply::Kind::Bulk;
  bool bulk_verbatim_ = false;
  std::uint64_t bulk_keep_ = 0;  // payload bytes still to keep
  std::uint64_t bulk_skip_ = 0;  // bytes still to discard (cut payload, line end)
  std::string bulk_;
};

// Reads every reply of a complete byte string (tests, benchmarks and the
// fuzz target use it); fails on the first fault, or when the bytes end
// inside a reply.
EngineResult<std::vector<RespReply>> parse_resp_replies(std::string_view bytes,
                                                        ReplyBudget budget = {});

// Appends one command, an array of bulk strings, to `out`.
void encode_resp_command(std::string& out, const std::vector<std::string>& args);
void encode_resp_command(std::string& out, std::initializer_list<std::string_view> args);

}  // namespace rz
