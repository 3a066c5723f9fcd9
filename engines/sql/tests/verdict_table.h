// The verdict tables of the classifier tests (tests/data/classify_*.txt):
// one entry a line, "read" or "write", a tab, the statement with \n, \t and
// \\ escapes, and optionally a tab and the expected reason; blank lines and
// lines starting with # are skipped.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rz::sql {

// An agent reading's verdict: "" for a read, else a piece of the reason.
inline void expect_verdict(const std::optional<std::string>& got, const std::string& want,
                           const std::string& what) {
  if (want.empty()) {
    EXPECT_EQ(got, std::nullopt) << what;
  } else {
    ASSERT_TRUE(got) << what << ": expected a reason holding " << want;
    EXPECT_NE(got->find(want), std::string::npos) << what << ": " << *got;
  }
}

struct Entry {
  int line = 0;
  bool write = false;
  std::string text;
  std::optional<std::string> reason;
};

inline std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[++i];
      out.push_back(n == 'n' ? '\n' : n == 't' ? '\t' : n);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One entry a line: "read" or "write", a tab, the statement, and
// optionally a tab and the expected reason.
inline std::vector<Entry> load_table(const std::string& name) {
  const std::string path = std::string(RZ_ENGINES_TEST_DATA) + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<Entry> out;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line[0] == '#') continue;
    Entry e;
    e.line = n;
    const auto tab = line.find('\t');
    const std::string verdict = line.substr(0, tab);
    EXPECT_TRUE(tab != std::string::npos && (verdict == "read" || verdict == "write"))
        << name << ":" << n << ": malformed entry";
    if (tab == std::string::npos) continue;
    e.write = verdict == "write";
    const std::string rest = line.substr(tab + 1);
    const auto tab2 = rest.find('\t');
    e.text = unescape(rest.substr(0, tab2));
    if (tab2 != std::string::npos) e.reason = rest.substr(tab2 + 1);
    out.push_back(std::move(e));
  }
  EXPECT_FALSE(out.empty()) << path;
  return out;
}

}  // namespace rz::sql
