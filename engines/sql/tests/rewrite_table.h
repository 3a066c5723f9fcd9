// The tables of the rewrite tests (tests/data/rewrite_*.txt): one entry a
// line, its fields separated by tabs: what is asked ("limit", "count",
// "exact" or "none"), the statement, and what the answer must be. In the
// fields \n is a line break, \t a tab and \\ a backslash; blank lines and
// lines starting with # are skipped.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engines/sql/tests/verdict_table.h"

namespace rz::sql {

struct RewriteEntry {
  std::string where;  // file:line, for failure messages
  std::string kind;
  std::string statement;
  std::vector<std::string> want;  // the fields after the statement
};

inline std::vector<RewriteEntry> load_rewrite_table(const std::string& name) {
  std::ifstream in(std::string(RZ_ENGINES_TEST_DATA) + "/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<RewriteEntry> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const auto tab = line.find('\t', start);
      fields.push_back(unescape(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    RewriteEntry e;
    e.where = name + ":" + std::to_string(n);
    EXPECT_GE(fields.size(), 2u) << e.where << ": malformed entry";
    if (fields.size() < 2) continue;
    e.kind = fields[0];
    e.statement = fields[1];
    e.want.assign(fields.begin() + 2, fields.end());
    out.push_back(std::move(e));
  }
  EXPECT_FALSE(out.empty()) << name;
  return out;
}

}  // namespace rz::sql
