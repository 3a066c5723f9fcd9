// The benchmarks' reader of the windowless host's lines, against a stand-in
// host that writes a prepared stream: lines many reads long, several lines
// in one read, lines that straddle reads, answers out of order and lines
// that are no answer. Each answer must come back exactly as written.
#include "bench/host_pipe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace rz::bench {
namespace {

namespace fs = std::filesystem;

// An answer line of call `id` whose text field holds `size` bytes.
std::string answer(int id, std::size_t size) {
  std::string text(size, 'a');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + id) % 26);
  return "{\"id\":" + std::to_string(id) + ",\"result\":{\"text\":\"" + text + "\"}}";
}

// What the stand-in writes: lines, each an answer of `id` (0: a line that
// answers no call) with a text of `size` bytes.
struct Line {
  int id;
  std::size_t size;
};

struct Stream {
  const char* name;
  std::vector<Line> lines;
};

// A stand-in host: it writes the file named where the data folder goes
// (its third argument), then waits for its input to close, as the host
// does.
fs::path stand_in(const fs::path& dir) {
  const fs::path script = dir / "host";
  std::ofstream(script) << "#!/bin/sh\ncat \"$3\"\nexec cat >/dev/null\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

std::string event(std::size_t size) {
  return "{\"event\":\"note\",\"text\":\"" + std::string(size, 'e') + "\"}";
}

class HostPipeStream : public ::testing::TestWithParam<Stream> {};

// Every answer, taken in the order written, comes back whole and unchanged
// through `wait_line`; the lines that answer no call are passed over.
TEST_P(HostPipeStream, HandsEachAnswerLineOutWhole) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  {
    std::ofstream file(out, std::ios::binary);
    for (const Line& l : GetParam().lines)
      file << (l.id == 0 ? event(l.size) : answer(l.id, l.size)) << '\n';
  }
  HostPipe host(out, stand_in(dir.path()).string());
  for (const Line& l : GetParam().lines) {
    if (l.id == 0) continue;
    const std::string_view line = host.wait_line(l.id);
    ASSERT_EQ(line.size(), answer(l.id, l.size).size()) << "answer " << l.id;
    ASSERT_TRUE(line == answer(l.id, l.size)) << "answer " << l.id;
  }
  host.finish();
}

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::vector<Line> straddling() {
  // Lines of a little over 100 KiB, so that their ends fall at every
  // place of the reads and of the buffer, answers and events mixed.
  std::vector<Line> out;
  for (int i = 1; i <= 60; ++i)
    out.push_back({i % 5 == 0 ? 0 : i, std::size_t{100} * 1024 + 37 * static_cast<std::size_t>(i)});
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HostPipeStream,
    ::testing::Values(
        Stream{"SmallLinesTogether", {{1, 10}, {0, 5}, {2, 0}, {3, 30}, {0, 1}, {4, 2}}},
        Stream{"OneLineOfManyReads", {{1, 3 * kMiB + 11}}},
        Stream{"SmallLineBeforeLongOne", {{1, 20}, {2, 3 * kMiB + 5}, {3, 20}, {4, 2 * kMiB}}},
        Stream{"LongLinesThenSmall", {{1, 5 * kMiB}, {2, 1}, {3, kMiB - 30}, {4, 1}}},
        Stream{"LinesStraddlingReads", straddling()}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers that come ahead of the one waited for are kept for their own
// wait, large ones included, and events between them are dropped.
TEST(HostPipe, KeepsAnswersThatComeFirst) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "out";
  std::ofstream(out, std::ios::binary) << answer(3, 2 * kMiB) << '\n'
                                       << event(100) << '\n'
                                       << answer(2, 10) << '\n'
                                       << answer(1, 3 * kMiB) << '\n';
  HostPipe host(out, stand_in(dir.path()).string());
  const std::string_view first = host.wait_line(1);
  EXPECT_TRUE(first == answer(1, 3 * kMiB));
  EXPECT_EQ(host.wait(2)["result"]["text"].get<std::string>().size(), 10u);
  const Json third = host.wait(3);
  EXPECT_EQ(to_text(third), answer(3, 2 * kMiB));
  host.finish();
}

}  // namespace
}  // namespace rz::bench
