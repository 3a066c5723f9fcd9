// The files a turn wrote into its outputs folder, and the file types by
// extension.
#include "core/agent/outputs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace rz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ConversationOutputs, TheWalkListsRecentVisibleFilesTwoLevelsDown) {
  rz::testing::TempDir dir("rz-outputs");
  const fs::path root = dir.path();
  auto now = std::chrono::system_clock::now();
  EXPECT_TRUE(turn_output_files(root, now).empty());  // no outputs folder

  // The time is set after the stream is closed at the end of its statement, because writing would
  // set it to the present again.
  auto write = [&](const fs::path& rel, fs::file_time_type when) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "abc";
    fs::last_write_time(root / rel, when);
  };
  // File times have a clock of their own, so the start of the turn is converted to it before any
  // file is dated.
  auto start = std::chrono::time_point_cast<fs::file_time_type::duration>(
      std::chrono::file_clock::from_sys(now));
  write("outputs/report.XLSX", start);
  // Half a second before the start still counts as this turn, one and a half seconds doesn't. The
  // tolerance lies between the two.
  write("outputs/half.txt", start - 500ms);
  write("outputs/old.txt", start - 1500ms);
  write("outputs/a/b/deep.csv", start);
  write("outputs/a/b/c/too-deep.csv", start);
  write("outputs/.cache/x.txt", start);
  write("outputs/.hidden.txt", start);
  write("elsewhere/new.png", start);
  // Both links lead to a recent file outside the outputs folder. Neither may appear in the list.
  fs::create_directory_symlink(root / "elsewhere", root / "outputs" / "linked");
  fs::create_symlink(root / "elsewhere" / "new.png", root / "outputs" / "img.png");

  std::vector<std::string> paths;
  for (const auto& f : turn_output_files(root, now)) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"outputs/a/b/deep.csv", "outputs/half.txt",
                                             "outputs/report.XLSX"}));
  auto files = turn_output_files(root, now);
  // The comparison is with the exact text, so the order of the keys counts too. The type is found
  // although the extension is in capitals.
  EXPECT_EQ(files.back().to_json().dump(),
            R"({"type":"file","name":"report.XLSX","path":"outputs/report.XLSX","size":3,"mime":)"
            R"("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"})");

  // With the three files above this makes 43, cut to 30 in path order. "a/b/deep.csv" and
  // "half.txt" come first, so the remaining 28 places go to f100 to f127. Starting at 100 keeps
  // the order of the text the same as that of the numbers.
  for (int i = 0; i < 40; ++i) write("outputs/many/f" + std::to_string(100 + i) + ".txt", start);
  files = turn_output_files(root, now);
  ASSERT_EQ(files.size(), 30u);
  EXPECT_EQ(files[0].path, "outputs/a/b/deep.csv");
  EXPECT_EQ(files[29].path, "outputs/many/f127.txt");
}

TEST(ConversationOutputs, FileTypesGoByTheLastExtension) {
  struct Case {
    const char* name;
    const char* mime;
  };
  // Case doesn't matter, and "archive.tar.gz" is judged by "gz" alone. An unknown, empty or
  // missing extension gives the general binary type.
  for (const Case& c :
       {Case{"Photo.JPG", "image/jpeg"}, Case{"archive.tar.gz", "application/octet-stream"},
        Case{"README", "application/octet-stream"}, Case{"ends.", "application/octet-stream"},
        Case{"events.NDJSON", "application/json"}, Case{"notes.md", "text/plain"},
        Case{"q.sql", "text/plain"}, Case{"old.xls", "application/vnd.ms-excel"},
        Case{"m.xlsm", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        Case{"chart.svg", "image/svg+xml"}, Case{"page.htm", "text/html"}})
    EXPECT_EQ(mime_for_name(c.name), c.mime) << c.name;
}

}  // namespace
}  // namespace rz
