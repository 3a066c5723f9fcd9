// The data folder resolution and the log filter, from table cases.
#include <gtest/gtest.h>

#include <map>

#include "desktop/data_dir.h"
#include "desktop/logging.h"

namespace rz {
namespace {

namespace fs = std::filesystem;

// The explicit folder comes first, and an empty one is an error even with HOME set to "/h", so it
// does not fall through. XDG_DATA_HOME differs: empty or relative, it gives way to HOME.
TEST(DataDir, ExplicitThenXdgThenHome) {
  struct Case {
    std::string name;
    std::optional<std::string> explicit_dir;
    std::map<std::string, std::string> env;
    std::optional<std::string> folder;  // none: no folder
  };
  const std::vector<Case> cases = {
      {"explicit wins", "/srv/rz", {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/srv/rz"},
      {"xdg", {}, {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/rozuzover"},
      {"home", {}, {{"HOME", "/h"}}, "/h/.local/share/rozuzover"},
      {"empty xdg is unset",
       {},
       {{"XDG_DATA_HOME", ""}, {"HOME", "/h"}},
       "/h/.local/share/rozuzover"},
      {"relative xdg is ignored",
       {},
       {{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}},
       "/h/.local/share/rozuzover"},
      {"nothing set", {}, {}, std::nullopt},
      {"empty home", {}, {{"HOME", ""}}, std::nullopt},
      {"empty explicit folder", "", {{"HOME", "/h"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Keeps an unset variable (nullopt) apart from one set to "", so the resolver itself has to
    // treat the empty XDG_DATA_HOME and HOME cases as unusable.
    EnvLookup env = [&c](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto got = resolve_data_dir(c.explicit_dir, env);
    if (c.folder) {
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(got->string(), *c.folder) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when a folder
      // exists to dereference.
      ASSERT_FALSE(got) << c.name << ": " << got->string();
      EXPECT_FALSE(got.error().empty()) << c.name;
    }
  }
}

// The lookup finds no variable, so the result can come only from the argument and the working
// folder.
TEST(DataDir, RelativeExplicitFolderIsFixedToTheWorkingFolder) {
  auto got = resolve_data_dir(std::string("data"), [](const char*) { return std::nullopt; });
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fs::current_path() / "data");
}

TEST(LogFilter, Directives) {
  using L = spdlog::level::level_enum;
  struct Case {
    std::optional<std::string> text;
    L level;
    // How many comma-separated directives are dropped: "loud,=info,debug" loses its first two, and
    // debug still sets the level.
    std::size_t skipped;
  };
  const std::vector<Case> cases = {
      {std::nullopt, L::warn, 0},  {"", L::warn, 0},
      {"info", L::info, 0},        {"DEBUG", L::debug, 0},
      {"trace", L::trace, 0},      {"error", L::err, 0},
      {"off", L::off, 0},          {"rozuzover=debug", L::debug, 0},
      {"info, bogus", L::info, 1}, {"loud,=info,debug", L::debug, 2},
      {"\xff\xfe", L::warn, 0},  // not valid text: as if unset
  };
  for (const auto& c : cases) {
    // The view borrows the case's string, which outlives the result. Unset and "" are passed as
    // different inputs, though both expect warn.
    auto f = parse_log_filter(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    std::string label = c.text ? *c.text : "(unset)";
    EXPECT_EQ(f.level, c.level) << label;
    EXPECT_EQ(f.skipped.size(), c.skipped) << label;
  }
}

}  // namespace
}  // namespace rz
