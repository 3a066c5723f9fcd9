// The bytes of an export and the file they go to: CSV fields by RFC 4180
// with formulas disarmed, and a file that appears whole or not at all.
#include "core/browse/export_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/records/history.h"
#include "tests/support/temp_dir.h"

namespace rz {
namespace {

TEST(ExportFile, CsvFieldsAreQuotedAndFormulasDisarmed) {
  struct Case {
    Json cell;
    std::string field;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {nullptr, ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},
      {"名前", "名前"},
      {-5, "-5"},  // a number is a number, not a formula
      {2.5, "2.5"},
      {true, "true"},
      {Json{{"$hex", "00ff"}}, "\"{\"\"$hex\"\":\"\"00ff\"\"}\""},
  };
  for (const auto& c : cases) {
    std::string out;
    csv_cell(c.cell, out);
    EXPECT_EQ(out, c.field) << to_text(c.cell);
  }
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ExportFile, AppearsWholeOnCommitAndNotAtAllWithout) {
  testing::TempDir dir;
  auto dest = dir.path() / "out.csv";
  {
    std::ofstream(dest) << "old";
    auto f = AtomicFile::create(dest);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(std::string(3 << 20, 'x')));
    EXPECT_EQ(slurp(dest), "old");  // nothing shows before the commit
  }
  EXPECT_EQ(slurp(dest), "old");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  {
    auto f = AtomicFile::create(dest);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write("new"));
    ASSERT_TRUE(f->commit());
  }
  EXPECT_EQ(slurp(dest), "new");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_FALSE(AtomicFile::create(dir.path() / "no" / "such.csv"));
}

// What a killed program left is removed at the next start, and nothing
// else: the journal's note of a file it does not name in this program's
// form, a link in place of the file (the link's target stays), or a note
// naming a relative path, removes nothing but the note.
TEST(ExportFile, StaleTemporaryFilesAreRemovedAndNothingElse) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path journal = dir.path() / "data" / "unfinished-exports";
  const fs::path out = dir.path() / "out";
  fs::create_directories(out);
  fs::create_directories(journal);
  {
    // A commit and a failed export leave no note behind.
    auto done = AtomicFile::create(out / "done.csv", journal);
    ASSERT_TRUE(done.has_value());
    ASSERT_TRUE(done->commit().has_value());
    auto failed = AtomicFile::create(out / "failed.csv", journal);
    ASSERT_TRUE(failed.has_value());
  }
  EXPECT_TRUE(fs::is_empty(journal));

  // A killed export: a process that ends in the middle of one, without
  // any clean-up, leaves its file and its note.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = AtomicFile::create(out / "rows.csv", journal);
    if (file) (void)file->write(std::string(2u << 20, 'x'));
    std::_Exit(file ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::path left;
  for (const auto& e : fs::directory_iterator(out))
    if (e.path().filename().string().starts_with(".rows.csv.part-")) left = e.path();
  ASSERT_FALSE(left.empty());

  // Notes that name no file of this program's.
  const fs::path target = dir.path() / "precious.txt";
  { std::ofstream(target) << "keep"; }
  const fs::path link = out / ".link.csv.part-Zz9Yy8";
  fs::create_symlink(target, link);
  const fs::path other = out / "report.csv";
  { std::ofstream(other) << "keep"; }
  auto note = [&](const std::string& name, const std::string& text) {
    std::ofstream(journal / name) << text;
  };
  note("1-a", link.string());
  note("1-b", other.string());
  note("1-c", "rows.csv");
  note("1-d", "");

  EXPECT_EQ(remove_stale_exports(journal), 1u);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::is_symlink(link));
  auto text_of = [](const fs::path& p) {
    std::ifstream in(p);
    std::stringstream b;
    b << in.rdbuf();
    return b.str();
  };
  EXPECT_EQ(text_of(target), "keep");
  EXPECT_EQ(text_of(other), "keep");
  EXPECT_TRUE(fs::is_empty(journal));
  EXPECT_EQ(remove_stale_exports(dir.path() / "none"), 0u);
}

TEST(HistoryTime, FractionWithTheFewestDigitsAndANumericOffset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 3 / 4} + 6h + 5min + 7s;
  EXPECT_EQ(history_time_text(base), "2026-03-04T06:05:07+00:00");
  EXPECT_EQ(history_time_text(base + 89ms), "2026-03-04T06:05:07.089+00:00");
  EXPECT_EQ(history_time_text(base + 89001us), "2026-03-04T06:05:07.089001+00:00");
  EXPECT_EQ(history_time_text(base + 5ns), "2026-03-04T06:05:07.000000005+00:00");
}

TEST(HistoryTime, TheCalendarAcrossLeapDaysYearEndsAndBefore1970) {
  using namespace std::chrono;
  const struct {
    system_clock::time_point at;
    const char* text;
  } cases[] = {
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 999999999ns,
       "2024-02-29T23:59:59.999999999+00:00"},
      {sys_days{2000y / 1 / 1}, "2000-01-01T00:00:00+00:00"},
      {sys_days{2100y / 12 / 31} + 12h + 500ms, "2100-12-31T12:00:00.500+00:00"},
      // Before 1970 the seconds and the day are below zero: the fraction
      // still counts up from the second before.
      {sys_days{1970y / 1 / 1} - 500ms, "1969-12-31T23:59:59.500+00:00"},
      {sys_days{1900y / 3 / 1} + 10us, "1900-03-01T00:00:00.000010+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(history_time_text(c.at), c.text) << c.text;
}

}  // namespace
}  // namespace rz
