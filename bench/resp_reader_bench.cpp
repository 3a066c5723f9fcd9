// The RESP reader on a large stream of mixed replies, beside hiredis's
// reader on the same bytes in the same run. Bytes and replies per second
// are reported as counters; the anchor is RespReaderHiredis.
//
// Both readers get the same 16 KiB pieces and build every reply whole, and
// every reply is freed before the next is read. hiredis is told never to
// give its buffer back between pieces (maxbuf 0), which only spares it work.
#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include <algorithm>
#include <string>

#include "engines/redis/resp.h"

namespace {

// Bytes arrive as a socket delivers them, one read buffer at a time.
constexpr std::size_t kChunk = 16 * 1024;

// Replies of the shapes a session sees: status, integers, nils, short and
// long bulk strings, arrays of bulk strings (LRANGE, SCAN), nested arrays.
std::string mixed_stream(std::size_t* replies) {
  std::string s;
  std::size_t n = 0;
  const std::string value(200, 'v');
  while (s.size() < (32u << 20)) {
    s += "+OK\r\n:12345\r\n$-1\r\n$5\r\nhello\r\n";
    s += "$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
    s += "*10\r\n";
    for (int i = 0; i < 10; ++i) s += "$12\r\nuser:1000:ab\r\n";
    s += "*2\r\n$1\r\n0\r\n*3\r\n$3\r\nk:1\r\n$3\r\nk:2\r\n$3\r\nk:3\r\n";
    s += "-ERR unknown command\r\n";
    n += 8;
  }
  *replies = n;
  return s;
}

const std::string& stream(std::size_t* replies) {
  static std::size_t count = 0;
  static const std::string s = mixed_stream(&count);
  *replies = count;
  return s;
}

void RespReaderOurs(benchmark::State& state) {
  std::size_t replies = 0;
  const std::string& bytes = stream(&replies);
  for (auto _ : state) {
    rz::RespReader reader;
    std::size_t got = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      std::string_view in = std::string_view(bytes).substr(at, kChunk);
      while (!in.empty()) {
        rz::RespReply reply;
        auto r = reader.feed(in, reply);
        if (!r || !*r) break;
        benchmark::DoNotOptimize(reply);
        ++got;
      }
    }
    if (got != replies) state.SkipWithError("wrong reply count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["replies/s"] = benchmark::Counter(static_cast<double>(replies),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

void RespReaderHiredis(benchmark::State& state) {
  std::size_t replies = 0;
  const std::string& bytes = stream(&replies);
  for (auto _ : state) {
    redisReader* reader = redisReaderCreate();
    reader->maxbuf = 0;
    std::size_t got = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      redisReaderFeed(reader, bytes.data() + at, std::min(kChunk, bytes.size() - at));
      void* reply = nullptr;
      while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr) {
        freeReplyObject(reply);
        ++got;
      }
    }
    redisReaderFree(reader);
    if (got != replies) state.SkipWithError("wrong reply count");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.counters["replies/s"] = benchmark::Counter(static_cast<double>(replies),
                                                   benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(RespReaderHiredis)->Unit(benchmark::kMillisecond);
BENCHMARK(RespReaderOurs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
