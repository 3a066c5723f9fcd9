// The update status record and its sequence of states, driven against a
// local HTTP server: checks, installs that replace a program file in a
// temporary folder (never the test program itself), and every refusal.
#include "desktop/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/lang.h"
#include "desktop/update/tests/update_fixture.h"

namespace rz::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::block_on;
using testing::bytes_of;
using testing::Reply;
using testing::TestKey;
using testing::TestServer;

std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::span<const std::uint8_t> bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// An ELF header like this machine's programs have, followed by `tail`.
std::vector<std::uint8_t> program_bytes(std::string_view tail, std::size_t pad = 0) {
  // Borrows the first 64 bytes of the running test program, the size of a 64-bit ELF header, so
  // the class and machine fields fit the computer the test runs on.
  std::ifstream in("/proc/self/exe", std::ios::binary);
  std::vector<std::uint8_t> out(64);
  in.read(reinterpret_cast<char*>(out.data()), 64);
  out.insert(out.end(), tail.begin(), tail.end());
  out.resize(out.size() + pad, 'x');
  return out;
}

constexpr const char* kManifest = "/downloads/rozuzover/latest.json";
constexpr const char* kDownload = "/downloads/rozuzover/rozuzover-0.4.0";

// Gives each test its own folder with an "installed" program, a server, a signing key and a clock
// that moves when told to. Published records and restart requests are collected in memory, so a
// test can run an action and then compare what was answered, published and left on disk.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare whole English error texts, so the language must be fixed first.
    set_ui_lang(Lang::en);
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/rz-update-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    program_ = dir_ / "rozuzover";
    old_bytes_ = program_bytes("old program");
    write_file(program_, old_bytes_);
    fs::permissions(program_, fs::perms(0750));
    // 64 header bytes, 17 of text and 20000 of padding make 20081 bytes, enough for the cases that
    // cut the download at 5000, hold it at 1000 or limit it to 1000.
    new_bytes_ = program_bytes("new program 0.4.0", 20000);
  }
  void TearDown() override { fs::remove_all(dir_); }

  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoints = {server_.url(kManifest)};
    s.pubkey = key_.pubkey_setting();
    // Lower than the 0.4.0 that serve_release announces, so that release counts as new.
    s.version = "0.3.3";
    // User-facing texts name this domain, while the requests go to the local server.
    s.site_domain = "downloads.example";
    return s;
  }
  UpdaterOptions options() {
    UpdaterOptions o;
    o.program_path = program_;
    o.platform = "linux-x86_64";
    // TestServer speaks plain HTTP, and without this a check fails before it sends a request.
    o.allow_plain_http = true;
    o.manifest_limit = 5s;
    o.stall_limit = 2s;
    // Records the path and reports success instead of restarting anything, so the test process
    // lives on after an install.
    o.restart = [this](const fs::path& p) -> Result<void> {
      std::lock_guard lock(m_);
      restarts_.push_back(p);
      return {};
    };
    o.now_ms = [this] { return now_.load(); };
    return o;
  }
  // Both this callback and the ones in options() capture the fixture, so a state must not be used
  // after the test ends. Events are stored under m_ because they may arrive on a runtime thread.
  std::shared_ptr<UpdateState> make(UpdaterOptions o) {
    return UpdateState::create(
        settings(), rt_.blocking_executor(),
        [this](const Json& e) {
          std::lock_guard lock(m_);
          events_.push_back(e);
        },
        std::move(o));
  }
  std::shared_ptr<UpdateState> make() { return make(options()); }

  void serve_manifest(const std::string& version, const std::string& signature) {
    Json m = Json::object();
    m["version"] = version;
    m["notes"] = "Faster tables";
    m["pub_date"] = "2026-03-04T05:06:07Z";
    // The key is the platform from options() with "-bin" added.
    m["platforms"]["linux-x86_64-bin"] = {{"url", server_.url(kDownload)},
                                          {"signature", signature}};
    server_.set(kManifest, Reply{200, m.dump(), "application/json"});
  }
  // A release of `payload` signed for `signed_for` and announced as 0.4.0.
  void serve_release(std::vector<std::uint8_t> payload, const TestKey& signer,
                     const std::string& signed_for = "0.4.0") {
    serve_manifest("0.4.0", signer.manifest_signature(payload, signed_for));
    server_.set(kDownload, Reply{200, std::string(payload.begin(), payload.end())});
  }

  // Returns a copy, so callers can walk the list without holding m_ while more events come in.
  std::vector<Json> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  // Joins repeated neighbours into one entry: downloading, downloading, installing becomes
  // downloading, installing. This keeps the expected lists independent of how many progress
  // records a download publishes.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      EXPECT_EQ(e["name"], "app.update");
      auto s = e["payload"]["state"].get<std::string>();
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  void clear_events() {
    std::lock_guard lock(m_);
    events_.clear();
  }
  // Comparing the whole folder, not just the program file, also shows a temporary file left behind
  // by an install.
  std::vector<std::string> files_in_dir() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    return out;
  }
  Json run(const std::shared_ptr<UpdateState>& s, std::string action) {
    return block_on(rt_, s->run_action(std::move(action)));
  }

  // Declared before the server, so it is destroyed after it: held replies are ended while the
  // runtime still exists.
  Runtime rt_{2, 2};
  TestServer server_;
  TestKey key_;
  fs::path dir_, program_;
  std::vector<std::uint8_t> old_bytes_, new_bytes_;
  // Atomic because the updater may read the clock on a runtime thread while the test moves it.
  std::atomic<std::int64_t> now_{1'700'000'000'000};
  // Guards events_ and restarts_. The tests read restarts_ directly, but not before the install
  // has answered.
  std::mutex m_;
  std::vector<Json> events_;
  std::vector<fs::path> restarts_;
};

// Lists the keys in the object's own order, so comparing the result checks the order of the
// record's fields as well as their names.
std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

TEST_F(UpdaterTest, FirstRecordThenACheckThatFindsARelease) {
  auto state = make();
  auto first = run(state, "status");
  // Before the first check the record has just these five fields. Asking for it publishes nothing,
  // as the next expectation shows.
  EXPECT_EQ(
      first,
      Json::parse(
          R"({"supported":true,"state":"idle","current":"0.3.3","installable":true,"why":null})"));
  EXPECT_TRUE(events().empty());

  serve_release(new_bytes_, key_);
  auto found = run(state, "check");
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "available"}));
  // Once a check has run, the outcome fields are there too, with null where there is nothing to
  // say. No progress field appears before an install.
  EXPECT_EQ(keys_of(found),
            (std::vector<std::string>{"supported", "state", "current", "installable", "why",
                                      "error", "version", "notes", "date", "checkedAt"}));
  EXPECT_EQ(found["state"], "available");
  EXPECT_EQ(found["version"], "0.4.0");
  EXPECT_EQ(found["notes"], "Faster tables");
  EXPECT_EQ(found["date"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(found["checkedAt"], now_.load());
  EXPECT_TRUE(found["error"].is_null());
  EXPECT_EQ(server_.last_accept(kManifest), "application/json");
  // The published record is the one the check answers.
  EXPECT_EQ(events().back()["payload"], found);
}

// Each row is one server reply and the state it must lead to. 0.3.3 and 0.2.9 both give "current"
// because the running version is 0.3.3. The "u" and "s" values just fill the fields, as a check
// downloads nothing.
TEST_F(UpdaterTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::optional<Reply> manifest;  // none: the server has no such path (404)
    std::string state;
    std::string error_start;  // empty: error null
  };
  auto json = [](std::string body) { return Reply{200, std::move(body), "application/json"}; };
  const Case cases[] = {
      {"equal", json(R"({"version":"0.3.3","url":"u","signature":"s"})"), "current", ""},
      {"older", json(R"({"version":"0.2.9","url":"u","signature":"s"})"), "current", ""},
      {"no content", Reply{204, ""}, "current", ""},
      {"not JSON", json("<html>maintenance</html>"), "failed",
       "the update manifest is unreadable: not JSON"},
      {"invalid version", json(R"({"version":"soon","url":"u","signature":"s"})"), "failed",
       "the update manifest is unreadable: the version soon"},
      {"missing", std::nullopt, "failed", "There is no update for this computer's system yet."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.manifest)
      server_.set(kManifest, *c.manifest);
    else
      server_.set(kManifest, Reply{404, "nope", "text/plain"});
    clear_events();
    // A new state for each row, so a result from an earlier row can't carry over.
    auto r = run(make(), "check");
    EXPECT_EQ(r["state"], c.state);
    if (c.error_start.empty()) {
      EXPECT_TRUE(r["error"].is_null());
    } else {
      // Compares the start alone, so a row may leave out any detail that follows.
      EXPECT_EQ(r["error"].get<std::string>().substr(0, c.error_start.size()), c.error_start);
    }
    EXPECT_EQ(states(), (std::vector<std::string>{"checking", c.state}));
    EXPECT_EQ(r["checkedAt"], now_.load());
  }

  // A site that cannot be reached.
  auto s = settings();
  // Nothing is expected to listen on port 1, so the connection is refused at once. The null
  // callback shows that a state works without a listener.
  s.endpoints = {"http://127.0.0.1:1/latest.json"};
  auto unreachable = UpdateState::create(s, rt_.blocking_executor(), nullptr, options());
  auto r = run(unreachable, "check");
  EXPECT_EQ(r["state"], "failed");
  EXPECT_EQ(r["error"],
            "downloads.example can't be reached right now: Rozuzover looks again later.");

  // Plain HTTP is refused unless a test allows it.
  auto strict = options();
  strict.allow_plain_http = false;
  server_.set(kManifest, json(R"({"version":"0.4.0","url":"u","signature":"s"})"));
  // The unchanged count proves the refusal came before any request, not from a failed one.
  int before = server_.requests(kManifest);
  EXPECT_EQ(run(make(strict), "check")["state"], "failed");
  EXPECT_EQ(server_.requests(kManifest), before);
}

// A failed check must not take away a release already found, whereas a clear "no update" answer
// must. The same state is used throughout, because the point is what it remembers.
TEST_F(UpdaterTest, FailedCheckKeepsTheReleaseAndNoUpdateClearsIt) {
  auto state = make();
  serve_release(new_bytes_, key_);
  run(state, "check");

  server_.set(kManifest, Reply{200, "{", "application/json"});
  // Moving the clock shows that a failed check still updates checkedAt.
  now_ += 1000;
  auto kept = run(state, "check");
  EXPECT_EQ(kept["state"], "available");
  EXPECT_EQ(kept["version"], "0.4.0");
  EXPECT_EQ(kept["notes"], "Faster tables");
  EXPECT_NE(kept["error"], nullptr);
  EXPECT_EQ(kept["checkedAt"], now_.load());

  server_.set(kManifest, Reply{204, ""});
  auto current = run(state, "check");
  EXPECT_EQ(current["state"], "current");
  EXPECT_TRUE(current["version"].is_null() && current["notes"].is_null() &&
              current["date"].is_null());
  EXPECT_TRUE(current["error"].is_null());

  // With nothing pending, install answers with an error alone and publishes no record, so the
  // state stays as it was.
  clear_events();
  EXPECT_EQ(run(state, "install"),
            Json::parse(R"({"error":"No update to install: check again."})"));
  EXPECT_TRUE(events().empty());
}

TEST_F(UpdaterTest, InstallReplacesTheProgramFileAndRestarts) {
  auto state = make();
  EXPECT_EQ(run(state, "install"),
            Json::parse(R"({"error":"No update to install: check again."})"));
  serve_release(new_bytes_, key_);
  run(state, "check");
  clear_events();

  auto r = run(state, "install");
  EXPECT_EQ(r["state"], "restarting");
  EXPECT_EQ(states(), (std::vector<std::string>{"downloading", "installing", "restarting"}));
  auto evs = events();
  // The total is null at first because the size isn't known until the server replies; it then
  // comes to 20081.
  EXPECT_EQ(evs.front()["payload"]["progress"], Json::parse(R"({"done":0,"total":null})"));
  Json full = {{"done", new_bytes_.size()}, {"total", new_bytes_.size()}};
  EXPECT_EQ(r["progress"], full);  // kept through installing
  std::size_t progress_events = 0;
  for (const auto& e : evs)
    if (e["payload"]["state"] == "downloading") ++progress_events;
  // Progress must not be published for each small piece received. The limit holds however the
  // network splits the data.
  EXPECT_LE(progress_events, 52u);

  EXPECT_EQ(read_file(program_), new_bytes_);
  EXPECT_EQ(fs::status(program_).permissions(), fs::perms(0750));
  EXPECT_EQ(files_in_dir(), std::vector<std::string>{"rozuzover"});
  // The restart gets the resolved path, so the expected one is made canonical too, in case the
  // temporary folder is reached through a link.
  EXPECT_EQ(restarts_, std::vector<fs::path>{fs::canonical(program_)});
  EXPECT_EQ(server_.last_accept(kDownload), "application/octet-stream");
}

// The new program takes the old one's permission bits, but never set-id
// bits nor write bits for group or others.
TEST_F(UpdaterTest, ReplacedProgramKeepsItsModeWithoutSetIdOrSharedWriteBits) {
  // Each pair is the mode before and after. 0777 and 0775 lose the 022 write bits and become 0755,
  // 04755 loses the set-user-id bit, and 0750 has nothing to lose.
  for (auto [before, after] : {std::pair{0750, 0750}, std::pair{0777, 0755}, std::pair{0775, 0755},
                               std::pair{04755, 0755}}) {
    SCOPED_TRACE(before);
    write_file(program_, old_bytes_);
    // Comes after the write, because Linux may clear set-id bits when a file is written, and
    // rewriting a file doesn't reset the mode the last round left.
    ASSERT_EQ(::chmod(program_.c_str(), static_cast<mode_t>(before)), 0);
    auto state = make();
    serve_release(new_bytes_, key_);
    run(state, "check");
    ASSERT_EQ(run(state, "install")["state"], "restarting");
    EXPECT_EQ(read_file(program_), new_bytes_);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    // The mask 07777 keeps the set-id and sticky bits in the comparison; 0777 would hide a set-id
    // bit that survived.
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(after));
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"rozuzover"});
  }
}

// Each row breaks one thing about a release and names the exact error. The shared loop then checks
// that the program, its folder and the restart list are untouched and that the release can be
// tried again.
TEST_F(UpdaterTest, RefusedDownloadsLeaveTheProgramUntouched) {
  TestKey stranger;
  auto tampered = new_bytes_;
  // Byte 100 lies in the padding after the 64-byte header and 17 bytes of text, so one 'x' becomes
  // 'X'. The file still looks like a program and has the same length, which leaves the signature
  // as the one thing that can fail.
  tampered[100] ^= 0x20;
  const std::string refused =
      "The update was refused: it isn't signed with Rozuzover's key. Nothing was installed.";
  struct Case {
    const char* name;
    std::function<void()> serve;
    std::string error;
    // Changes the options for rows that need other limits. It is empty by default, and the loop
    // tests for that before the call.
    std::function<void(UpdaterOptions&)> tune = {};
  };
  const Case cases[] = {
      {"another key", [&] { serve_release(new_bytes_, stranger); }, refused},
      {"tampered payload",
       [&] {
         // The signature is genuine but belongs to the unaltered bytes, while the server sends the
         // altered ones.
         serve_manifest("0.4.0", key_.manifest_signature(new_bytes_, "0.4.0"));
         server_.set(kDownload, Reply{200, std::string(tampered.begin(), tampered.end())});
       },
       refused},
      {"not base64",
       [&] {
         serve_manifest("0.4.0", "%%%");
         server_.set(kDownload, Reply{200, std::string(new_bytes_.begin(), new_bytes_.end())});
       },
       refused},
      {"signed for another version", [&] { serve_release(new_bytes_, key_, "0.3.9"); },
       "The update was refused: it was signed for 0.3.9, not the 0.4.0 it claims to be. Nothing "
       "was installed."},
      {"no version in the signature",
       [&] {
         // Correctly signed, but the trusted comment has just a timestamp and no version field.
         serve_manifest("0.4.0",
                        base64_encode(bytes_of(key_.signature_file(new_bytes_, "timestamp:1"))));
         server_.set(kDownload, Reply{200, std::string(new_bytes_.begin(), new_bytes_.end())});
       },
       "The update was refused: its signature doesn't say which version it is. Nothing was "
       "installed."},
      {"not a program", [&] { serve_release(bytes_of("#!/bin/sh\nrm -rf ~\n"), key_); },
       "The update isn't in the format this installation takes: reinstall Rozuzover from "
       "downloads.example."},
      {"cut short",
       [&] {
         serve_release(new_bytes_, key_);
         Reply cut{200, std::string(new_bytes_.begin(), new_bytes_.end())};
         // The headers promise 20081 bytes and the connection closes after 5000, so this counts as
         // a network failure and not as a bad signature.
         cut.cut_after = 5000;
         server_.set(kDownload, cut);
       },
       "downloads.example can't be reached right now: Rozuzover looks again later."},
      {"download missing",
       [&] {
         serve_release(new_bytes_, key_);
         server_.set(kDownload, Reply{404, "gone", "text/plain"});
       },
       "downloads.example can't be reached right now: Rozuzover looks again later."},
      {"larger than the limit", [&] { serve_release(new_bytes_, key_); },
       "the reply from 127.0.0.1 is larger than 1000 bytes",
       [](UpdaterOptions& o) { o.max_download_bytes = 1000; }},
      {"past the overall limit while data still trickles in",
       [&] {
         serve_release(new_bytes_, key_);
         Reply held{200, std::string(new_bytes_.begin(), new_bytes_.end())};
         held.hold_after = 0;
         held.stall = true;
         server_.set(kDownload, held);
       },
       "downloads.example can't be reached right now: Rozuzover looks again later.",
       // The stall limit far past the overall one, so that a loaded
       // machine cannot let it fire first.
       [](UpdaterOptions& o) {
         o.download_limit = 1s;
         o.stall_limit = 30s;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto o = options();
    if (c.tune) c.tune(o);
    auto state = make(o);
    // The check succeeds in all these rows, even with "%%%" as the signature: signature, size and
    // format are judged during the install.
    ASSERT_EQ(run(state, "check")["state"], "available");
    clear_events();
    EXPECT_EQ(run(state, "install"), Json({{"error", c.error}}));
    // Asks again because the install's answer carries just the error; the status record shows what
    // the state kept.
    auto after = run(state, "status");
    EXPECT_EQ(after["state"], "failed");
    EXPECT_EQ(after["error"], c.error);
    EXPECT_TRUE(after["progress"].is_null());
    EXPECT_EQ(after["version"], "0.4.0");  // the pending release stays
    EXPECT_FALSE(state->busy());
    EXPECT_EQ(states().back(), "failed");
    EXPECT_EQ(read_file(program_), old_bytes_);
    EXPECT_EQ(files_in_dir(), std::vector<std::string>{"rozuzover"});
    EXPECT_TRUE(restarts_.empty());

    // The release is still pending, so a second install starts at once.
    clear_events();
    // The server still sends the same bad release, so the result is ignored and just the first
    // published state counts.
    run(state, "install");
    EXPECT_EQ(states().front(), "downloading");
  }
}

TEST_F(UpdaterTest, StalledDownloadFailsWithTheStallText) {
  auto o = options();
  // Short, to keep the test quick. The expected text says 2 minutes whatever limit is set here.
  o.stall_limit = 1s;
  auto state = make(o);
  serve_release(new_bytes_, key_);
  Reply stalled{200, std::string(new_bytes_.begin(), new_bytes_.end())};
  stalled.hold_after = 0;  // curl averages speed over seconds: send nothing
  stalled.stall = true;
  server_.set(kDownload, stalled);
  run(state, "check");
  auto r = run(state, "install");
  EXPECT_EQ(r["error"],
            "downloads.example sent nothing for 2 minutes, so the download stopped. Nothing was "
            "installed. "
            "Press Check now to try again.");
  EXPECT_TRUE(run(state, "status")["progress"].is_null());
  EXPECT_EQ(read_file(program_), old_bytes_);
  EXPECT_FALSE(state->busy());
}

// Holds a download halfway to look at the state in the middle of an install. The second install is
// refused, and a check answers with the current record without asking the server.
TEST_F(UpdaterTest, AnInstallIsExclusiveAndChecksWaitForIt) {
  auto state = make();
  serve_release(new_bytes_, key_);
  Reply held{200, std::string(new_bytes_.begin(), new_bytes_.end())};
  held.hold_after = 1000;
  server_.set(kDownload, held);
  run(state, "check");

  // Runs in the background, since run() would block this thread until the held download ended.
  auto first = spawn(rt_.executor(), state->run_action("install"));
  // Without this wait the next lines could run before the download has begun and see another
  // state.
  ASSERT_TRUE(server_.wait_held());
  EXPECT_TRUE(state->busy());
  EXPECT_EQ(run(state, "install"), Json::parse(R"({"error":"The update is being installed."})"));
  int manifests = server_.requests(kManifest);
  auto during = run(state, "check");
  EXPECT_EQ(during["state"], "downloading");
  // The count hasn't moved, so the check during the install sent no manifest request.
  EXPECT_EQ(server_.requests(kManifest), manifests);

  server_.release();
  auto done = block_on(rt_, first.join());
  ASSERT_TRUE(done);
  EXPECT_EQ((*done)["state"], "restarting");
  EXPECT_EQ(read_file(program_), new_bytes_);
}

TEST_F(UpdaterTest, ABuildFolderCopyChecksButNeverInstalls) {
  // A CMakeCache.txt beside the program is what marks the copy as a build folder.
  write_file(dir_ / "CMakeCache.txt", bytes_of("# build tree"));
  auto state = make();
  const std::string why =
      "This Rozuzover wasn't installed by its installer (a build folder): it doesn't update "
      "itself.";
  auto first = run(state, "status");
  EXPECT_EQ(first["installable"], false);
  EXPECT_EQ(first["why"], why);

  serve_release(new_bytes_, key_);
  EXPECT_EQ(run(state, "check")["state"], "available");
  clear_events();
  EXPECT_EQ(run(state, "install"), Json({{"error", why}}));
  // The refusal comes before any work: no state is published and the download address isn't
  // requested.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(server_.requests(kDownload), 0);
  EXPECT_EQ(read_file(program_), old_bytes_);

  // `why` follows the program file's situation at each status.
  fs::remove(dir_ / "CMakeCache.txt");
  EXPECT_TRUE(run(state, "status")["why"].is_null());
}

// Replacing a file by renaming needs write permission on its folder, so the folder is made
// read-only while the program file keeps its own mode.
TEST_F(UpdaterTest, AProgramFileTheUserCannotWriteIsNotUpdated) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  fs::permissions(dir_, fs::perms(0555));
  auto why = run(make(), "status")["why"];
  // Restored before the assertions, because a failing ASSERT leaves the test here and TearDown
  // must still be able to delete the folder.
  fs::permissions(dir_, fs::perms(0755));
  ASSERT_TRUE(why.is_string());
  EXPECT_NE(why.get<std::string>().find("can't replace its own program file"), std::string::npos);
}

TEST_F(UpdaterTest, PeriodicTaskChecksOnceAfterStartThenWaitsADay) {
  // The running version itself, so the check ends in "current" and the signature "s" is never
  // looked at.
  serve_manifest("0.3.3", "s");
  auto o = options();
  o.now_ms = nullptr;  // the task compares with the real clock
  auto state = make(o);
  // The first delay is 10 ms and the task then wakes each 30 ms, in place of the much longer times
  // of normal use.
  auto task = spawn(rt_.executor(), update_check_task(state, 10ms, 30ms));
  // Polls for at most 200 times 10 ms, about 2 seconds, so a slow machine gets time while a fast
  // one moves on at once.
  for (int i = 0; i < 200 && server_.requests(kManifest) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // about ten more wakes
  task.abort();
  // Still one request after those wakes: waking isn't enough, the last check must also be old
  // enough.
  EXPECT_EQ(server_.requests(kManifest), 1);
  EXPECT_EQ(states(), (std::vector<std::string>{"checking", "current"}));

  // A build-folder copy never checks by itself.
  write_file(dir_ / "CMakeCache.txt", bytes_of("#"));
  // A new state has no earlier check to wait for, so a normal copy would ask the server within
  // these 200 ms. The count staying at 1 is therefore due to the build folder.
  auto idle = spawn(rt_.executor(), update_check_task(make(o), 10ms, 30ms));
  std::this_thread::sleep_for(200ms);
  idle.abort();
  EXPECT_EQ(server_.requests(kManifest), 1);
}

}  // namespace
}  // namespace rz::update
