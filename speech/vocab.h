// The personal dictation vocabulary kept on this computer
// (speech-vocabulary.json in the data folder): its reading, its atomic
// saving, the recording of learned pairs, and the merge of vocabularies
// into the terms of one dictation.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/hotwords.h"

namespace rz::speech {

struct LocalFile {
  std::vector<std::string> words;
  std::vector<Pair> pairs;  // most recently recorded first
};

// How a load went: a file that is there but does not read counts as empty
// for dictation, and must not be replaced by what was built on it.
enum class VocabRead { Missing, Read, Unreadable };
struct LoadedVocabulary {
  LocalFile file;
  VocabRead read = VocabRead::Missing;
};

LoadedVocabulary load_vocabulary_file(const std::filesystem::path& path);
// The vocabulary of the file; empty when it is missing or does not read.
LocalFile load_vocabulary(const std::filesystem::path& path);
// Writes the file through "<name>.tmp", flushed to disk, then renamed over
// it; the old file stays as it was on any failure.
std::expected<void, std::string> save_vocabulary(const std::filesystem::path& path,
                                                 const LocalFile& file);
// The file's text as saved.
std::string vocabulary_text(const LocalFile& file);
// One pair as the file keeps it and the local view shows it:
// {"id","heard","meant","count","lastAt"}.
Json vocab_pair_json(const Pair& pair);

struct LearnedPair {
  std::string heard, meant;
};
// Records learned pairs: "local" when stored (or nothing to store),
// "dropped" when the file could not be written or is there but unreadable.
// `now_ms` of none: the system clock.
std::string record_pairs(const std::filesystem::path& path, const std::vector<LearnedPair>& learned,
                         std::optional<std::uint64_t> now_ms = std::nullopt);

// Held from the load to the save of every change of the file in this
// process, so that two changes never lose one another.
std::mutex& vocabulary_file_mutex();

inline constexpr std::size_t kMaxStoredPairs = 200;
inline constexpr std::size_t kMaxDictationPairs = 50;

struct DictationTerms {
  std::vector<std::string> team_words, own_words;
  std::vector<Pair> pairs;  // at most 50, heard and meant
};
// Team words then own words, each left out when its lower-case form came
// before; the pairs by count, then by time, largest first (stable), the
// first 50.
DictationTerms merge_vocabulary(const std::vector<std::string>& team,
                                const std::vector<std::string>& own, std::vector<Pair> pairs);

// The full Unicode lower-case form of a text.
std::string unicode_lower(const std::string& text);

}  // namespace rz::speech
