// The run history's bound on what a row keeps, a history write that fails
// (no id is handed on for a row that is not there), and a read's row
// written after its answer.
#include "core/records/history.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "base/lang.h"
#include "base/text.h"
#include "core/entry/boot.h"
#include "core/records/app_state.h"
#include "core/runtime/store.h"
#include "core/tests/core_fixture.h"

namespace rz {
namespace {

using testing::CoreFixture;

TEST(HistoryText, KeepsAtMostTheBoundCutBetweenCharactersAndSaysWhatWasLeftOut) {
  set_ui_lang(Lang::en);
  const std::size_t bound = kHistoryTextBytes;
  struct Case {
    const char* name;
    std::string text;
    std::size_t kept;  // bytes of the text before the note; all of it when it fits
  };
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";  // 4 bytes
  const std::vector<Case> cases{
      {"short", "SELECT 1", 8},
      {"exactly the bound", std::string(bound, 'a'), bound},
      {"one byte over", std::string(bound + 1, 'a'), bound},
      {"a 3-byte character across the bound", std::string(bound - 1, 'a') + euro + "tail",
       bound - 1},
      {"a 4-byte character across the bound", std::string(bound - 2, 'a') + face + "tail",
       bound - 2},
      {"a 4-byte character ending at the bound", std::string(bound - 4, 'a') + face + "tail",
       bound},
      {"8 MiB", std::string(8 << 20, 'x'), bound},
  };
  for (const auto& c : cases) {
    const std::string kept = history_text(c.text);
    if (c.text.size() <= bound) {
      EXPECT_EQ(kept, c.text) << c.name;
      continue;
    }
    ASSERT_GE(kept.size(), c.kept) << c.name;
    EXPECT_EQ(kept.substr(0, c.kept), c.text.substr(0, c.kept)) << c.name;
    EXPECT_TRUE(is_valid_utf8(kept)) << c.name;
    const std::string note = kept.substr(c.kept);
    EXPECT_EQ(note, "\n… (the history keeps the first " + std::to_string(c.kept) + " bytes; " +
                        std::to_string(c.text.size() - c.kept) + " more bytes were left out)")
        << c.name;
  }
  set_ui_lang(Lang::zh);
}

class HistoryRows : public CoreFixture {
 protected:
  Json newest() {
    auto listed = history_list(core, Ctx{}, std::nullopt, 1);
    EXPECT_TRUE(listed);
    return listed && !listed->empty() ? (*listed)[0] : Json();
  }
};

TEST_F(HistoryRows, ALongStatementAndErrorAreStoredOnlyUpToTheBound) {
  HistoryInput in;
  in.conn_id = "c1";
  in.statement = "SELECT " + std::string(3 << 20, 'x');
  in.result = "error";
  in.kind = "read";
  in.reason = "near '" + std::string(1 << 20, 'y') + "'";
  const std::string id = record_history(core, Ctx{}, ToolCaller{}, in);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(history_id_json(id), Json(id));
  const Json row = newest();
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["statement"], history_text(in.statement));
  EXPECT_EQ(row["error"], history_text(*in.reason));
  EXPECT_LT(row["statement"].get<std::string>().size(), kHistoryTextBytes + 200);
  // The store does not grow by the statement's size.
  EXPECT_LT(std::filesystem::file_size(core->store->path()), std::uintmax_t{1} << 20);
}

TEST_F(HistoryRows, AFullStoreIsLoggedAndGivesNoId) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  spdlog::default_logger()->sinks().push_back(sink);
  HistoryInput in;
  in.conn_id = "c-full";
  in.statement = std::string(60 << 10, 'z');
  in.result = "ok";
  in.kind = "read";
  // The store may not grow by a page: the insert fails as on a full disk.
  std::int64_t pages = 0;
  ASSERT_TRUE(core->store->exec("PRAGMA page_count", {}, [&](const SqlRow& r) -> Result<void> {
    pages = r.integer(0).value_or(0);
    return {};
  }));
  ASSERT_GT(pages, 0);
  ASSERT_TRUE(core->store->exec("PRAGMA max_page_count = " + std::to_string(pages)));
  const std::string id = record_history(core, Ctx{}, ToolCaller{}, in);
  EXPECT_EQ(id, "");
  EXPECT_TRUE(history_id_json(id).is_null());
  EXPECT_NE(newest()["connId"], "c-full");
  spdlog::default_logger()->sinks().pop_back();
  bool logged = false;
  for (const auto& line : sink->last_formatted()) {
    if (line.find("c-full was not written to the history") != std::string::npos) logged = true;
    // The statement itself never reaches the log.
    EXPECT_EQ(line.find("zzzz"), std::string::npos) << line;
  }
  EXPECT_TRUE(logged);

  // Room again: the next run is recorded as before.
  ASSERT_TRUE(core->store->exec("PRAGMA max_page_count = 1073741823"));
  EXPECT_FALSE(record_history(core, Ctx{}, ToolCaller{}, in).empty());
  EXPECT_EQ(newest()["connId"], "c-full");
}

// A write's row stands before the write goes out, not ok and saying its
// outcome is not known yet; its answer settles that same row.
TEST_F(HistoryRows, AWritesRowStandsBeforeItsOutcomeAndIsSettledInPlace) {
  set_ui_lang(Lang::en);
  HistoryInput in;
  in.conn_id = "c-w";
  in.statement = "UPDATE t SET v = 1";
  in.kind = "write";
  const std::string id = record_pending_history(core, Ctx{}, ToolCaller{}, in);
  ASSERT_FALSE(id.empty());
  Json row = newest();
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["ok"], false);
  EXPECT_EQ(row["error"], "Its outcome is not known yet: the server has not answered");
  EXPECT_TRUE(row["rows"].is_null());

  in.result = "ok";
  in.rows = 3;
  in.elapsed_ms = 40;
  EXPECT_EQ(settle_history(core, Ctx{}, ToolCaller{}, id, in), id);
  auto listed = history_list(core, Ctx{}, std::nullopt, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u) << to_text(*listed);
  row = (*listed)[0];
  EXPECT_EQ(row["ok"], true);
  EXPECT_EQ(row["rows"], 3);
  EXPECT_TRUE(row["error"].is_null());
  set_ui_lang(Lang::zh);
}

// A read's row is written after its answer, but no reader misses it: the
// history's list writes what waits first, rows keep the times of their
// runs (a write recorded after the read lists before it), and the way out
// writes what is still waiting.
TEST_F(HistoryRows, AReadsRowWrittenAfterItsAnswerIsSeenByTheListAndSurvivesTheWayOut) {
  HistoryInput read;
  read.conn_id = "c-r";
  read.statement = "SELECT 1";
  read.result = "ok";
  read.kind = "read";
  read.rows = 1;
  const std::string read_id = record_history_after_answer(core, Ctx{}, ToolCaller{}, read);
  ASSERT_FALSE(read_id.empty());
  HistoryInput write;
  write.conn_id = "c-w";
  write.statement = "UPDATE t SET v = 1";
  write.kind = "write";
  const std::string write_id = record_pending_history(core, Ctx{}, ToolCaller{}, write);
  auto listed = history_list(core, Ctx{}, std::nullopt, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u) << to_text(*listed);
  EXPECT_EQ((*listed)[0]["id"], write_id);
  EXPECT_EQ((*listed)[1]["id"], read_id);
  EXPECT_EQ((*listed)[1]["rows"], 1);
  EXPECT_EQ((*listed)[1]["ok"], true);

  // Answered just before the way out, read from the file after it.
  for (int i = 0; i < 20; ++i) {
    read.conn_id = "c-last-" + std::to_string(i);
    ASSERT_FALSE(record_history_after_answer(core, Ctx{}, ToolCaller{}, read).empty());
  }
  ASSERT_TRUE(end_core_work(*core, std::chrono::seconds(10)));
  // With the gate closed a row is written at once.
  read.conn_id = "c-after";
  ASSERT_FALSE(record_history_after_answer(core, Ctx{}, ToolCaller{}, read).empty());
  std::int64_t rows = 0;
  ASSERT_TRUE(
      core->store->exec("SELECT COUNT(*) FROM history WHERE conn_id LIKE 'c-last-%' OR "
                        "conn_id = 'c-after'",
                        {}, [&](const SqlRow& r) -> Result<void> {
                          rows = r.integer(0).value_or(0);
                          return {};
                        }));
  EXPECT_EQ(rows, 21);
}

}  // namespace
}  // namespace rz
