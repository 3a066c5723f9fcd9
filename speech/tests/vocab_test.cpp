// The vocabulary file on this computer: reading, atomic saving, recording
// learned pairs (reversal, case, the cap) and the merge into one
// dictation's terms.
#include "speech/vocab.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "speech/tests/models_peer.h"
#include "tests/support/temp_dir.h"

namespace rz::speech {
namespace {

using testing::read_file;
using testing::write_file;

TEST(VocabularyFile, ReadsStrictlyAndCountsABadFileAsEmpty) {
  rz::testing::TempDir dir("rz-vocab");
  auto path = dir.path() / "speech-vocabulary.json";
  EXPECT_EQ(load_vocabulary_file(path).read, VocabRead::Missing);
  const std::string pair = R"({"id":"a","heard":"h","meant":"m","count":2,"lastAt":5)";
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {R"({"words":["x"],"pairs":[)" + pair + R"(,"extra":1}],"more":true})", true},
      {"{}", true},
      {R"({"pairs":[{"id":"a","heard":"h","meant":"m","count":2}]})", false},  // no lastAt
      {R"({"pairs":[{"id":"a","heard":"h","meant":"m","count":-1,"lastAt":1}]})", false},
      {R"({"pairs":[{"id":"a","heard":"h","meant":"m","count":1.5,"lastAt":1}]})", false},
      {R"({"words":["x"],"words":["y"]})", false},
      {R"({"words":[1]})", false},
      {R"({"words":"x"})", false},
      {"[]", false},
      {"{} x", false},
      {"\xff", false},
  };
  for (const auto& c : cases) {
    write_file(path, c.text);
    auto got = load_vocabulary_file(path);
    EXPECT_EQ(got.read, c.reads ? VocabRead::Read : VocabRead::Unreadable) << c.text;
    if (!c.reads) {
      EXPECT_TRUE(got.file.words.empty() && got.file.pairs.empty()) << c.text;
    }
  }
  // Unknown keys are read past and not written back.
  write_file(path, cases[0].text);
  ASSERT_TRUE(save_vocabulary(path, load_vocabulary(path)));
  EXPECT_EQ(read_file(path),
            "{\n  \"words\": [\n    \"x\"\n  ],\n  \"pairs\": [\n    {\n      \"id\": \"a\",\n"
            "      \"heard\": \"h\",\n      \"meant\": \"m\",\n      \"count\": 2,\n"
            "      \"lastAt\": 5\n    }\n  ]\n}");
}

TEST(VocabularyFile, RecordsPairsWithReversalCaseAndCap) {
  rz::testing::TempDir dir("rz-vocab");
  auto path = dir.path() / "sub" / "speech-vocabulary.json";
  EXPECT_EQ(record_pairs(path, {}), "local");
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_EQ(record_pairs(path, {{"cough ka", "Kafka"}, {"COUGH KA", "kafka"}}, 10), "local");
  auto f = load_vocabulary(path);
  ASSERT_EQ(f.pairs.size(), 1u);
  EXPECT_EQ(f.pairs[0].id.size(), 12u);
  EXPECT_EQ(f.pairs[0].id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(f.pairs[0].heard, "cough ka");  // the stored texts stay as they were
  EXPECT_EQ(f.pairs[0].meant, "Kafka");
  EXPECT_EQ(f.pairs[0].count, 2u);
  const std::string id = f.pairs[0].id;

  EXPECT_EQ(record_pairs(path, {{"Cough Ka", "Kafka Streams"}}, 20), "local");
  f = load_vocabulary(path);
  EXPECT_EQ(f.pairs[0].id, id);
  EXPECT_EQ(f.pairs[0].meant, "Kafka Streams");
  EXPECT_EQ(f.pairs[0].count, 1u);
  EXPECT_EQ(f.pairs[0].last_at, 20u);

  // The reverse of a stored pair removes it and adds nothing.
  EXPECT_EQ(record_pairs(path, {{"kafka streams", "COUGH KA"}}, 30), "local");
  EXPECT_TRUE(load_vocabulary(path).pairs.empty());

  // The cap: 3 new pairs into 200 keep the new ones first and the newest old.
  LocalFile full;
  full.words = {"w"};
  for (std::uint64_t i = 0; i < 200; ++i)
    full.pairs.push_back(Pair{"o" + std::to_string(i), "h" + std::to_string(i), "m", 1, 200 - i});
  ASSERT_TRUE(save_vocabulary(path, full));
  EXPECT_EQ(record_pairs(path, {{"n1", "a"}, {"n2", "b"}, {"n3", "c"}}, 1000), "local");
  f = load_vocabulary(path);
  ASSERT_EQ(f.pairs.size(), 200u);
  EXPECT_EQ(f.words, std::vector<std::string>{"w"});
  EXPECT_EQ(f.pairs[0].heard, "n1");
  EXPECT_EQ(f.pairs[2].heard, "n3");
  EXPECT_EQ(f.pairs[3].heard, "h0");
  EXPECT_EQ(f.pairs[199].heard, "h196");
}

TEST(VocabularyFile, AFileThatDoesNotReadOrCannotBeWrittenIsKept) {
  rz::testing::TempDir dir("rz-vocab");
  auto path = dir.path() / "speech-vocabulary.json";
  // A damaged file still holds the person's words: recording leaves it be.
  const std::string damaged = R"({"words":["Kafka"],"pairs":[{"id":"a"}]})";
  write_file(path, damaged);
  EXPECT_EQ(record_pairs(path, {{"x", "y"}}, 1), "dropped");
  EXPECT_EQ(read_file(path), damaged);

  // A save that fails leaves the old file as it was.
  ASSERT_TRUE(save_vocabulary(path, LocalFile{{"a"}, {}}));
  const std::string before = read_file(path);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(record_pairs(path, {{"x", "y"}}, 1), "dropped");
    EXPECT_EQ(read_file(path), before);
  }
  ::chmod(dir.path().c_str(), 0700);
}

TEST(VocabularyMerge, WordsOnceRegardlessOfCaseAndPairsByCountThenTime) {
  auto t = merge_vocabulary({"SQL", "sql", "Redis"},
                            {"redis", "Kafka", "kafka", "ΣΊΣΥΦΟΣ", "σίσυφος"}, {});
  EXPECT_EQ(t.team_words, (std::vector<std::string>{"SQL", "Redis"}));
  EXPECT_EQ(t.own_words, (std::vector<std::string>{"Kafka", "ΣΊΣΥΦΟΣ"}));

  std::vector<Pair> pairs;
  for (std::uint64_t i = 0; i < 60; ++i)
    pairs.push_back(Pair{"p", "h" + std::to_string(i), "m", i % 3, i % 2 ? 100u : 50u});
  t = merge_vocabulary({}, {}, pairs);
  ASSERT_EQ(t.pairs.size(), 50u);
  // Count 2 first (i = 2, 5, 8, ...), the odd i (later time) before the even.
  EXPECT_EQ(t.pairs[0].heard, "h5");
  EXPECT_EQ(t.pairs[1].heard, "h11");
  EXPECT_EQ(t.pairs[10].heard, "h2");

  // The site's pairs, read in its order, keep that order through the merge.
  auto site = *parse_json(R"([{"heard":"a","meant":"A"},{"heard":"b","meant":"B"}])");
  std::vector<Pair> read;
  for (std::size_t i = 0; i < site.size(); ++i)
    read.push_back(*vocab_pair_from_json(site[i], i, 2));
  std::reverse(read.begin(), read.end());
  t = merge_vocabulary({}, {}, read);
  EXPECT_EQ(t.pairs[0].heard, "a");
  EXPECT_EQ(t.pairs[1].heard, "b");
}

}  // namespace
}  // namespace rz::speech
