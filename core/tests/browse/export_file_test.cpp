// The bytes of an export and the file they go to: CSV fields by RFC 4180
// with formulas disarmed, and a file that appears whole or not at all.
#include "core/browse/export_file.h"

#include <gtest/gtest.h>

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

TEST(HistoryTime, FractionWithTheFewestDigitsAndANumericOffset) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{2026y / 3 / 4} + 6h + 5min + 7s;
  EXPECT_EQ(history_time_text(base), "2026-03-04T06:05:07+00:00");
  EXPECT_EQ(history_time_text(base + 89ms), "2026-03-04T06:05:07.089+00:00");
  EXPECT_EQ(history_time_text(base + 89001us), "2026-03-04T06:05:07.089001+00:00");
  EXPECT_EQ(history_time_text(base + 5ns), "2026-03-04T06:05:07.000000005+00:00");
}

}  // namespace
}  // namespace rz
