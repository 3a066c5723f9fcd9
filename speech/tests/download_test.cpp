// Installing a model set: the verification cache and the download's files
// as tables, and downloads from the models peer with its faults.
#include "speech/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>
#include <thread>

#include "base/text.h"
#include "speech/http_fetch.h"
#include "speech/speech_service.h"
#include "speech/tests/models_peer.h"

namespace rz::speech {
namespace {

namespace fs = std::filesystem;
using testing::make_test_set;
using testing::read_file;
using testing::write_file;

// A store over the test set in `models`, fetching from the peer.
void fill_store(ModelStore& store, const fs::path& models, const Manifest& m,
                const std::string& base) {
  store.models_folder = models;
  store.manifest = m;
  store.base_url = base;
  store.fetch = http_fetch;
  // With no answer about free space the download goes ahead, so the space check matters only in
  // tests that replace this hook.
  store.free_space = [](const fs::path&) { return std::nullopt; };
}

// Runs a download without either callback and folds the outcome into one string, so that success
// and each error text can be compared with a single EXPECT_EQ.
std::string download_text(ModelStore& store, const StopToken& token) {
  auto r = download_model_set(store, nullptr, token, nullptr);
  return r ? "ok" : r.error().text();
}

TEST(VerificationCache, MatchesOnlyTheRecordedFiles) {
  rz::testing::TempDir dir("rz-verified");
  // The digests here are "-", which no contents could match. A positive answer below therefore
  // comes from the record's paths, sizes and modification times and not from hashing.
  auto m = *parse_manifest(R"({"set":"s1","created":"c","size":2,"packed":0,"licenses":[],"files":[
      {"path":"a/x.bin","size":1,"sha256":"-","parts":[]},{"path":"y.bin","size":1,"sha256":"-","parts":[]}]})");
  auto folder = dir.path() / "s1";
  write_file(folder / "a" / "x.bin", "1");
  write_file(folder / "y.bin", "2");
  EXPECT_FALSE(verified_matches(folder, m));  // no record yet
  std::error_code ec;
  // The times are read after both files are written. Writing a file again after this point would
  // make the record stale.
  Verified v{"s1",
             {{"a/x.bin", 1, mtime_ns(folder / "a/x.bin", ec)},
              {"y.bin", 1, mtime_ns(folder / "y.bin", ec)}}};
  auto record = write_verified(v);
  // 28 characters reach up to and including the space after "files":, which fixes the layout of
  // the head without spelling out the entries and their changing times.
  EXPECT_EQ(record.substr(0, 28), "{\n  \"set\": \"s1\",\n  \"files\": ");
  EXPECT_EQ(write_verified({"s", {}}), "{\n  \"set\": \"s\",\n  \"files\": []\n}");
  auto reordered = v;
  // The same two entries in the other order must not match, so the record has to follow the order
  // of the manifest's files.
  std::swap(reordered.files[0], reordered.files[1]);
  auto other_set = v;
  other_set.set = "s0";
  auto m_text = write_verified(v);
  struct Case {
    std::string name, text;
    bool want;
  };
  auto with_key = m_text;
  // Position 1 is just behind the opening brace. A key the reader does not know is passed over and
  // the record still counts.
  with_key.insert(1, "\"later\": [1],");
  auto fraction = m_text;
  // The searched text is 12 characters long, so the replacement hits the first digit of the first
  // time. A time starting with 1 and then 7 would become 1.57 and so on, which is no longer a
  // whole number and spoils the record.
  fraction.replace(fraction.find("\"mtime_ns\": ") + 12, 1, "1.5");
  for (const auto& c :
       {Case{"the record", m_text, true}, Case{"another order", write_verified(reordered), false},
        Case{"another set", write_verified(other_set), false},
        Case{"an unknown key", with_key, true}, Case{"a fractional time", fraction, false},
        Case{"not JSON", "{", false}}) {
    // The record lies in the set folder itself, yet it is not listed in the manifest and does not
    // disturb the match.
    write_file(folder / "verified.json", c.text);
    EXPECT_EQ(verified_matches(folder, m), c.want) << c.name;
  }
  // The loop ended with a broken record, so the good one is put back first. After that the
  // unlisted extra file is the only difference, and it is ignored.
  write_file(folder / "verified.json", m_text);
  write_file(folder / "extra.bin", "not listed");
  EXPECT_TRUE(verified_matches(folder, m));
  // A new modification time, same contents.
  struct utimbuf t {
    1000, 1000
  };
  ::utime((folder / "y.bin").c_str(), &t);
  // Size and contents of y.bin are as recorded. The time alone, now 1000 seconds after the epoch,
  // is enough to void the record.
  EXPECT_FALSE(verified_matches(folder, m));
}

TEST(DownloadFiles, StateProgressAndAtomicWrites) {
  rz::testing::TempDir dir("rz-dlfiles");
  Manifest m;
  m.set = "s1";
  struct Case {
    std::string name, text;
    PartialState want;
  };
  // A missing list reads as empty, but a state for another set, one with a repeated key or one
  // that is not JSON is dropped as a whole. The result then still carries the manifest's set name.
  // In the "twice" case a reader that let the last key win would return "a" as done.
  for (const auto& c :
       {Case{"whole", R"({"set":"s1","done":["a"],"reused":["f"]})", {"s1", {"a"}, {"f"}}},
        Case{"no reused", R"({"set":"s1","done":["a"]})", {"s1", {"a"}, {}}},
        Case{"no done", R"({"set":"s1","reused":[]})", {"s1", {}, {}}},
        Case{"other set", R"({"set":"s0","done":["a"]})", {"s1", {}, {}}},
        Case{"twice", R"({"set":"s1","done":[],"done":["a"]})", {"s1", {}, {}}},
        Case{"not JSON", "{", {"s1", {}, {}}}}) {
    write_file(dir.path() / "state.json", c.text);
    auto s = load_partial_state(dir.path() / "state.json", m);
    EXPECT_EQ(s.set, c.want.set) << c.name;
    EXPECT_EQ(s.done, c.want.done) << c.name;
    EXPECT_EQ(s.reused, c.want.reused) << c.name;
  }
  // An empty reused list is written out and not left off, although the reader would accept its
  // absence.
  EXPECT_EQ(write_partial_state({"s1", {"a"}, {}}), R"({"set":"s1","done":["a"],"reused":[]})");
  EXPECT_EQ(write_progress({"s1", 5, 9, 42}), R"({"set":"s1","done":5,"total":9,"pid":42})");
  // All four keys are needed, each just once: without the pid, or with done given twice, there is
  // no progress at all. Key order and extra keys do not matter.
  EXPECT_FALSE(read_progress(R"({"set":"s1","done":5,"total":9})"));
  EXPECT_FALSE(read_progress(R"({"set":"s1","done":5,"done":5,"total":9,"pid":1})"));
  EXPECT_TRUE(read_progress(R"({"pid":1,"x":0,"total":9,"done":5,"set":"s1"})"));

  // Only the last extension is replaced, by .tmp- and the process id, so .progress.json keeps its
  // leading dot. The temporary file stays in the folder of its target, and two processes writing
  // the same file use different names.
  for (auto [name, temp] : {std::pair{"state.json", "state.tmp-4242"},
                            {".progress.json", ".progress.tmp-4242"},
                            {"verified.json", "verified.tmp-4242"}})
    EXPECT_EQ(atomic_temp_path(dir.path() / name, 4242), dir.path() / temp);
  ASSERT_TRUE(write_atomically(dir.path() / "x.json", "new"));
  EXPECT_EQ(read_file(dir.path() / "x.json"), "new");
  // A successful write leaves no temporary file of this process behind.
  EXPECT_FALSE(fs::exists(atomic_temp_path(dir.path() / "x.json", ::getpid())));

  // One byte short is short. Figures are rounded to one decimal, so 1199999999 prints as the same
  // 1.2 GB as the amount needed.
  EXPECT_EQ(DownloadError::no_space(1200000000, 1199999999).text(),
            "this computer needs 1.2 GB free for the speech model and has 1.2 GB");
  // Units are decimal, and a unit is used as soon as the amount rounds to at least 0.1 of it.
  // 50000000 is 0.05 GB and prints as 0.1 GB, while one byte less drops to 50.0 MB. Likewise 60
  // gives 0.1 KB but 49 is given in bytes.
  EXPECT_EQ(gigabytes(2300000000), "2.3 GB");
  // Small amounts in a unit that shows them.
  for (auto [bytes, text] : {std::pair<std::uint64_t, const char*>{50000000, "0.1 GB"},
                             {49999999, "50.0 MB"},
                             {3000, "3.0 KB"},
                             {60, "0.1 KB"},
                             {49, "49 bytes"},
                             {0, "0 bytes"}})
    EXPECT_EQ(gigabytes(bytes), text) << bytes;
  EXPECT_EQ(DownloadError::no_space(3300, 0).text(),
            "this computer needs 3.3 KB free for the speech model and has 0 bytes");
}

// Each test gets its own peer, an empty models folder and the set t1 placed under the peer's root.
// Tests use peer->log() to see which parts were asked for and with which range, and peer->reset()
// to begin a new count without the earlier faults.
struct Download : ::testing::Test {
  std::unique_ptr<testing::ModelsPeer> peer;
  rz::testing::TempDir models{"rz-models"};
  testing::TestSet set;
  void SetUp() override {
    peer = testing::start_models_peer();
    // With parts of 128 KiB the 300 KiB file is cut into three (128, 128 and 44) and the other two
    // files have one each, five in all. Part names are file index and part index: 00-00.gz to
    // 00-02.gz, 01-00.gz and 02-00.gz.
    set = make_test_set(peer->root.path(), "t1",
                        {{"m/enc.bin", 300 * 1024}, {"m/tokens.txt", 5000}, {"vad.onnx", 20000}},
                        128 * 1024);
  }
  // Where a part of set t1 lies while it is being fetched. Tests plant files here to stand for an
  // interrupted run, or look here for what such a run left.
  fs::path partial(const std::string& name) {
    return models.path() / ".partial" / "t1" / "parts" / name;
  }
  std::string part_path(const std::string& name) { return "/t1/" + name; }
  // The compressed bytes of a part as the peer holds them, which is what lengths and ranges refer
  // to, not the unpacked size.
  std::string packed(const std::string& name) { return read_file(peer->root.path() / "t1" / name); }
};

TEST_F(Download, InstallsVerifiesAndThenFindsTheSetInstalled) {
  ModelStore store;
  fill_store(store, models.path(), set.manifest, peer->base());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  int published = 0;
  StopToken token;
  auto r = download_model_set(
      store, [&](std::uint64_t d, std::uint64_t t) { reports.emplace_back(d, t); }, token,
      [&] { ++published; });
  ASSERT_TRUE(r) << r.error().text();
  auto folder = models.path() / "t1";
  for (std::size_t i = 0; i < set.contents.size(); ++i) {
    // The order of set.contents is that of the manifest's files, so one index serves both.
    auto p = folder / manifest_relative(set.manifest.files[i].path);
    EXPECT_EQ(read_file(p), set.contents[i]) << p;
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0111, 0u) << "a model file is never made executable";
  }
  // The download has written the verification record itself, which is what lets the second run
  // below skip everything.
  EXPECT_TRUE(verified_matches(folder, set.manifest));
  // The lock file stays behind after a run. The progress file and the set's partial folder are
  // removed on success.
  EXPECT_TRUE(fs::exists(models.path() / ".lock"));
  EXPECT_FALSE(fs::exists(models.path() / ".progress.json"));
  EXPECT_FALSE(fs::exists(models.path() / ".partial" / "t1"));
  ASSERT_FALSE(reports.empty());
  // The first report comes with nothing done yet, and the last one has done equal to total. Both
  // count packed bytes, the amount that travels, and not the installed size.
  EXPECT_EQ(reports.front().first, 0u);
  EXPECT_EQ(reports.back().first, set.manifest.packed);
  EXPECT_EQ(reports.back().second, set.manifest.packed);
  EXPECT_EQ(peer->log().size(), 5u);  // 3 + 1 + 1 parts
  EXPECT_TRUE(std::holds_alternative<PhaseNone>(store.phase()));

  // Again: installed and verified; nothing is fetched.
  peer->reset();
  ASSERT_TRUE(download_model_set(store, nullptr, token, [&] { ++published; }));
  // The counter runs on from the first download, so 1 here means one call for the two runs
  // together.
  EXPECT_EQ(published, 1);
  EXPECT_TRUE(peer->log().empty());

  // A set folder whose file changed is checked in full, deleted and fetched again.
  write_file(folder / "vad.onnx", std::string(20000, 'x'));
  // The new contents have the old size, but writing them changed the modification time, so the
  // record no longer matches and the file's digest decides.
  ASSERT_TRUE(download_model_set(store, nullptr, token, nullptr));
  EXPECT_EQ(read_file(folder / "vad.onnx"), set.contents[2]);
  // All five parts are fetched, not just the one of the changed file. The log was empty before
  // this run, so none of them stems from the first download.
  EXPECT_EQ(peer->log().size(), 5u);
}

TEST_F(Download, ResumesAPartialPartWhetherOrNotTheRangeIsHonoured) {
  // Both rounds must ask for the rest of the part and end with the same file. They differ only in
  // whether the peer keeps to the range.
  for (bool honoured : {true, false}) {
    peer->reset();
    // The set installed by the previous round has to go, or the run would find it in place and
    // fetch nothing.
    fs::remove_all(models.path() / "t1");
    std::string whole = packed("00-01.gz");
    // Exactly the first 1000 bytes are planted, so the resumed request must start at offset 1000.
    // No state file goes with them: the length of the partial file alone sets the range.
    write_file(partial("00-01.gz"), whole.substr(0, 1000));
    if (!honoured) peer->fault(part_path("00-01.gz"), "ignore-range");
    ModelStore store;
    fill_store(store, models.path(), set.manifest, peer->base());
    StopToken token;
    ASSERT_EQ(download_text(store, token), "ok") << honoured;
    auto log = peer->log();
    auto it = std::find_if(log.begin(), log.end(),
                           [&](auto& e) { return e.first == part_path("00-01.gz"); });
    ASSERT_NE(it, log.end());
    EXPECT_EQ(it->second, "bytes=1000-");
    // When the range is ignored the reply begins at byte 0 again. Adding it behind the 1000 bytes
    // already there would ruin the part, so correct contents show that the file was begun anew.
    EXPECT_EQ(read_file(models.path() / "t1" / "m" / "enc.bin"), set.contents[0]);
  }
  // A partial file as long as its part is not fetched; a longer one is fetched anew.
  peer->reset();
  fs::remove_all(models.path() / "t1");
  write_file(partial("01-00.gz"), packed("01-00.gz"));
  // Five bytes too many cannot be a prefix of the part, so there is nothing to resume from.
  write_file(partial("02-00.gz"), packed("02-00.gz") + "extra");
  ModelStore store;
  fill_store(store, models.path(), set.manifest, peer->base());
  StopToken token;
  ASSERT_EQ(download_text(store, token), "ok");
  // An empty second member means a request without a range, that is, the whole part.
  std::vector<std::pair<std::string, std::string>> want_tail{{part_path("02-00.gz"), ""}};
  auto log = peer->log();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](auto& e) { return e.first == part_path("01-00.gz"); }),
            0);
  // The last request is for the last part in manifest order, and it asks for all of it.
  EXPECT_EQ(log.back(), want_tail.back());
}

TEST_F(Download, EachFaultOfTheServiceEndsAsItShould) {
  const std::string name = "01-00.gz";
  // The expected texts and ranges are built from the real packed length, since the compressed size
  // of the 5000 bytes is not fixed here.
  const auto packed_len = packed(name).size();
  struct Case {
    std::string fault;
    // How often the peer repeats the fault. With -1 it outlasts all the tries of a run, while with
    // 2 the third try gets good data.
    int times;
    std::string text;  // of the first run
    int fetches;       // of that part in the first run
    // Whether the part's file is still in the partial folder after the first run, ready to be
    // resumed.
    bool partial_kept;
  };
  // A broken connection leaves a good prefix, so half the part is kept and the run ends after one
  // fetch. Damaged data is worth nothing: it is deleted and fetched again, up to three fetches in
  // all, so two bad replies still end in "ok". A 404 or an overlong reply ends the run at the
  // first fetch and keeps nothing.
  const Case cases[] = {
      {"404", 1, "the speech model could not be downloaded: the download server answered 404", 1,
       false},
      {"short", 1,
       "the speech model could not be downloaded: the connection closed after " +
           std::to_string(packed_len / 2) + " of " + std::to_string(packed_len) + " bytes",
       1, true},
      // The transport's own words for a connection lost mid-body.
      {"close-early", 1, "the speech model could not be downloaded: *", 1, true},
      {"overlong", 1, "a part of the speech model (01-00.gz) kept arriving damaged", 1, false},
      {"corrupt", -1, "a part of the speech model (01-00.gz) kept arriving damaged", 3, false},
      {"corrupt", 2, "ok", 3, false},
  };
  for (const auto& c : cases) {
    peer->reset();
    // The whole models folder goes, not only the set, so that no lock, state or partial file
    // reaches the next case. The download creates the folder again.
    fs::remove_all(models.path());
    peer->fault(part_path(name), c.fault, c.times);
    ModelStore store;
    fill_store(store, models.path(), set.manifest, peer->base());
    StopToken token;
    auto text = download_text(store, token);
    // A trailing * marks an expected text of which only the beginning is fixed. The star itself is
    // cut off before comparing.
    if (c.text.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.text.substr(0, c.text.size() - 1))) << c.fault << ": " << text;
    } else {
      EXPECT_EQ(text, c.text) << c.fault;
    }
    // This form of file_size throws when the file is absent, so it is called only where a partial
    // file is expected.
    if (c.partial_kept) {
      EXPECT_EQ(fs::file_size(partial(name)), packed_len / 2) << c.fault;
    }
    auto log = peer->log();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [&](auto& e) { return e.first == part_path(name); }),
        c.fetches)
        << c.fault;
    EXPECT_EQ(fs::exists(partial(name)), c.partial_kept) << c.fault;
    // After a success the set is installed and there is nothing left to resume.
    if (c.text == "ok") continue;
    // The next run finishes, resuming what the failed one left.
    peer->reset();
    EXPECT_EQ(download_text(store, token), "ok") << c.fault;
    log = peer->log();
    if (c.partial_kept) {
      ASSERT_FALSE(log.empty());
      // The parts of the first file were finished by the failed run, so the very first request now
      // is for the rest of the interrupted part. If half of it is 40 bytes, the range is
      // "bytes=40-".
      EXPECT_EQ(log.front().second, "bytes=" + std::to_string(packed_len / 2) + "-") << c.fault;
    }
    EXPECT_TRUE(verified_matches(models.path() / "t1", set.manifest)) << c.fault;
  }
}

TEST_F(Download, StopsWhenCancelledAndKeepsWhatArrived) {
  // The fault sits on the first part, so the stop arrives in the middle of a transfer and not
  // between two parts.
  peer->fault(part_path("00-00.gz"), "slow");
  ModelStore store;
  fill_store(store, models.path(), set.manifest, peer->base());
  StopToken token;
  // The stop has to come from another thread, as the download below blocks this one until it ends.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(download_text(store, token), "the download was stopped");
  stopper.join();
  // The stop has to break into the running transfer. A download that looked at the token only
  // between parts could hold out until the slow part had arrived.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  auto kept = fs::file_size(partial("00-00.gz"));
  // More than nothing and less than the whole part: the bytes received before the stop stay on
  // disk for a later run to resume.
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, packed("00-00.gz").size());
  EXPECT_FALSE(fs::exists(models.path() / ".progress.json"));
  EXPECT_TRUE(std::holds_alternative<PhaseNone>(store.phase()));
}

TEST_F(Download, WaitsForAnotherProcessHoldingTheLock) {
  fs::create_directories(models.path());
  auto progress = models.path() / ".progress.json";
  // Figures that no real download of this set would report. Seeing 123 of 456 later proves that
  // they were read from this file.
  write_file(progress, write_progress({"t1", 123, 456, 99}));
  // A second process takes the lock of the models folder and keeps it.
  std::string script =
      "import fcntl,os,sys,time\nfd=os.open(sys.argv[1],os.O_RDWR|os.O_CREAT)\n"
      "fcntl.lockf(fd,fcntl.LOCK_EX)\nprint('locked',flush=True)\ntime.sleep(30)\n";
  ProcessSpec spec;
  // The lock must be held by another process. Record locks of this kind belong to a process, so a
  // second thread of the test would not be kept out by one taken here.
  spec.argv = {"/usr/bin/python3", "-c", script, (models.path() / ".lock").string()};
  spec.out = ChildStream::pipe;
  // Without this a test that ends early could leave the script sleeping with the lock held.
  spec.die_with_parent = true;
  auto holder = start_process(spec);
  ASSERT_TRUE(holder);
  char c;
  // The script prints its line only after it has the lock. Waiting for it rules out that the
  // download below gets there first.
  std::string line;
  while (::read(holder->out.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
  ASSERT_EQ(line, "locked");

  ModelStore store;
  fill_store(store, models.path(), set.manifest, peer->base());
  // Progress counts here because the lock is held. The same file is ignored further down, once the
  // lock is free.
  EXPECT_TRUE(read_lock_holder_progress(store));
  StopToken token;
  // Atomic because the download thread adds to it while this thread reads it.
  std::atomic<int> published{0};
  std::string result;
  std::thread run([&] {
    auto r = download_model_set(store, nullptr, token, [&] { ++published; });
    result = r ? "ok" : r.error().text();
  });
  // Long enough for the waiting download to look at the holder's progress more than once, which is
  // why at least two publications are expected below.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  auto phase = store.phase();
  ASSERT_TRUE(std::holds_alternative<PhaseDownloading>(phase));
  // While it waits, the store shows the other process's figures as its own phase, so the user sees
  // one download going on.
  EXPECT_EQ(std::get<PhaseDownloading>(phase).done, 123u);
  EXPECT_EQ(std::get<PhaseDownloading>(phase).total, 456u);
  EXPECT_GE(published.load(), 2);
  EXPECT_TRUE(peer->log().empty());
  auto asked = std::chrono::steady_clock::now();
  token.stop();
  run.join();
  // The waiter must notice the stop between its looks at the lock. A long uninterrupted sleep
  // there would fail this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(300));
  EXPECT_EQ(result, "the download was stopped");
  EXPECT_TRUE(fs::exists(progress));  // the holder's progress is left alone

  // Once the holder is gone its lock is free at the first attempt, and its
  // left-over progress file counts for nothing.
  ::kill(holder->pid, SIGKILL);
  ::waitpid(holder->pid, nullptr, 0);
  // The system releases a process's record locks when it ends, and the waitpid above makes sure
  // that has happened. The progress file still exists, but without a lock holder it is not
  // reported.
  EXPECT_FALSE(read_lock_holder_progress(store));
  // The first token has been stopped and would end the new run at once.
  StopToken again;
  EXPECT_EQ(download_text(store, again), "ok");
}

TEST_F(Download, ChecksFreeSpaceBeforeFetching) {
  ModelStore store;
  fill_store(store, models.path(), set.manifest, peer->base());
  // The need is the installed size plus a tenth, in whole numbers: 3000 bytes ask for 3300. The
  // tests below try one byte less, which is refused, and exactly this much, which is enough.
  const std::uint64_t needed = set.manifest.size + set.manifest.size / 10;
  std::optional<std::uint64_t> free = needed - 1;
  // The hook reads the variable by reference, so assigning to it later changes the answer for the
  // second run.
  store.free_space = [&](const fs::path&) { return free; };
  StopToken token;
  EXPECT_EQ(download_text(store, token), DownloadError::no_space(needed, needed - 1).text());
  EXPECT_TRUE(peer->log().empty());
  free = needed;
  EXPECT_EQ(download_text(store, token), "ok");
  // The real query answers for a folder that does not exist yet.
  EXPECT_TRUE(speech::free_space(models.path() / "not" / "yet"));
  // An answer needs some existing folder along the path. An empty path, or a relative one whose
  // first folder does not exist, has none and gives no value.
  EXPECT_EQ(speech::free_space(""), std::nullopt);
  EXPECT_EQ(speech::free_space("no-such-folder-here/below"), std::nullopt);
}

TEST_F(Download, RefusesToStartOnAFullDisk) {
  // A small tmpfs, too small for the test set.
  rz::testing::TempDir mount_point("rz-speech-tmpfs");
  std::string cmd =
      "mount -t tmpfs -o size=256k tmpfs '" + mount_point.path().string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0)
    RZ_MISSING_PEER("a small tmpfs could not be mounted (root is needed)");
  // Declared after mount_point, so it is destroyed first: the tmpfs is unmounted before the
  // temporary folder under it is removed. It also runs when an assertion leaves the test early.
  struct Unmount {
    fs::path p;
    ~Unmount() { std::system(("umount '" + p.string() + "'").c_str()); }
  } unmount{mount_point.path()};
  ModelStore store;
  // The models folder itself does not exist on the new mount, so the query has to answer from the
  // folder above it.
  fill_store(store, mount_point.path() / "speech", set.manifest, peer->base());
  store.free_space = speech::free_space;
  // Asked before the run, so that the refusal can be compared with the figure that the download
  // will see.
  auto avail = speech::free_space(store.models_folder);
  ASSERT_TRUE(avail);
  StopToken token;
  const std::uint64_t needed = set.manifest.size + set.manifest.size / 10;
  EXPECT_EQ(download_text(store, token), DownloadError::no_space(needed, *avail).text());
  EXPECT_TRUE(peer->log().empty());
}

TEST_F(Download, TakesIdenticalFilesFromAnotherInstalledSet) {
  // The same files as an installed older set, at other paths.
  ModelStore older;
  // The first two files have the sizes of those in t1 but other names. They are recognised as the
  // same by their contents, not by their paths.
  auto old_set = make_test_set(peer->root.path(), "t0",
                               {{"old/enc.bin", 300 * 1024}, {"old/tokens.txt", 5000}}, 128 * 1024);
  fill_store(older, models.path(), old_set.manifest, peer->base());
  StopToken token;
  ASSERT_EQ(download_text(older, token), "ok");
  peer->reset();
  ModelStore store;
  fill_store(store, models.path(), set.manifest, peer->base());
  // Files are only taken from sets listed here. The download goes by their manifests to find files
  // it can use again.
  store.others.push_back(old_set.manifest);
  ASSERT_EQ(download_text(store, token), "ok");
  auto log = peer->log();
  // The first two files came from the older set; only the last was fetched.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, part_path("02-00.gz"));
  // Two links mean that the file was linked and not copied: both sets share one file on disk, and
  // a change made in place would show in both.
  EXPECT_EQ(fs::hard_link_count(models.path() / "t1" / "m" / "enc.bin"), 2u);
  EXPECT_TRUE(verified_matches(models.path() / "t1", set.manifest));
}

TEST_F(Download, AFileThatFailsItsCheckIsFetchedAgainAlone) {
  // The parts are right but the file's own digest is not: the file goes,
  // its parts leave the state, and the run names the file.
  auto wrong = set.manifest;
  // Only the digest of the whole file is spoiled. Its part still passes its own checks, so the
  // mismatch shows up after unpacking.
  wrong.files[1].sha256 = testing::sha256_hex("not the file");
  ModelStore store;
  fill_store(store, models.path(), wrong, peer->base());
  StopToken token;
  EXPECT_EQ(download_text(store, token),
            "the speech model file m/tokens.txt did not match its checksum");
  auto state = load_partial_state(models.path() / ".partial" / "t1" / "state.json", wrong);
  // 01-00.gz is missing, so the next run will fetch it again. 02-00.gz is there although it comes
  // later: the bad file did not cost the parts of the others.
  EXPECT_EQ(state.done, (std::vector<std::string>{"00-00.gz", "00-01.gz", "00-02.gz", "02-00.gz"}));
  EXPECT_FALSE(fs::exists(models.path() / ".partial" / "t1" / "files" / "m" / "tokens.txt"));
  // With the right manifest the next run fetches only that file's part.
  peer->reset();
  ModelStore right;
  // The state is tied to the set's name, which is t1 in both manifests, so the four finished parts
  // are accepted here.
  fill_store(right, models.path(), set.manifest, peer->base());
  EXPECT_EQ(download_text(right, token), "ok");
  auto log = peer->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, part_path("01-00.gz"));
}

TEST_F(Download, AnUnverifiedSetIsHashedBeforeItsFilesAreTaken) {
  ModelStore older;
  auto old_set = make_test_set(peer->root.path(), "t0",
                               {{"old/enc.bin", 300 * 1024}, {"old/tokens.txt", 5000}}, 128 * 1024);
  fill_store(older, models.path(), old_set.manifest, peer->base());
  StopToken token;
  ASSERT_EQ(download_text(older, token), "ok");
  // The older set loses its record, and one of its files changes (same size).
  fs::remove(models.path() / "t0" / "verified.json");
  auto tokens = models.path() / "t0" / "old" / "tokens.txt";
  fs::remove(tokens);
  // Still 5000 bytes, so a comparison of sizes would take this file for the right one. Only its
  // digest gives it away.
  write_file(tokens, std::string(5000, 'x'));
  peer->reset();
  ModelStore store;
  fill_store(store, models.path(), set.manifest, peer->base());
  store.others.push_back(old_set.manifest);
  ASSERT_EQ(download_text(store, token), "ok");
  auto log = peer->log();
  ASSERT_EQ(log.size(), 2u);  // the changed file's part and the third file's
  EXPECT_EQ(log[0].first, part_path("01-00.gz"));
  // The new set holds the right contents, not the x's. The unchanged enc.bin was still taken over,
  // as no part of it is in the log.
  EXPECT_EQ(read_file(models.path() / "t1" / "m" / "tokens.txt"), set.contents[1]);
}

TEST(ProgressReports, AtMostTwoASecondUnlessForced) {
  rz::testing::TempDir dir("rz-progress");
  ModelStore store;
  store.models_folder = dir.path();
  store.manifest.set = "s1";
  std::vector<std::uint64_t> seen;
  ProgressReporter r(
      store, [&](std::uint64_t d, std::uint64_t) { seen.push_back(d); }, 100);
  r.report(1, false);  // the first goes out: the last report is set 500 ms back
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 100 ms after the first report and not forced, so it is dropped and not saved up for later.
  r.report(2, false);
  // Forced, so it goes out although the half second is not over. The list is then 1 and 3, without
  // 2.
  r.report(3, true);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 3}));
  // A report reaches three places: the callback, the progress file that other processes read, and
  // the store's phase. All of them must hold the last one sent.
  auto p = read_progress(read_file(dir.path() / ".progress.json"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->done, 3u);
  EXPECT_EQ(p->total, 100u);
  EXPECT_EQ(p->pid, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(std::holds_alternative<PhaseDownloading>(store.phase()));
  EXPECT_EQ(std::get<PhaseDownloading>(store.phase()).done, 3u);
}

}  // namespace
}  // namespace rz::speech

namespace rz::speech {
namespace {

TEST_F(Download, RefusesASetWithoutRealChecksumsBeforeFetchingAnything) {
  const std::string zero(64, '0');
  struct Case {
    const char* name;
    std::function<void(Manifest&)> spoil;
    // The name the refusal must give: the file's path when the file's own digest is bad, the
    // part's name when either digest of a part is.
    const char* what;
  } cases[] = {
      {"file digest zero", [&](Manifest& m) { m.files[1].sha256 = zero; }, "m/tokens.txt"},
      {"part digest zero", [&](Manifest& m) { m.files[0].parts[2].sha256 = zero; }, "00-02.gz"},
      {"packed digest zero", [&](Manifest& m) { m.files[2].parts[0].packed_sha256 = zero; },
       "02-00.gz"},
      {"not a digest", [&](Manifest& m) { m.files[0].sha256 = "-"; }, "m/enc.bin"},
      {"upper case", [&](Manifest& m) { m.files[0].sha256 = to_ascii_upper(m.files[0].sha256); },
       "m/enc.bin"},
  };
  for (const auto& c : cases) {
    peer->reset();
    rz::testing::TempDir fresh("rz-models-unverifiable");
    // A copy for each case, so that one spoiled digest does not carry over into the next.
    Manifest m = set.manifest;
    c.spoil(m);
    ModelStore store;
    // The models folder is one level below the temporary one and does not exist yet. The check at
    // the end of the loop can then show that a refusal creates nothing, not even a lock file.
    fill_store(store, fresh.path() / "models", m, peer->base());
    StopToken token;
    EXPECT_EQ(download_text(store, token),
              std::string("the speech model set t1 cannot be verified: its manifest carries no "
                          "checksum for ") +
                  c.what)
        << c.name;
    EXPECT_TRUE(peer->log().empty()) << c.name;
    EXPECT_FALSE(fs::exists(fresh.path() / "models")) << c.name;
  }
  // The sets the program carries are refused the same way while their
  // digests are not filled in, so no download of them can begin.
  for (auto text : {builtin_manifest_text(), builtin_previous_manifest_text()}) {
    auto m = parse_manifest(text);
    ASSERT_TRUE(m);
    // A built-in manifest whose digests are all filled in could really be downloaded, so there is
    // no refusal to test for it.
    if (!first_unverifiable(*m)) continue;
    ModelStore store;
    fill_store(store, models.path(), *m, peer->base());
    StopToken token;
    // Only the fixed words are looked for, since the set and the file named differ between the two
    // manifests.
    EXPECT_TRUE(download_text(store, token).find("cannot be verified") != std::string::npos);
  }
  EXPECT_TRUE(peer->log().empty());
}

TEST_F(Download, AnUnfinishedDownloadCountsOnlyWhatIsLeft) {
  ModelStore store;
  fill_store(store, models.path(), set.manifest, peer->base());
  EXPECT_EQ(bytes_to_fetch(store), set.manifest.packed);
  // The fault is on the last part, so the other four are finished and recorded when the run fails.
  peer->fault(part_path("02-00.gz"), "404");
  StopToken token;
  ASSERT_NE(download_text(store, token), "ok");
  // A later start (another process after this one was ended) shows what the
  // resumed download still fetches.
  ModelStore later;
  fill_store(later, models.path(), set.manifest, peer->base());
  // The second store has run nothing itself. It learns from the files on disk that four parts are
  // done, which leaves the packed size of the single part of vad.onnx.
  EXPECT_EQ(bytes_to_fetch(later), set.manifest.files[2].parts[0].packed);
}

}  // namespace
}  // namespace rz::speech
