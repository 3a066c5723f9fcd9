// The agent tool kit through the windowless host: the status record and an
// installation with Debian's python3 and jq on the search path, and with a
// search path whose only python3 is the same interpreter without its
// packages (and no jq): what is missing is reported, nothing is fetched,
// and the installation ends with its final event and the flag cleared.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/tests/host_process.h"
#include "tests/support/missing_peer.h"

namespace rz {
namespace {

using rz::testing::headless_args;
using rz::testing::HostProcess;
using rz::testing::result_of;
using rz::testing::TempDir;
namespace fs = std::filesystem;

// The `tools` events up to and including the installation's final one.
std::vector<Json> install_events(HostProcess& host) {
  std::vector<Json> seen;
  auto take = [&](const Json& line) {
    if (line.value("event", "") != "tools") return false;
    seen.push_back(line["payload"]);
    return line["payload"].contains("done");
  };
  for (auto& e : host.events)
    if (take(e)) return seen;
  while (auto line = host.next_line(std::chrono::seconds(60))) {
    if (take(*line)) return seen;
  }
  ADD_FAILURE() << "no final tools event; standard error:\n" << host.error_text();
  return seen;
}

std::vector<std::string> lines_of(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (auto& e : events)
    if (e.contains("line")) out.push_back(e["line"]);
  return out;
}

bool have_debian_kit() { return fs::exists("/usr/bin/python3") && fs::exists("/usr/bin/jq"); }

TEST(HeadlessToolKit, DebianPackagesAreTheKit) {
  if (!have_debian_kit()) RZ_MISSING_PEER("Debian's python3 and jq (scripts/setup)");
  TempDir dir;
  HostProcess host(headless_args(dir.path()), {"PATH=/usr/bin:/bin"});
  host.call("app.locale", Json{{"lang", "en"}});
  Json status = result_of(host.call("tools.status"));
  EXPECT_EQ(status["jq"], (Json{{"ok", true}, {"path", "/usr/bin/jq"}, {"source", "system"}}));
  EXPECT_EQ(status["python"]["path"], "/usr/bin/python3");
  EXPECT_EQ(status["python"]["missing"], Json::array({"duckdb"})) << to_text(status);
  EXPECT_EQ(status["shell"]["supported"], false);
  EXPECT_EQ(status["installing"], false);
  const fs::path bin = dir.path() / "tools" / "bin";
  EXPECT_EQ(status["bin"], bin.string());

  Json started = result_of(host.call("tools.install"));
  EXPECT_EQ(started["installing"], true);
  auto events = install_events(host);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(lines_of(events), (std::vector<std::string>{
                                  "jq is installed — skipped",
                                  "Debian 12 has no package for duckdb",
                                  "Failed: still missing: [\"duckdb\"]",
                              }));
  const Json& done = events.back();
  EXPECT_EQ(done["ok"], false);
  EXPECT_EQ(done["status"]["installing"], false);
  EXPECT_EQ(done["status"]["log"].size(), 3u);

  // The bin now holds jq and a shim that runs Debian's interpreter with its packages.
  EXPECT_TRUE(fs::is_regular_file(bin / "jq"));
  struct stat st {};
  ASSERT_EQ(::stat((bin / "python3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  TempDir out_dir;
  const fs::path out = out_dir.path() / "out.txt";
  std::string cmd = (bin / "python3").string() + " -c 'import pandas, openpyxl; print(1)' > " +
                    out.string() + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << rz::testing::read_file(out);

  Json after = result_of(host.call("tools.status"));
  EXPECT_EQ(after["log"], done["status"]["log"]);
  EXPECT_EQ(after["installing"], false);
}

TEST(HeadlessToolKit, WhatIsMissingIsReportedAndNothingFetched) {
  if (!have_debian_kit()) RZ_MISSING_PEER("Debian's python3 (scripts/setup)");
  TempDir dir, path_dir{"rz-path"};
  // The only python3 on this search path: Debian's without its site packages.
  const fs::path shim = path_dir.path() / "python3";
  std::ofstream(shim) << "#!/bin/sh\nexec /usr/bin/python3 -S \"$@\"\n";
  ::chmod(shim.c_str(), 0755);
  HostProcess host(headless_args(dir.path()), {"PATH=" + path_dir.path().string()});
  host.call("app.locale", Json{{"lang", "en"}});

  Json status = result_of(host.call("tools.status"));
  EXPECT_EQ(status["jq"]["ok"], false);
  EXPECT_EQ(status["python"]["path"], shim.string());
  EXPECT_EQ(status["python"]["missing"], status["packages"]) << to_text(status);

  result_of(host.call("tools.install"));
  auto events = install_events(host);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(lines_of(events),
            (std::vector<std::string>{
                "Install with the system's package manager: apt-get install jq",
                "Failed: jq is missing, and this system's tool kit downloads nothing",
            }));
  EXPECT_EQ(events.back()["ok"], false);
  EXPECT_EQ(events.back()["status"]["installing"], false);
  EXPECT_FALSE(fs::exists(dir.path() / "tools" / "dl" / "jq"));
}

TEST(HeadlessToolKit, WithoutAnyPythonTheBinHasNoShims) {
  TempDir dir, empty{"rz-path"};
  HostProcess host(headless_args(dir.path()), {"PATH=" + empty.path().string()});
  result_of(host.call("tools.install"));
  auto events = install_events(host);
  ASSERT_FALSE(events.empty());
  const Json& python = events.back()["status"]["python"];
  EXPECT_EQ(python, (Json{{"ok", false},
                          {"path", nullptr},
                          {"source", nullptr},
                          {"missing", events.back()["status"]["packages"]}}));
  const fs::path bin = dir.path() / "tools" / "bin";
  EXPECT_TRUE(fs::is_directory(bin));
  EXPECT_FALSE(fs::exists(bin / "python3"));
  EXPECT_FALSE(fs::exists(bin / "python"));
}

}  // namespace
}  // namespace rz
